/*
 * Walks a filter's pins by index, fetching each from the filter on demand instead of keeping a
 * list. The position is the index of the next pin, and the version taken at construction or Reset
 * must still equal the filter's before the walk goes on. The filter stays referenced for the
 * enumerator's whole life.
 */
#include "baseclasses/EnumPins.h"

#include "baseclasses/BaseFilter.h"
#include "baseclasses/BasePin.h"

#include <vfwmsgs.h>

#include <new>

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : CUnknown("Pin enumerator", nullptr), m_pFilter(pFilter)
{
    m_pFilter->AddRef();
    if (pEnumPins) {
        // Copying the version rather than reading the filter's keeps a clone tied to the pin set
        // that its position refers to.
        m_Position = pEnumPins->m_Position;
        m_Version = pEnumPins->m_Version;
    } else {
        m_Version = m_pFilter->GetPinVersion();
    }
}

CEnumPins::~CEnumPins()
{
    m_pFilter->Release();
}

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumPins)) return GetInterface(static_cast<IEnumPins*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

BOOL CEnumPins::AreWeOutOfSync()
{
    return m_pFilter->GetPinVersion() != m_Version;
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched)
{
    if (!ppPins) return E_POINTER;
    if (pcFetched) {
        *pcFetched = 0;
    } else if (cPins != 1) {
        return E_INVALIDARG;
    }
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG fetched = 0;
    while (fetched < cPins) {
        CBasePin* pPin = m_pFilter->GetPin(m_Position);
        // A null pin marks the end of the list; the result is then S_FALSE with the pins fetched
        // so far.
        if (!pPin) break;
        ++m_Position;
        ppPins[fetched] = static_cast<IPin*>(pPin);
        // This reference belongs to the caller, who must release the pin.
        pPin->AddRef();
        ++fetched;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    // With 3 pins and position 1, left is 2: Skip(2) moves to 3 and returns S_OK, while Skip(5)
    // also stops at 3 but returns S_FALSE.
    ULONG left = static_cast<ULONG>(m_pFilter->GetPinCount() - m_Position);
    if (cPins > left) {
        m_Position += static_cast<int>(left);
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset()
{
    m_Version = m_pFilter->GetPinVersion();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    CEnumPins* pClone = new (std::nothrow) CEnumPins(m_pFilter, this);
    if (!pClone) return E_OUTOFMEMORY;
    // The clone starts with a count of 0; GetInterface adds the caller's reference.
    return GetInterface(static_cast<IEnumPins*>(pClone), reinterpret_cast<void**>(ppEnum));
}
