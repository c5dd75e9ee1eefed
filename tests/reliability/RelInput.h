// Fuzzed application input that the input tests and the soak share: media type proposals
// (with format blocks at the edge of readable memory) and the independent rule of which
// sizes can be frames.
#pragma once

#include "RelFixture.h"

#include <memory>

namespace reltest {

// A block whose end touches an inaccessible page: reading one byte past the size the caller
// gave faults at once.
class EdgeBlock {
public:
    explicit EdgeBlock(size_t size) : m_size(size)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        m_span = ((size + page - 1) / page + 1) * page;
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, m_span, MEM_COMMIT | MEM_RESERVE,
                                                 PAGE_READWRITE));
        if (m_base) {
            DWORD old = 0;
            VirtualProtect(m_base + m_span - page, page, PAGE_NOACCESS, &old);
        }
    }
    ~EdgeBlock()
    {
        if (m_base)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    EdgeBlock(const EdgeBlock&) = delete;
    EdgeBlock& operator=(const EdgeBlock&) = delete;
    BYTE* Data()
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return m_base ? m_base + m_span - info.dwPageSize - m_size : nullptr;
    }

private:
    size_t m_size;
    size_t m_span = 0;
    BYTE* m_base = nullptr;
};

// Independent of the module: the sizes a frame can have (positive width, non-zero height, an
// image in the widest type, RGB32, that fits a LONG).
inline bool CanBeFrame(int64_t w, int64_t h)
{
    if (w <= 0 || h == 0 || h == INT32_MIN)
        return false;
    const int64_t rows = h < 0 ? -h : h;
    return ((w * 32 + 31) / 32) * 4 <= INT32_MAX / rows;  // the product can pass 64 bits
}

const GUID kMajors[] = {MEDIATYPE_Video, MEDIATYPE_Audio, GUID_NULL, MEDIATYPE_Stream};
const GUID kSubtypes[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB8, MEDIASUBTYPE_RGB32,
                          MEDIASUBTYPE_NV12, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_RGB565, GUID_NULL};
const GUID kFormatTypes[] = {FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_WaveFormatEx,
                             FORMAT_None, GUID_NULL};
const ULONG kFormatSizes[] = {0, 1, 40, 87, 88, 89, 1112};
const DWORD kImageSizes[] = {0, 1, 921599, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFF0};

// One proposed media type: its header and its format block (at the edge of the readable
// memory, exactly cbFormat bytes long), or none.
class Proposal {
public:
    Proposal(Random& rnd, const std::vector<Capability>& listed)
    {
        memset(&m_mt, 0, sizeof m_mt);
        const bool gray = rnd.Chance(40);
        m_mt.majortype = MEDIATYPE_Video;
        m_mt.subtype = gray ? MEDIASUBTYPE_RGB8 : MEDIASUBTYPE_RGB24;
        m_mt.formattype = FORMAT_VideoInfo;
        m_mt.bFixedSizeSamples = TRUE;
        m_mt.cbFormat = gray ? 1112 : 88;
        VIDEOINFOHEADER vih = {};
        const Capability& c = listed[rnd.Below(static_cast<uint32_t>(listed.size()))];
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = c.width;
        vih.bmiHeader.biHeight = rnd.Chance(20) ? -c.height : c.height;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = gray ? 8 : 24;
        vih.bmiHeader.biSizeImage =
            static_cast<DWORD>(((c.width * vih.bmiHeader.biBitCount + 31) / 32) * 4 * c.height);
        vih.AvgTimePerFrame = 333333;
        bool nullFormat = false;

        // Break one to four fields.
        const uint32_t faults = rnd.Chance(15) ? 0 : 1 + rnd.Below(4);
        for (uint32_t i = 0; i < faults; ++i) {
            switch (rnd.Below(12)) {
            case 0: m_mt.majortype = rnd.Pick(kMajors); break;
            case 1: m_mt.subtype = rnd.Pick(kSubtypes); break;
            case 2: m_mt.formattype = rnd.Pick(kFormatTypes); break;
            case 3: m_mt.bFixedSizeSamples = static_cast<BOOL>(rnd.Below(3)) - 1; break;
            case 4: m_mt.cbFormat = rnd.Pick(kFormatSizes); break;
            case 5: nullFormat = true; break;
            case 6:
            case 7: vih.bmiHeader.biWidth = rnd.Pick(EdgeInts()); break;
            case 8:
            case 9: vih.bmiHeader.biHeight = rnd.Pick(EdgeInts()); break;
            case 10: vih.bmiHeader.biSizeImage = rnd.Pick(kImageSizes); break;
            default:
                vih.bmiHeader.biBitCount = static_cast<WORD>(rnd.Pick(EdgeInts()));
                vih.bmiHeader.biCompression = rnd.Next();
                vih.bmiHeader.biSize = rnd.Next();
                vih.AvgTimePerFrame = static_cast<REFERENCE_TIME>(rnd.AnyInt()) << rnd.Below(33);
                m_mt.lSampleSize = rnd.Next();
                break;
            }
        }
        m_width = vih.bmiHeader.biWidth;
        m_height = vih.bmiHeader.biHeight;
        m_imageSize = vih.bmiHeader.biSizeImage;
        if (!nullFormat) {
            m_block.reset(new EdgeBlock(m_mt.cbFormat));
            BYTE* data = m_block->Data();
            memset(data, 0, m_mt.cbFormat);
            memcpy(data, &vih, m_mt.cbFormat < sizeof vih ? m_mt.cbFormat : sizeof vih);
            m_mt.pbFormat = data;
        }
    }
    Proposal(const Proposal&) = delete;
    Proposal& operator=(const Proposal&) = delete;

