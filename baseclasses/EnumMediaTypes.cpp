/*
 * Walks a pin's media types by asking the pin for one position after another, so no list is stored
 * here. An enumerator holds a position and the type version it started from, and a mismatch with
 * the pin's version blocks it until Reset takes the new version and goes back to position 0.
 */
#include "baseclasses/EnumMediaTypes.h"

#include "baseclasses/BasePin.h"
#include "baseclasses/MediaType.h"

#include <vfwmsgs.h>

#include <new>

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : CUnknown("Media type enumerator", nullptr), m_pPin(pPin)
{
    m_pPin->AddRef();
    if (pEnumMediaTypes) {
        // A clone takes the stored version instead of asking the pin, so a change in the meantime
        // still shows as out of sync.
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    } else {
        m_Version = m_pPin->GetMediaTypeVersion();
    }
}

CEnumMediaTypes::~CEnumMediaTypes()
{
    m_pPin->Release();
}

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumMediaTypes)) {
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

BOOL CEnumMediaTypes::AreWeOutOfSync()
{
    return m_pPin->GetMediaTypeVersion() != m_Version;
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                   ULONG* pcFetched)
{
    if (!ppMediaTypes) return E_POINTER;
    if (pcFetched) {
        *pcFetched = 0;
    } else if (cMediaTypes != 1) {
        // Without pcFetched the caller could not learn how many types arrived, so only a request
        // for exactly one is accepted.
        return E_INVALIDARG;
    }
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG fetched = 0;
    HRESULT hr = S_OK;
    while (fetched < cMediaTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
        AM_MEDIA_TYPE* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        if (!p) {
            hr = E_OUTOFMEMORY;
            break;
        }
        // Hand the format block and pUnk over instead of copying them.
        *p = mt;
        // Clears mt without freeing, so its destructor does not release what *p now owns.
        mt.InitMediaType();
        ppMediaTypes[fetched++] = p;
        ++m_Position;
    }
    if (pcFetched) *pcFetched = fetched;
    // Types already stored belong to the caller, so a later allocation failure is not reported as
    // an error: 3 asked and 2 stored gives S_FALSE with *pcFetched 2.
    if (FAILED(hr) && fetched == 0) return hr;
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    while (cMediaTypes > 0) {
        CMediaType mt;
        // The position stays behind the last type found: with 2 left, Skip(5) advances by 2 and
        // returns S_FALSE.
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
        ++m_Position;
        --cMediaTypes;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_Version = m_pPin->GetMediaTypeVersion();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    CEnumMediaTypes* pClone = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    if (!pClone) return E_OUTOFMEMORY;
    return GetInterface(static_cast<IEnumMediaTypes*>(pClone), reinterpret_cast<void**>(ppEnum));
}
