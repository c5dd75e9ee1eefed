// CMediaType: AM_MEDIA_TYPE as a deep-copying value; and the task-memory media-type helpers.
#pragma once

#include <windows.h>
#include <strmif.h>

// The format block is task memory (CoTaskMemAlloc) owned by the object; pUnk holds one
// reference. No data members and no virtual functions are added, so an AM_MEDIA_TYPE handed
// in by a caller may be viewed as a CMediaType.
class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();  // GUID_NULL types, fixed-size samples of size 1, no format
    explicit CMediaType(const GUID* majortype);
    // Copies; on out-of-memory the copy has no format block and *phr becomes E_OUTOFMEMORY.
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt);
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    CMediaType& operator=(const CMediaType& rt);
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    // Deep copy; E_OUTOFMEMORY leaves this object without a format block.
    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);

    BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype) { majortype = *ptype; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
    // 0 makes the samples variable-size; anything else fixed-size of that many bytes.
    void SetSampleSize(ULONG sz);
    void SetVariableSize();
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Replaces the format block by a new one of length bytes (contents undefined); null when
    // out of memory, which leaves no format block.
    BYTE* AllocFormatBuffer(ULONG length);
    // Resizes, keeping the leading bytes; null when out of memory (the old block stays).
    BYTE* ReallocFormatBuffer(ULONG length);
    // Copies cb bytes into a new block; FALSE on out-of-memory.
    BOOL SetFormat(const BYTE* pFormat, ULONG cb);
    void ResetFormatBuffer();

    // Major type, subtype or format type left GUID_NULL.
    BOOL IsPartiallySpecified() const;
    // TRUE when every GUID that ppartial specifies matches, with the format block compared
    // too when the partial type gives a format type and a block. A length without a block
    // counts as no block, on either side: types from outside are never read through null.
    BOOL MatchesPartial(const CMediaType* ppartial) const;

    // Back to the state of a new CMediaType, without freeing anything.
    void InitMediaType();
};

// Task-memory helpers with the platform's contracts.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);  // null on failure
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);                   // null is fine
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);  // frees the format block, releases pUnk
// Deep copy into *pmtTarget (its old contents are not freed); E_OUTOFMEMORY leaves no format.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
