/*
 * Implements a media sample that is recycled rather than deleted: Create places an aligned buffer
 * inside one VirtualAlloc block, Reset readies the sample for its next holder, and the last
 * Release passes it to the owner. In between, the setters and getters share m_flags, whose
 * AM_SAMPLE_* bits decide whether the stored stream times count. GetProperties and SetProperties
 * move the same state as one AM_SAMPLE2_PROPERTIES block, which the caller may cut short.
 */
#include "baseclasses/PooledSample.h"

#include "baseclasses/MediaType.h"
#include "baseclasses/SampleAllocator.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vfwmsgs.h>

#include <new>

CPooledSample* CPooledSample::Create(CSampleAllocator* owner, long size, long align, long prefix)
{
    // Page-aligned and zeroed; the slack covers an alignment larger than a page.
    const size_t slack = align > 1 ? static_cast<size_t>(align) - 1 : 0;
    const size_t bytes = static_cast<size_t>(prefix) + slack + static_cast<size_t>(size);
    BYTE* memory = static_cast<BYTE*>(
        VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!memory)
        return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(memory) + static_cast<uintptr_t>(prefix);
    const uintptr_t mask = static_cast<uintptr_t>(align > 1 ? align : 1) - 1;
    // Rounds up to a multiple of align, which works only for powers of two. With size 1000, align
    // 16 and prefix 4, 1019 bytes are reserved; memory at 0x10000 gives first 0x10004 and data
    // 0x10010, leaving 1003 bytes for the 1000.
    BYTE* data = reinterpret_cast<BYTE*>((first + mask) & ~mask);
    // From here the sample owns memory and frees it in its destructor; if the allocation fails no
    // destructor runs, so the block is released by hand.
    CPooledSample* sample = new (std::nothrow) CPooledSample(owner, memory, data, size);
    if (!sample)
        VirtualFree(memory, 0, MEM_RELEASE);
    return sample;
}

// The reference count starts at 0, so the sample is not usable as a COM object until Reset has set
// it to 1.
CPooledSample::CPooledSample(CSampleAllocator* owner, BYTE* memory, BYTE* data, long size)
    : m_owner(owner), m_memory(memory), m_data(data), m_size(size), m_actual(size)
{
}

CPooledSample::~CPooledSample()
{
    DeleteMediaType(m_mediaType);
    // MEM_RELEASE needs the base address that VirtualAlloc returned and a size of 0, hence
    // m_memory and not m_data.
    VirtualFree(m_memory, 0, MEM_RELEASE);
}

// The old stream and media times stay in their fields; clearing m_flags and m_mediaTimeValid is
// what stops them from counting. The buffer contents are not cleared either.
void CPooledSample::Reset()
{
    m_refs = 1;
    m_flags = 0;
    m_typeSpecificFlags = 0;
    m_streamId = AM_STREAM_MEDIA;
    m_actual = m_size;
    m_mediaTimeValid = false;
    DeleteMediaType(m_mediaType);
    // Without this the next Reset or the destructor would free the same type twice.
    m_mediaType = nullptr;
}

STDMETHODIMP CPooledSample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample) ||
        IsEqualIID(riid, IID_IMediaSample2)) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPooledSample::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) CPooledSample::Release()
{
    // The result is kept in a local so that nothing reads m_refs after Return.
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        m_owner->Return(this);  // the sample may be gone after this
    return static_cast<ULONG>(refs);
}

STDMETHODIMP CPooledSample::GetPointer(BYTE** ppBuffer)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_data;
    return S_OK;
}

STDMETHODIMP_(long) CPooledSample::GetSize()
{
    return m_size;
}

STDMETHODIMP CPooledSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!(m_flags & AM_SAMPLE_TIMEVALID))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_start;
    // With only a start of 500 stored, the caller gets 500 and 501 together with
    // VFW_S_NO_STOP_TIME, which is a success code.
    if (m_flags & AM_SAMPLE_STOPVALID) {
        *pTimeEnd = m_stop;
        return S_OK;
    }
    *pTimeEnd = m_start + 1;
    return VFW_S_NO_STOP_TIME;
}

STDMETHODIMP CPooledSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    // No start time clears both; a start time alone leaves the stop time unset.
    m_flags &= ~static_cast<DWORD>(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    if (!pTimeStart)
        return S_OK;
    m_start = *pTimeStart;
    m_flags |= AM_SAMPLE_TIMEVALID;
    if (pTimeEnd) {
        m_stop = *pTimeEnd;
        m_flags |= AM_SAMPLE_STOPVALID;
    }
    return S_OK;
}

namespace {

// S_FALSE passes SUCCEEDED too, so callers have to compare the answer with S_OK.
HRESULT FlagAnswer(DWORD flags, DWORD flag)
{
    return (flags & flag) ? S_OK : S_FALSE;
}

void SetFlag(DWORD* flags, DWORD flag, BOOL on)
{
    if (on)
        *flags |= flag;
    else
        *flags &= ~flag;
}

}  // namespace

STDMETHODIMP CPooledSample::IsSyncPoint()
{
    return FlagAnswer(m_flags, AM_SAMPLE_SPLICEPOINT);
}

STDMETHODIMP CPooledSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    SetFlag(&m_flags, AM_SAMPLE_SPLICEPOINT, bIsSyncPoint);
    return S_OK;
}

STDMETHODIMP CPooledSample::IsPreroll()
{
    return FlagAnswer(m_flags, AM_SAMPLE_PREROLL);
}

STDMETHODIMP CPooledSample::SetPreroll(BOOL bIsPreroll)
{
    SetFlag(&m_flags, AM_SAMPLE_PREROLL, bIsPreroll);
    return S_OK;
}

