/*
 * Drives a DirectShow filter's state changes and passes them on to the connected pins that the
 * derived class returns from GetPin. Pause activates the pins, Run goes through Pause when the
 * filter is stopped, and Stop deactivates them, with the state lock held for the whole change. The
 * clock, the start time and the graph's event sink sit behind leaf locks instead, so a streaming
 * thread can use them while a Stop waits for that thread. JoinFilterGraph supplies the graph, sink
 * and name that NotifyEvent and QueryFilterInfo use later.
 */
#include "baseclasses/BaseFilter.h"

#include "baseclasses/BasePin.h"
#include "baseclasses/ComPtr.h"
#include "baseclasses/EnumPins.h"

#include <evcode.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <cwchar>
#include <new>
#include <utility>

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock)
{
}

// phr is neither read nor written, so the caller's HRESULT keeps the value it had.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
                         HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid)
{
}

CBaseFilter::~CBaseFilter()
{
    delete[] m_pName;
    // The clock is the one interface held with a reference here; m_pGraph and m_pSink are weak and
    // must not be released.
    if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IBaseFilter)) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaFilter)) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersist)) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMovieSetup)) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID)
{
    if (!pClsID) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State)
{
    if (!State) return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(m_pLock);
    // Taken before the swap, so that setting the clock already in use cannot drop its last
    // reference.
    if (pClock) pClock->AddRef();
    IReferenceClock* old = nullptr;
    {
        CAutoLock clockLock(&m_clockLock);
        old = m_pClock;
        m_pClock = pClock;
    }
    // A streaming thread that uses the old clock holds its own reference.
    if (old) old->Release();
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock) return E_POINTER;
    CAutoLock clockLock(&m_clockLock);
    *pClock = m_pClock;
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

// Keeps going when a pin fails, so that no later pin is left active, and returns the first
// failure. With three connected pins where the second fails, the third is still deactivated, the
// second's code is returned and the state becomes Stopped all the same.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pPin = GetPin(i);
            if (!pPin || !pPin->IsConnected()) continue;
            HRESULT hrPin = pPin->Inactive();
            if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
        }
    }
    // Set after the loop, so IsStopped, which takes no lock, stays FALSE while pins are still
    // shutting down.
    m_State = State_Stopped;
    return hr;
}

