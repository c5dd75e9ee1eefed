/*
 * Manages the two resources a media type can own: a format block in task memory and a reference on
 * pUnk. Free functions copy and release plain AM_MEDIA_TYPE structures, and the class builds its
 * copying and destruction on them. Format blocks are duplicated, while pUnk is shared with a
 * reference added. Pointer and length of the block are changed together, so an empty block is a
 * null pointer with length 0.
 */
#include "baseclasses/MediaType.h"

#include <cstring>

CMediaType::CMediaType()
{
    InitMediaType();
}

CMediaType::CMediaType(const GUID* type)
{
    InitMediaType();
    majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr)
{
    // Set frees the current contents, so the fields must hold valid values first.
    InitMediaType();
    HRESULT hr = Set(rt);
    // Written only on failure, so a success does not erase an earlier failure code in *phr.
    if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt) : CMediaType()
{
    Set(rt);
}

CMediaType::~CMediaType()
{
    FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt)
{
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& rt)
{
    Set(rt);
    return *this;
}

namespace {

// Types from outside are untrusted: a length without a block is a block of no bytes, and
// nothing is read past either length.
ULONG BlockLength(const AM_MEDIA_TYPE& mt)
{
    return mt.pbFormat ? mt.cbFormat : 0;
}

bool SameBlocks(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    const ULONG length = BlockLength(a);
    return length == BlockLength(b) &&
           (length == 0 || std::memcmp(a.pbFormat, b.pbFormat, length) == 0);
}

}  // namespace

bool CMediaType::operator==(const CMediaType& rt) const
{
    // Sample size, the two flags and pUnk take no part in equality.
    return IsEqualGUID(majortype, rt.majortype) && IsEqualGUID(subtype, rt.subtype) &&
           IsEqualGUID(formattype, rt.formattype) && SameBlocks(*this, rt);
}

HRESULT CMediaType::Set(const CMediaType& rt)
{
    return Set(static_cast<const AM_MEDIA_TYPE&>(rt));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt)
{
    if (&rt == static_cast<const AM_MEDIA_TYPE*>(this)) return S_OK;
    // Copy before freeing, in case rt shares our format block or pUnk.
    AM_MEDIA_TYPE copy;
    HRESULT hr = CopyMediaType(&copy, &rt);
    FreeMediaType(*this);
    // Moves ownership: copy is a plain structure without a destructor, so its block and reference
    // now belong to this object. If the copy failed, it carries rt's GUIDs and flags but no block
    // and no pUnk.
    static_cast<AM_MEDIA_TYPE&>(*this) = copy;
    return hr;
}

void CMediaType::SetSampleSize(ULONG sz)
{
    if (sz == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

void CMediaType::SetVariableSize()
{
    // lSampleSize keeps its old value, so it has meaning only while bFixedSizeSamples is set.
    bFixedSizeSamples = FALSE;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length)
{
    // The old block goes first, so a failed allocation leaves the type without one.
    // ReallocFormatBuffer allocates first and keeps the old block on failure.
    ResetFormatBuffer();
    if (length == 0) return nullptr;
    BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!p) return nullptr;
    pbFormat = p;
    cbFormat = length;
    return p;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!p) return nullptr;
    if (cbFormat && pbFormat) {
        // Growing from 40 to 60 bytes copies 40 and leaves the last 20 uninitialised; shrinking
        // from 40 to 16 copies 16.
        std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
        CoTaskMemFree(pbFormat);
    }
    pbFormat = p;
    cbFormat = length;
    return p;
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG cb)
{
    if (cb == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    if (!pFormat) return FALSE;
    BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(cb));
    if (!p) return FALSE;
    // Copied before the old block is freed, so pFormat may point into the current block.
    std::memcpy(p, pFormat, cb);
    ResetFormatBuffer();
    pbFormat = p;
    cbFormat = cb;
    return TRUE;
}

void CMediaType::ResetFormatBuffer()
{
    if (cbFormat != 0 && pbFormat) CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

BOOL CMediaType::IsPartiallySpecified() const
{
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(subtype, GUID_NULL) ||
           IsEqualGUID(formattype, GUID_NULL);
}

// GUID_NULL fields in ppartial are wildcards: one that sets only the major type accepts any
// subtype and format. A block in ppartial counts only if its format type is set as well.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const
{
    if (!ppartial) return TRUE;
    if (!IsEqualGUID(ppartial->majortype, GUID_NULL) &&
        !IsEqualGUID(majortype, ppartial->majortype)) {
        return FALSE;
    }
    if (!IsEqualGUID(ppartial->subtype, GUID_NULL) && !IsEqualGUID(subtype, ppartial->subtype)) {
        return FALSE;
    }
    if (!IsEqualGUID(ppartial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(formattype, ppartial->formattype)) return FALSE;
        // A format type without a block (or with a length but no block) asks for any block of
        // that type.
        if (BlockLength(*ppartial) != 0 && !SameBlocks(*this, *ppartial)) return FALSE;
    }
    return TRUE;
}

// Overwrites the fields without freeing them, so it is only for a type that owns nothing or whose
// contents were handed over, as in CEnumMediaTypes::Next.
void CMediaType::InitMediaType()
{
    majortype = GUID_NULL;
    subtype = GUID_NULL;
    bFixedSizeSamples = TRUE;
    bTemporalCompression = FALSE;
    lSampleSize = 1;
    formattype = GUID_NULL;
    pUnk = nullptr;
    cbFormat = 0;
    pbFormat = nullptr;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc)
{
    if (!pSrc) return nullptr;
    AM_MEDIA_TYPE* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!p) return nullptr;
    if (FAILED(CopyMediaType(p, pSrc))) {
        // A failed copy owns nothing, so only the structure itself has to be freed.
        CoTaskMemFree(p);
        return nullptr;
    }
    return p;
}

// For structures that are themselves task memory, such as those from CreateMediaType;
// FreeMediaType releases only the contents and also suits a structure on the stack.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.cbFormat != 0 && mt.pbFormat) CoTaskMemFree(mt.pbFormat);
    // Clearing the fields makes a second call on the same structure do nothing.
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        IUnknown* p = mt.pUnk;
        mt.pUnk = nullptr;
        p->Release();
    }
}

// The target is overwritten, not freed, so it may be uninitialised but must not own anything.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource)
{
    if (!pmtTarget || !pmtSource) return E_POINTER;
    if (pmtTarget == pmtSource) return S_OK;
    *pmtTarget = *pmtSource;
    // Never share the source's block; a type without a length has no block.
    pmtTarget->pbFormat = nullptr;
    pmtTarget->cbFormat = 0;
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
        BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (!p) {
            // The structure copy brought pUnk over without a reference; left in place, a later
            // FreeMediaType would release one that was not taken.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(p, pmtSource->pbFormat, pmtSource->cbFormat);
        pmtTarget->pbFormat = p;
        pmtTarget->cbFormat = pmtSource->cbFormat;
    }
    if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
    return S_OK;
}
