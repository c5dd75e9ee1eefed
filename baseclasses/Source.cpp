/*
 * Keeps the filter's pins in an array of exactly known length that grows and shrinks as streams
 * add and remove themselves. Look-ups and changes take the same lock, so a reader never sees a
 * half-moved array.
 */
#include "baseclasses/Source.h"

#include "baseclasses/SourceStream.h"

#include <new>

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid)
{
}

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid)
{
}

CSource::~CSource()
{
    // The pins belong to the derived filter, which has deleted them by now.
    delete[] m_paStreams;
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_pinsLock);
    return m_iPins;
}

CBasePin* CSource::GetPin(int n)
{
    CAutoLock lock(&m_pinsLock);
    // Checked under the lock that guards the read, so a removal cannot slip in between.
    if (n < 0 || n >= m_iPins) return nullptr;
    return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream* pStream)
{
    if (!pStream) return E_POINTER;
    CAutoLock lock(&m_pinsLock);
    CSourceStream** paStreams = new (std::nothrow) CSourceStream*[m_iPins + 1];
    if (!paStreams) return E_OUTOFMEMORY;
    // The old array is freed only after the copy, so a failed allocation leaves the pins as they
    // were.
    for (int i = 0; i < m_iPins; ++i) paStreams[i] = m_paStreams[i];
    paStreams[m_iPins] = pStream;
    delete[] m_paStreams;
    m_paStreams = paStreams;
    ++m_iPins;
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream)
{
    CAutoLock lock(&m_pinsLock);
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i] != pStream) continue;
        // Closes the gap and keeps the order: A, B, C without B becomes A, C.
        for (int j = i + 1; j < m_iPins; ++j) m_paStreams[j - 1] = m_paStreams[j];
        --m_iPins;
        if (m_iPins == 0) {
            delete[] m_paStreams;
            m_paStreams = nullptr;
        }
        IncrementPinVersion();
        return S_OK;
    }
    return S_FALSE;
}

int CSource::FindPinNumber(IPin* iPin)
{
    CAutoLock lock(&m_pinsLock);
    for (int i = 0; i < m_iPins; ++i) {
        // The cast yields the pin's IPin subobject, the address a caller's interface pointer
        // holds.
        if (static_cast<IPin*>(m_paStreams[i]) == iPin) return i;
    }
    return -1;
}