STDMETHODIMP CPooledSample::IsDiscontinuity()
{
    return FlagAnswer(m_flags, AM_SAMPLE_DATADISCONTINUITY);
}

STDMETHODIMP CPooledSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    SetFlag(&m_flags, AM_SAMPLE_DATADISCONTINUITY, bDiscontinuity);
    return S_OK;
}

STDMETHODIMP_(long) CPooledSample::GetActualDataLength()
{
    return m_actual;
}

STDMETHODIMP CPooledSample::SetActualDataLength(long length)
{
    // Both 0 and the full m_size are accepted; a rejected length leaves the old one in place.
    if (length < 0 || length > m_size)
        return VFW_E_BUFFER_OVERFLOW;
    m_actual = length;
    return S_OK;
}

// S_FALSE with a null pointer means that no type is attached. Otherwise the caller receives its
// own deep copy and must free it with DeleteMediaType.
STDMETHODIMP CPooledSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    if (!ppMediaType)
        return E_POINTER;
    *ppMediaType = nullptr;
    if (!m_mediaType)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_mediaType);
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CPooledSample::SetMediaType(AM_MEDIA_TYPE* pMediaType)
{
    // Copying before deleting keeps the old type and flag when memory runs out, and lets a caller
    // pass in the sample's own type as obtained from GetProperties.
    AM_MEDIA_TYPE* copy = nullptr;
    if (pMediaType) {
        copy = CreateMediaType(pMediaType);
        if (!copy)
            return E_OUTOFMEMORY;
    }
    DeleteMediaType(m_mediaType);
    m_mediaType = copy;
    SetFlag(&m_flags, AM_SAMPLE_TYPECHANGED, copy != nullptr);
    return S_OK;
}

STDMETHODIMP CPooledSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!m_mediaTimeValid)
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_mediaStart;
    *pTimeEnd = m_mediaStop;
    return S_OK;
}

STDMETHODIMP CPooledSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    // Either pointer being null clears both media times, unlike SetTime, which accepts a start
    // alone.
    if (!pTimeStart || !pTimeEnd) {
        m_mediaTimeValid = false;
        return S_OK;
    }
    m_mediaStart = *pTimeStart;
    m_mediaStop = *pTimeEnd;
    m_mediaTimeValid = true;
    return S_OK;
}

STDMETHODIMP CPooledSample::GetProperties(DWORD cbProperties, BYTE* pbProperties)
{
    if (!pbProperties)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props = {};
    // A larger request is cut to the structure's size, and cbData then tells the caller how many
    // bytes were really written.
    if (cbProperties > sizeof props)
        cbProperties = sizeof props;
    props.cbData = cbProperties;
    props.dwTypeSpecificFlags = m_typeSpecificFlags;
    props.dwSampleFlags = m_flags;
    props.lActual = m_actual;
    // The times are copied even when they are not set, so the reader must check dwSampleFlags
    // first.
    props.tStart = m_start;
    props.tStop = m_stop;
    props.dwStreamId = m_streamId;
    props.pMediaType = m_mediaType;  // the sample's own, not a copy
    props.pbBuffer = m_data;
    props.cbBuffer = m_size;
    memcpy(pbProperties, &props, cbProperties);
    return S_OK;
}

STDMETHODIMP CPooledSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties)
{
    if (!pbProperties)
        return E_POINTER;
    // The shortest block accepted ends just before tStart, which is 16 bytes: cbData, both flag
    // words and lActual.
    if (cbProperties < offsetof(AM_SAMPLE2_PROPERTIES, tStart) ||
        cbProperties > sizeof(AM_SAMPLE2_PROPERTIES))
        return E_INVALIDARG;
    AM_SAMPLE2_PROPERTIES props = {};
    memcpy(&props, pbProperties, cbProperties);
    if (props.cbData != cbProperties)
        return E_INVALIDARG;
    // A null pbBuffer, or a zero cbBuffer below, means the caller states nothing about it; other
    // values must match the sample's own.
    if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) + sizeof props.pbBuffer &&
        props.pbBuffer && props.pbBuffer != m_data)
        return E_INVALIDARG;
    if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) + sizeof props.cbBuffer &&
        props.cbBuffer && props.cbBuffer != m_size)
        return E_INVALIDARG;
    // This is the last check of the input, and nothing has been changed up to here, so a rejected
    // block leaves the sample as it was.
    if (props.lActual < 0 || props.lActual > m_size)
        return VFW_E_BUFFER_OVERFLOW;

    const bool hasType = cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) +
                                             sizeof props.pMediaType;
    // A block that reaches pMediaType either replaces the type or, without the flag, removes it; a
    // shorter block leaves the present type alone.
    if (hasType && (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) {
        // Runs before the other fields are stored, because the copy can fail and the sample must
        // then keep its old properties.
        const HRESULT hr = SetMediaType(props.pMediaType);
        if (FAILED(hr))
            return hr;
    } else if (hasType) {
        SetMediaType(nullptr);
    }
    m_typeSpecificFlags = props.dwTypeSpecificFlags;
    m_flags = props.dwSampleFlags;
    // Covers a caller that sets the flag but gives a null type.
    if (!m_mediaType)
        m_flags &= ~static_cast<DWORD>(AM_SAMPLE_TYPECHANGED);
    m_actual = props.lActual;
    // Both times must be covered: a 32-byte block sets them, while one of 16 or 24 bytes leaves
    // the sample without times, whatever its flags say.
    if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, tStop) + sizeof props.tStop) {
        m_start = props.tStart;
        m_stop = props.tStop;
    } else {
        m_flags &= ~static_cast<DWORD>(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    }
    if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof props.dwStreamId)
        m_streamId = props.dwStreamId;
    return S_OK;
}
