// CBaseFilter: IBaseFilter (with IMediaFilter and IPersist) and IAMovieSetup over a set of pins
// the derived class provides.
#pragma once

#include "baseclasses/ComBase.h"
#include "baseclasses/ComPtr.h"
#include "baseclasses/CritSec.h"
#include "baseclasses/RefTime.h"
#include "baseclasses/SetupTypes.h"

#include <strmif.h>
#include <control.h>

class CBasePin;

// Locking: *m_pLock (the filter state lock, given by the derived class) guards m_State and
// is held across the pins' Active, Inactive and Run. m_infoLock, a leaf lock, guards m_pGraph,
// m_pSink and m_pName: QueryFilterInfo takes only it, so a sample callback that asks for the
// filter's name or graph never waits for a Stop that waits for the streaming thread.
// m_clockLock, a leaf lock held for a copy or a swap only, guards m_pClock and m_tStart: a
// streaming thread takes a reference to the clock under it and calls the clock after, so the
// clock may be replaced (or removed) while the filter runs without a call into a released one.
// Order: state lock, then m_clockLock or m_infoLock (never both). m_PinVersion changes with
// interlocked operations.
class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter, IPersist, IAMovieSetup, else CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;  // m_State, S_OK
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    // Leaving Stopped activates each connected pin (a failure deactivates the pins already
    // activated and is returned, the state staying Stopped); entering Stopped deactivates
    // them; Run also calls each connected pin's Run with the start time.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;  // by pin name (= QueryId)
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // The graph and its IMediaEventSink are kept without a reference (the graph owns us).
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;  // E_NOTIMPL

    // IAMovieSetup: through the filter mapper from GetSetupData(); S_FALSE without it.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    // Stream time: clock time minus m_tStart; VFW_E_NO_CLOCK without a clock. Takes only the
    // clock lock, so a streaming thread may call it.
    virtual HRESULT StreamTime(CRefTime& rtStream);
    // The clock with a reference added (empty without one) and, when start is not null, the
    // start time Run gave, read together.
    kvbase::ComPtr<IReferenceClock> ClockReference(REFERENCE_TIME* start = nullptr);
    // Changes whenever the set of pins changes; enumerators compare it.
    virtual LONG GetPinVersion();
    void IncrementPinVersion();
    // The pins, without a reference added; null for a bad index.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;
    virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

    // Sends an event to the graph (EC_COMPLETE gets this filter as its second parameter);
    // E_NOTIMPL when the filter is in no graph. Takes no lock (streaming threads call it).
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    BOOL IsActive();   // paused or running
    BOOL IsStopped();
    IFilterGraph* GetFilterGraph() { return m_pGraph; }

protected:
    FILTER_STATE m_State = State_Stopped;
    IReferenceClock* m_pClock = nullptr;  // one reference held; m_clockLock
    CRefTime m_tStart;                    // m_clockLock
    CCritSec m_clockLock;
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName = nullptr;  // name given by JoinFilterGraph, owned
    IFilterGraph* m_pGraph = nullptr;
    IMediaEventSink* m_pSink = nullptr;
    CCritSec m_infoLock;
    volatile LONG m_PinVersion = 1;
};
