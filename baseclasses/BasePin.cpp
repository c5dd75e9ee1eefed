/*
 * Negotiates and holds the connection between two pins. Connect runs on the initiating pin:
 * AgreeMediaType picks candidate types and AttemptConnection tries each one, calling the peer's
 * ReceiveConnection, which makes the same checks on its side. Both run under the filter's lock and
 * only while the filter is stopped. m_Connected and m_mt are changed under m_typeLock as well, so
 * the query methods can read them without waiting for a state change. Derived pins take part
 * through CheckConnect, CheckMediaType, SetMediaType, CompleteConnect and BreakConnect.
 */
#include "baseclasses/BasePin.h"

#include "baseclasses/BaseFilter.h"
#include "baseclasses/ComPtr.h"
#include "baseclasses/EnumMediaTypes.h"

#include <vfwmsgs.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Refusals that say only "not this type"; any other failure is more telling and is kept.
bool IsPlainRefusal(HRESULT hr)
{
    // Success codes are included because CheckMediaType may refuse with S_FALSE, which callers
    // must not pass on as success.
    return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* /*phr*/,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter)
{
    if (pName) {
        size_t len = std::wcslen(pName);
        m_pName = new (std::nothrow) WCHAR[len + 1];
        // If the allocation failed the name stays null, which QueryPinInfo and QueryId report as
        // an empty string.
        if (m_pName) std::wmemcpy(m_pName, pName, len + 1);
    }
}

CBasePin::~CBasePin()
{
    // A pin destroyed while connected still drops its reference on the peer.
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IPin)) return GetInterface(static_cast<IPin*>(this), ppv);
    if (IsEqualIID(riid, IID_IQualityControl)) {
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Pins have no lifetime of their own: references count on the filter, so holding a pin keeps its
// whole filter alive. m_pFilter must therefore never be null.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease()
{
    return m_pFilter->Release();
}

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return AgreeMediaType(pReceivePin, static_cast<const CMediaType*>(pmt));
}

// A fully specified type is tried alone, with no fallback. Otherwise both pins' lists are walked,
// and a partial type, if given, acts as a filter on them.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        // With m_bTryMyTypesFirst FALSE, pass 0 gives true == false, so the receiver's types come
        // first, and pass 1 gives false == false, so our own follow. With TRUE the order is
        // reversed.
        bool mine = (pass == 0) == (m_bTryMyTypesFirst != FALSE);
        kvbase::ComPtr<IEnumMediaTypes> pEnum;
        HRESULT hr = mine ? EnumMediaTypes(pEnum.Put()) : pReceivePin->EnumMediaTypes(pEnum.Put());
        // A pin that cannot list its types does not end the search; the other pin's list may still
        // succeed.
        if (FAILED(hr) || !pEnum) continue;
        hr = TryMediaTypes(pReceivePin, pmt, pEnum.Get());
        if (SUCCEEDED(hr)) return S_OK;
        // A telling failure from the second pass replaces one from the first.
        if (!IsPlainRefusal(hr)) hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmtPartial,
                                IEnumMediaTypes* pEnum)
{
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // The walk has to begin at the first type, wherever the enumerator stands.
    if (FAILED(pEnum->Reset())) return hrFailure;
    for (;;) {
        AM_MEDIA_TYPE* pRaw = nullptr;
        ULONG fetched = 0;
        if (pEnum->Next(1, &pRaw, &fetched) != S_OK || fetched != 1 || !pRaw) {
            DeleteMediaType(pRaw);
            return hrFailure;
        }
        const CMediaType* pType = static_cast<const CMediaType*>(pRaw);
        HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
        // pmtPartial is null when Connect was given no type. Types that do not match keep the
        // plain refusal set above and are passed over.
        if (pType->MatchesPartial(pmtPartial)) hr = AttemptConnection(pReceivePin, pType);
        // Each type fetched is owned here and freed before the next round, whether or not it
        // connected.
        DeleteMediaType(pRaw);
        if (SUCCEEDED(hr)) return hr;
        if (!IsPlainRefusal(hr)) hrFailure = hr;
    }
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // A derived CheckConnect may already have stored something, as CBaseOutputPin does with
        // the peer's IMemInputPin.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    // Only S_OK accepts the type; S_FALSE takes the refusal branch and becomes
    // VFW_E_TYPE_NOT_ACCEPTED.
    if (hr == S_OK) {
        SetConnected(pReceivePin);
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            // The type the pin stored (it may correct a proposal) is the one both pins hold.
            hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), &m_mt);
            if (SUCCEEDED(hr)) {
                // Runs last, when the peer has accepted the type; an output pin settles its
                // allocator here.
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) return hr;
                // The receiver already took the connection; undo its side.
                pReceivePin->Disconnect();
            }
        }
    } else if (IsPlainRefusal(hr)) {
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Every failure after CheckConnect ends up here, so the next candidate type starts from an
    // unconnected pin.
    SetConnected(nullptr);
    {
        // A refused connection keeps nothing of the type it tried.
        CAutoLock typeLock(&m_typeLock);
        FreeMediaType(m_mt);
        m_mt.InitMediaType();
    }
    BreakConnect();
    return hr;
}

