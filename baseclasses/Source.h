// CSource: a filter whose pins are CSourceStream output pins.
#pragma once

#include "baseclasses/BaseFilter.h"

class CSourceStream;

// Locking: m_cStateLock is the filter state lock (CBaseFilter's m_pLock). The pin array has a
// leaf lock of its own, m_pinsLock, held for a look-up or a change only: a downstream filter
// enumerates our pins from inside Receive on the streaming thread while a stop holds the state
// lock and waits for that thread. Order: state lock, then m_pinsLock. The pins are created and deleted by the derived filter: a CSourceStream adds
// itself in its constructor and removes itself in its destructor, so a filter deletes its pins
// in its own destructor.
class CSource : public CBaseFilter {
public:
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // E_OUTOFMEMORY when the array cannot grow.
    HRESULT AddPin(CSourceStream* pStream);
    // S_FALSE when the pin is not in the array.
    HRESULT RemovePin(CSourceStream* pStream);
    // The position of the pin in the array, or -1.
    int FindPinNumber(IPin* iPin);

    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    int m_iPins = 0;
    CSourceStream** m_paStreams = nullptr;
    CCritSec m_cStateLock;
    CCritSec m_pinsLock;  // m_iPins and m_paStreams
};
