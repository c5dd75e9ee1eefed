// CKvDshowInterface: construction, interface lookup and the filter-level interfaces.
#include "filter/CKvDshowInterface.h"

#include "pin/PageClsids.h"
#include "pin/CPinCamera.h"

#include <algorithm>
#include <new>

// CSource is fully built before the body runs, so the pin can add itself to the filter's pin array
// from its own constructor.
CKvDshowInterface::CKvDshowInterface(LPUNKNOWN pUnk, HRESULT* phr, const CLSID& clsid)
    : CSource(nullptr, pUnk, clsid)
{
    HRESULT hr = S_OK;  // the pin's constructor writes it when adding the pin fails
    // With nothrow, a failed allocation shows up as a null pointer, tested below. When only hr
    // reports failure, the pin object still exists and m_pPin keeps it for the destructor to
    // delete.
    m_pPin = new (std::nothrow) CPinCamera(&hr, this, clsid);
    if (!m_pPin || FAILED(hr))
        hr = E_OUTOFMEMORY;
    if (phr)
        *phr = hr;
}

CKvDshowInterface::~CKvDshowInterface()
{
    // Released while paused or running outside a graph: the worker thread must end before
    // its pin goes away.
    if (m_State != State_Stopped)
        Stop();
    // Has to happen before the CSource destructor, which deletes the pins still in its array; this
    // one has left the array by then and is not deleted twice.
    delete m_pPin;  // removes itself from the pin array and gives back its camera claim
    m_pPin = nullptr;
}

// Answers for the interfaces this class adds and leaves the rest, IUnknown and IBaseFilter among
// them, to CSource. Each cast selects the base whose vtable the caller expects, since every
// interface base sits at its own address in the object. GetInterface takes the reference that the
// caller must release.
STDMETHODIMP CKvDshowInterface::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IKVCAM_DSHOW))
        return GetInterface(static_cast<IKVCAM_DSHOW*>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags))
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMDroppedFrames))
        return GetInterface(static_cast<IAMDroppedFrames*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMVideoControl))
        return GetInterface(static_cast<IAMVideoControl*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMVideoProcAmp))
        return GetInterface(static_cast<IAMVideoProcAmp*>(this), ppv);
    // Capture applications look for the exposure control here.
    if (IsEqualIID(riid, IID_IAMCameraControl))
        return GetInterface(static_cast<IAMCameraControl*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CKvDshowInterface::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    // Read once, so the state stored and the code returned agree even if another thread changes
    // m_State in between. The timeout is not used, as the call never waits for a transition.
    const FILTER_STATE state = m_State;
    *State = state;
    // VFW_S_CANT_CUE is a success code: it tells the graph that no sample will arrive while
    // paused, so that it does not wait for a preroll.
    return state == State_Paused ? VFW_S_CANT_CUE : S_OK;
}

// --- IKVCAM_DSHOW ---------------------------------------------------------------------------

STDMETHODIMP CKvDshowInterface::GetCameraHandle(int32_t* handle)
{
    // A missing pin gives the same E_POINTER as a null argument, here and in the other calls of
    // this interface that go to the pin.
    if (!handle || !m_pPin)
        return E_POINTER;
    return m_pPin->GetCameraHandle(handle);
}

STDMETHODIMP CKvDshowInterface::GetFriendlyName(char* name)
{
    if (!name || !m_pPin)
        return E_POINTER;
    return m_pPin->GetFriendlyName(name);
}

STDMETHODIMP CKvDshowInterface::Reserved(void* unused)
{
    if (!m_pPin)
        return E_POINTER;
    // The argument goes on unchecked, null included.
    return m_pPin->Reserved(unused);
}

