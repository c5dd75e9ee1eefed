// CPooledSample: a media sample of CSampleAllocator. The buffer belongs to the sample for the
// allocator's committed life; the properties are reset each time the allocator hands it out.
// A sample is used by one thread at a time (whoever holds it), so only its reference count is
// atomic.
#pragma once

#include <windows.h>
#include <strmif.h>

class CSampleAllocator;

class CPooledSample final : public IMediaSample2 {
public:
    // A sample with room for size bytes, aligned to align (a power of two), with prefix bytes
    // before the data; null when out of memory.
    static CPooledSample* Create(CSampleAllocator* owner, long size, long align, long prefix);
    ~CPooledSample();
    CPooledSample(const CPooledSample&) = delete;
    CPooledSample& operator=(const CPooledSample&) = delete;

    // IUnknown: IMediaSample, IMediaSample2. The last Release hands the sample back.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMediaSample
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(long) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(long) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(long length) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // IMediaSample2: AM_SAMPLE2_PROPERTIES up to the size the caller gives. SetProperties
    // takes the flags, times, stream id, media type and actual length; the buffer and its
    // size cannot change.
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

private:
    friend class CSampleAllocator;
    CPooledSample(CSampleAllocator* owner, BYTE* memory, BYTE* data, long size);
    // Fresh properties and one reference, as GetBuffer hands it out.
    void Reset();

    CSampleAllocator* const m_owner;
    BYTE* const m_memory;  // VirtualAlloc'ed: prefix, alignment slack, data
    BYTE* const m_data;
    const long m_size;

    volatile LONG m_refs = 0;
    DWORD m_flags = 0;  // AM_SAMPLE_* of AM_SAMPLE2_PROPERTIES
    DWORD m_typeSpecificFlags = 0;
    DWORD m_streamId = AM_STREAM_MEDIA;
    long m_actual = 0;
    REFERENCE_TIME m_start = 0;
    REFERENCE_TIME m_stop = 0;
    LONGLONG m_mediaStart = 0;
    LONGLONG m_mediaStop = 0;
    bool m_mediaTimeValid = false;
    AM_MEDIA_TYPE* m_mediaType = nullptr;  // task memory, CreateMediaType
};