    AM_MEDIA_TYPE* Get() { return &m_mt; }
    LONG Width() const { return m_width; }
    LONG Height() const { return m_height; }
    LONG Rows() const { return m_height < 0 ? -m_height : m_height; }
    bool Gray() const { return IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_RGB8) != 0; }
    // The image size field, when there is a header to hold it.
    DWORD ImageSize() const { return m_imageSize; }

    // 0, or a frame interval inside the capabilities' range (30 to 1 frames per second).
    bool IntervalAccepted() const
    {
        const VIDEOINFOHEADER* vih = reinterpret_cast<const VIDEOINFOHEADER*>(m_mt.pbFormat);
        if (!vih || m_mt.cbFormat < sizeof(VIDEOINFOHEADER))
            return true;
        const REFERENCE_TIME t = vih->AvgTimePerFrame;
        return t == 0 || (t >= 333333 && t <= 10000000);
    }

    bool Nv12() const { return IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_NV12) != 0; }
    // The bit count of the format GetFormat gives once the proposal is set.
    WORD Bits() const
    {
        return Gray() ? 8 : Nv12() ? 12 : IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_RGB32) ? 32 : 24;
    }
    // NV12 only at even sizes.
    bool SizeFits() const { return !Nv12() || (m_width % 2 == 0 && Rows() % 2 == 0); }

    bool FieldsAccepted() const
    {
        return IsEqualGUID(m_mt.majortype, MEDIATYPE_Video) && m_mt.bFixedSizeSamples &&
               (IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_RGB24) || Gray() ||
                IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_RGB32) || Nv12()) &&
               IsEqualGUID(m_mt.formattype, FORMAT_VideoInfo) && m_mt.cbFormat >= 88;
    }
    bool SizeListed(const std::vector<Capability>& listed) const
    {
        for (const Capability& c : listed)
            if (c.width == m_width && c.height == Rows())
                return true;
        return false;
    }
    std::string Describe() const
    {
        std::ostringstream s;
        s << "major " << m_mt.majortype.Data1 << " sub " << m_mt.subtype.Data1 << " fmt "
          << m_mt.formattype.Data1 << " fixed " << m_mt.bFixedSizeSamples << " cb "
          << m_mt.cbFormat << (m_mt.pbFormat ? "" : " (no block)") << " size " << m_width << "x"
          << m_height;
        return s.str();
    }

private:
    AM_MEDIA_TYPE m_mt;
    std::unique_ptr<EdgeBlock> m_block;
    LONG m_width = 0;
    LONG m_height = 0;
    DWORD m_imageSize = 0;
};

}  // namespace reltest