STDMETHODIMP CKvDshowInterface::RegisterPointer(UINT_PTR value)
{
    CAutoLock lock(&m_pointersLock);
    // Looked up before the size test, so a value already kept succeeds even when the list is full:
    // with 1024 values held, repeating one gives S_OK, while a new one gives E_OUTOFMEMORY. Values
    // are compared as numbers and never dereferenced.
    if (std::find(m_pointers.begin(), m_pointers.end(), value) != m_pointers.end())
        return S_OK;
    // Bounded: an application that registers a new value for every frame must not grow the
    // host's memory (and the search) without end. A full list takes no new value.
    if (m_pointers.size() >= kMaxRegisteredPointers)
        return E_OUTOFMEMORY;
    // An exception must not leave a COM method, so a failed growth becomes an HRESULT. push_back
    // leaves the list as it was in that case.
    try {
        m_pointers.push_back(value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP CKvDshowInterface::GetCurrentResolution(ResolutionRecord* resolution)
{
    if (!resolution || !m_pPin)
        return E_POINTER;
    return m_pPin->GetCurrentResolution(resolution);
}

STDMETHODIMP CKvDshowInterface::SetResolution(const ResolutionRecord* resolution)
{
    if (!resolution || !m_pPin)
        return E_POINTER;
    return m_pPin->SetResolution(resolution);
}

STDMETHODIMP CKvDshowInterface::GetOutputFormat(int32_t* format)
{
    if (!format || !m_pPin)
        return E_POINTER;
    return m_pPin->GetOutputFormat(format);
}

STDMETHODIMP CKvDshowInterface::SetOutputFormat(int32_t format)
{
    if (!m_pPin)
        return E_POINTER;
    return m_pPin->SetOutputFormat(format);
}

// --- ISpecifyPropertyPages, IAMFilterMiscFlags ----------------------------------------------

STDMETHODIMP CKvDshowInterface::GetPages(CAUUID* pPages)
{
    if (!pPages)
        return E_POINTER;
    pPages->cElems = 1;
    // Must come from the COM task allocator, because the caller releases the array with
    // CoTaskMemFree.
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems)
        return E_OUTOFMEMORY;
    pPages->pElems[0] = kvcam::kClsidVideoFilterPage;
    return S_OK;
}

STDMETHODIMP_(ULONG) CKvDshowInterface::GetMiscFlags()
{
    // Marks the filter as a live source for the graph manager, which could not tell this from the
    // pins alone.
    return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}

// --- IAMDroppedFrames -----------------------------------------------------------------------

STDMETHODIMP CKvDshowInterface::GetNumDropped(long* plDropped)
{
    if (!plDropped)
        return E_POINTER;
    // Frames other streams of the camera took while this one's downstream held it.
    *plDropped = m_pPin ? m_pPin->FramesDropped() : 0;
    return S_OK;
}

STDMETHODIMP CKvDshowInterface::GetNumNotDropped(long* plNotDropped)
{
    if (!plNotDropped)
        return E_POINTER;
    // The worker thread counts; the value may be one frame behind.
    *plNotDropped = m_pPin ? m_pPin->FramesDelivered() : 0;
    return S_OK;
}

STDMETHODIMP CKvDshowInterface::GetDroppedInfo(long lSize, long* plArray, long* plNumCopied)
{
    // Neither the array nor the count is written, so a caller must check the result before reading
    // them.
    return E_NOTIMPL;
}

STDMETHODIMP CKvDshowInterface::GetAverageFrameSize(long* plAverageSize)
{
    return E_NOTIMPL;
}

// --- IAMVideoControl (the pin argument is not examined) -------------------------------------

STDMETHODIMP CKvDshowInterface::GetCaps(IPin* pPin, long* pCapsFlags)
{
    if (!pCapsFlags)
        return E_POINTER;
    *pCapsFlags = 0;
    // Success with no flags set: the caller learns that no flip or trigger mode is on offer, which
    // fits SetMode refusing every request and GetMode reporting 0.
    return S_OK;
}

STDMETHODIMP CKvDshowInterface::SetMode(IPin* pPin, long Mode)
{
    return E_NOTIMPL;
}

STDMETHODIMP CKvDshowInterface::GetMode(IPin* pPin, long* Mode)
{
    if (!Mode)
        return E_POINTER;
    *Mode = 0;
    return S_OK;
}

STDMETHODIMP CKvDshowInterface::GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate)
{
    return E_NOTIMPL;
}

STDMETHODIMP CKvDshowInterface::GetMaxAvailableFrameRate(IPin* pPin, long iIndex,
                                                         SIZE Dimensions,
                                                         LONGLONG* MaxAvailableFrameRate)
{
    return E_NOTIMPL;
}

STDMETHODIMP CKvDshowInterface::GetFrameRateList(IPin* pPin, long iIndex, SIZE Dimensions,
                                                 long* ListSize, LONGLONG** FrameRates)
{
    // Unlike the two frame rate calls above, this one clears its outputs. A caller that overlooks
    // the error then finds an empty list and a null pointer instead of walking or freeing leftover
    // values. Either pointer may be null.
    if (ListSize)
        *ListSize = 0;
    if (FrameRates)
        *FrameRates = nullptr;
    return E_NOTIMPL;
}

// --- IAMVideoProcAmp, IAMCameraControl: the pin does the work -------------------------------

HRESULT CKvDshowInterface::ProcAmpGetRange(LONG property, LONG* pMin, LONG* pMax,
                                           LONG* pSteppingDelta, LONG* pDefault,
                                           LONG* pCapsFlags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    // The cast says which GetRangeImpl is meant, as IMyAMCameraControl has one with the same
    // parameters. The property number has a meaning only within its interface: 4 is sharpness in
    // IAMVideoProcAmp but exposure in IAMCameraControl, so a call sent to the wrong base would
    // reach another control.
    return static_cast<kvcam::IMyAMVideoProcAmp*>(m_pPin)->GetRangeImpl(
        property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
}

HRESULT CKvDshowInterface::ProcAmpSet(LONG property, LONG value, LONG flags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    // Value and flags pass through untouched; range checks and the choice between automatic and
    // manual are left to the pin, whose result is returned as is.
    return static_cast<kvcam::IMyAMVideoProcAmp*>(m_pPin)->SetImpl(property, value, flags);
}

HRESULT CKvDshowInterface::ProcAmpGet(LONG property, LONG* pValue, LONG* pFlags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    return static_cast<kvcam::IMyAMVideoProcAmp*>(m_pPin)->GetImpl(property, pValue, pFlags);
}

HRESULT CKvDshowInterface::CameraGetRange(LONG property, LONG* pMin, LONG* pMax,
                                          LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    // The camera control counterpart of ProcAmpGetRange; exposure requests made on the filter take
    // this way.
    return static_cast<kvcam::IMyAMCameraControl*>(m_pPin)->GetRangeImpl(
        property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
}

HRESULT CKvDshowInterface::CameraSet(LONG property, LONG value, LONG flags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    return static_cast<kvcam::IMyAMCameraControl*>(m_pPin)->SetImpl(property, value, flags);
}

HRESULT CKvDshowInterface::CameraGet(LONG property, LONG* pValue, LONG* pFlags)
{
    if (!m_pPin)
        return E_NOTIMPL;
    // The output pointers are not tested here but handed on as they came.
    return static_cast<kvcam::IMyAMCameraControl*>(m_pPin)->GetImpl(property, pValue, pFlags);
}
