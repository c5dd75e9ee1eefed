// CEnumPins: IEnumPins over a filter's pins.
#pragma once

#include "baseclasses/ComBase.h"

#include <strmif.h>

class CBaseFilter;

// Holds a reference on the filter. When the filter's pin version changes, Next, Skip and Clone
// answer VFW_E_ENUM_OUT_OF_SYNC until Reset.
class CEnumPins : public CUnknown, public IEnumPins {
public:
    // pEnumPins, if given, is cloned: same position and version.
    CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    CBaseFilter* m_pFilter;
    int m_Position = 0;
    LONG m_Version;
};