// Pins are activated only when coming from Stopped. From Running just the state changes, because
// the pins are already active.
STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pPin = GetPin(i);
            if (!pPin || !pPin->IsConnected()) continue;
            HRESULT hr = pPin->Active();
            // If pin 2 fails, pins 0 and 1 get Inactive but pin 2 does not: a pin's Active has to
            // undo its own partial work before it returns a failure.
            if (FAILED(hr)) {
                // Leave no pin half started behind a filter that stays stopped.
                for (int j = 0; j < i; ++j) {
                    CBasePin* pDone = GetPin(j);
                    if (pDone && pDone->IsConnected()) pDone->Inactive();
                }
                return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    {
        // Stored before any pin is activated, so a streaming thread started by Pause below already
        // computes stream time from the new start.
        CAutoLock clockLock(&m_clockLock);
        m_tStart = tStart;
    }
    if (m_State == State_Stopped) {
        // Pause locks *m_pLock again on the same thread, so that lock must allow its owner to
        // re-enter it.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    // A Run while already running updates the start time above but does not call the pins again.
    if (m_State != State_Running) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pPin = GetPin(i);
            if (!pPin || !pPin->IsConnected()) continue;
            HRESULT hr = pPin->Run(tStart);
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Running;
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream)
{
    // Never the state lock: the streaming thread calls this while a state change holding that
    // lock waits for the thread.
    REFERENCE_TIME start = 0;
    kvbase::ComPtr<IReferenceClock> clock = ClockReference(&start);
    if (!clock) return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = clock->GetTime(&now);
    if (FAILED(hr)) return hr;
    // In units of 100 ns: a clock at 80,000,000 and a start of 50,000,000 give 30,000,000, or 3
    // seconds. The result is negative while the start time still lies ahead.
    rtStream = now - start;
    return S_OK;
}

// Clock and start time are read under one lock. The reference keeps the clock alive for the caller
// even if SetSyncSource replaces it straight afterwards.
kvbase::ComPtr<IReferenceClock> CBaseFilter::ClockReference(REFERENCE_TIME* start)
{
    CAutoLock clockLock(&m_clockLock);
    if (start) *start = m_tStart.m_time;
    return kvbase::ComPtr<IReferenceClock>(m_pClock);
}

LONG CBaseFilter::GetPinVersion()
{
    // An atomic read: the exchange stores 0 only where 0 already stands, so the value never
    // changes.
    return InterlockedCompareExchange(&m_PinVersion, 0, 0);
}

void CBaseFilter::IncrementPinVersion()
{
    InterlockedIncrement(&m_PinVersion);
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    if (!pEnum) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    return GetInterface(static_cast<IEnumPins*>(pEnum), reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!Id) return E_POINTER;
    // The pins are looked up under the derived filter's own lock for them, never the state
    // lock: FindPin may come from inside a sample callback while a stop waits for it.
    int count = GetPinCount();
    // Compares case-sensitively and returns the first match, so of two pins with the same name
    // only the lower index can be found. Pins without a name are skipped.
    for (int i = 0; i < count; ++i) {
        CBasePin* pPin = GetPin(i);
        if (pPin && pPin->Name() && std::wcscmp(pPin->Name(), Id) == 0) {
            *ppPin = static_cast<IPin*>(pPin);
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo) return E_POINTER;
    CAutoLock lock(&m_infoLock);
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy adds no terminator when it cuts a name, so the last element is written by hand.
        // MAX_FILTER_NAME is 128, so a name of 200 characters keeps its first 127.
        std::wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    pInfo->pGraph = m_pGraph;
    // The caller receives this reference and has to release pGraph.
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

// Called with a graph on joining and with null on leaving; null clears the sink as well. The new
// name is allocated before the leaf lock is taken and the old one freed after it, which keeps heap
// calls out of the lock.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    CAutoLock lock(m_pLock);
    // Weak references: the graph holds us, holding it back would make a cycle.
    IMediaEventSink* pSink = nullptr;
    if (pGraph &&
        SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) &&
        pSink)
        pSink->Release();
    WCHAR* name = nullptr;
    if (pName) {
        size_t len = std::wcslen(pName);
        name = new (std::nothrow) WCHAR[len + 1];
        if (name) std::wmemcpy(name, pName, len + 1);
    }
    {
        // The leaf lock only for the swap.
        CAutoLock infoLock(&m_infoLock);
        m_pGraph = pGraph;
        m_pSink = pSink;
        std::swap(m_pName, name);
    }
    // After the swap this is the previous name, or null if there was none.
    delete[] name;
    // Running out of memory for the name is reported, but the graph and sink have been stored by
    // then.
    return pName && !m_pName ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register()
{
    LPAMOVIESETUP_FILTER pSetup = GetSetupData();
    if (!pSetup) return S_FALSE;
    kvbase::ComPtr<IFilterMapper2> mapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, mapper.PutVoid());
    if (FAILED(hr)) return hr;
    REGFILTER2 rf2 = {};
    // Version 1 selects the cPins/rgPins form of REGFILTER2, which matches the pin array in the
    // setup data.
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    return mapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr,
                                  &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
}

STDMETHODIMP CBaseFilter::Unregister()
{
    LPAMOVIESETUP_FILTER pSetup = GetSetupData();
    if (!pSetup) return S_FALSE;
    kvbase::ComPtr<IFilterMapper2> mapper;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, mapper.PutVoid());
    if (FAILED(hr)) return hr;
    // Category and class ID must be the ones Register used, or the mapper will not find the entry.
    return mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *pSetup->clsID);
}

// Copies the sink under the leaf lock and calls it after letting go, so a sink that calls back
// into QueryFilterInfo from another thread is not blocked by this call.
HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink* pSink = nullptr;
    {
        CAutoLock infoLock(&m_infoLock);
        pSink = m_pSink;
    }
    if (!pSink) return E_NOTIMPL;
    if (EventCode == EC_COMPLETE) {
        // Replaces whatever the caller passed, so the graph can tell which filter has completed.
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

// Waits for a state change in progress, so a streaming thread that Stop is waiting for must not
// call it.
BOOL CBaseFilter::IsActive()
{
    CAutoLock lock(m_pLock);
    return m_State != State_Stopped;
}

// Takes no lock, unlike IsActive, and so may return the old state during a change.
BOOL CBaseFilter::IsStopped()
{
    return m_State == State_Stopped;
}