// The receiving half of AttemptConnection. It settles on the one type offered and never searches
// for another, since the connecting pin does the searching.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;

    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    const CMediaType* pType = static_cast<const CMediaType*>(pmt);
    hr = CheckMediaType(pType);
    if (hr != S_OK) {
        BreakConnect();
        // A plain refusal is reported in one form, so the connecting pin moves on to its next
        // type; a more telling code passes through unchanged.
        return IsPlainRefusal(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    SetConnected(pConnector);
    hr = SetMediaType(pType);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    SetConnected(nullptr);
    BreakConnect();
    return hr;
}

STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal()
{
    if (!m_Connected) return S_FALSE;
    // Called first because it may refuse: on failure the peer and the type are kept and the pin
    // stays connected.
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    SetConnected(nullptr);
    // Locked only after SetConnected has returned, so the peer's Release does not run under this
    // lock.
    CAutoLock typeLock(&m_typeLock);
    FreeMediaType(m_mt);
    m_mt.InitMediaType();
    return S_OK;
}

// Adds the new reference before dropping the old one, so passing the pin already held is harmless.
// The old peer is released outside the lock because that call may destroy its filter.
void CBasePin::SetConnected(IPin* pPin)
{
    if (pPin) pPin->AddRef();
    IPin* old = nullptr;
    {
        CAutoLock typeLock(&m_typeLock);
        old = m_Connected;
        m_Connected = pPin;
    }
    if (old) old->Release();
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin)
{
    if (!pPin) return E_POINTER;
    CAutoLock typeLock(&m_typeLock);
    *pPin = m_Connected;
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    // Added while the lock is held; otherwise a disconnect on another thread could release the
    // peer between the read and the AddRef.
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt) return E_POINTER;
    // Held through the copy, because Disconnect frees the stored type under the same lock.
    CAutoLock typeLock(&m_typeLock);
    if (!m_Connected) {
        static_cast<CMediaType*>(pmt)->InitMediaType();
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo) return E_POINTER;
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    // The caller has to release pFilter.
    if (m_pFilter) m_pFilter->AddRef();
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        std::wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
        pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
    }
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id)
{
    if (!Id) return E_POINTER;
    const WCHAR* name = m_pName ? m_pName : L"";
    // Includes the terminator: a name of three characters needs (3 + 1) * 2 = 8 bytes. The caller
    // frees the block with CoTaskMemFree.
    size_t bytes = (std::wcslen(name) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*Id) return E_OUTOFMEMORY;
    std::memcpy(*Id, name, bytes);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt) return E_POINTER;
    HRESULT hr = CheckMediaType(static_cast<const CMediaType*>(pmt));
    // Any failure becomes S_FALSE, the interface's way of saying no; success codes are returned as
    // they are.
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    CEnumMediaTypes* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (!pEnum) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    return GetInterface(static_cast<IEnumMediaTypes*>(pEnum), reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream()
{
    return S_OK;
}

STDMETHODIMP CBasePin::BeginFlush()
{
    return S_OK;
}

STDMETHODIMP CBasePin::EndFlush()
{
    return S_OK;
}

// Takes the filter's lock so that the three values change together.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc)
{
    CAutoLock lock(m_pLock);
    // Kept without a reference, so the sink must be cleared or replaced before it goes away.
    m_pQSink = piqc;
    return S_OK;
}

LONG CBasePin::GetMediaTypeVersion()
{
    // Reads atomically without changing the value. Enumerators can compare it to notice that the
    // list of types has changed.
    return InterlockedCompareExchange(&m_TypeVersion, 0, 0);
}

void CBasePin::IncrementTypeVersion()
{
    InterlockedIncrement(&m_TypeVersion);
}

// Stores a type without judging it; callers run CheckMediaType first. The lock keeps
// ConnectionMediaType from copying a half-written type.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock typeLock(&m_typeLock);
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    if (!pPin) return E_POINTER;
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    // A connection needs one input and one output, so two pins of the same direction are refused.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// The base pin has no types to offer; a derived pin that has preferred ones overrides this.
HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/)
{
    return E_UNEXPECTED;
}

BOOL CBasePin::IsStopped()
{
    return m_pFilter->IsStopped();
}
