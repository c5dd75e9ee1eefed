#include "pin/CaptureFormats.h"

#include <dvdmedia.h>
#include <amvideo.h>
#include <uuids.h>

namespace kvcam {

bool HasAcceptedFields(const AM_MEDIA_TYPE& mt, FrameFormat* format)
{
    return IsEqualGUID(mt.majortype, MEDIATYPE_Video) && mt.bFixedSizeSamples &&
           FormatOfSubtype(mt.subtype, format) && IsEqualGUID(mt.formattype, FORMAT_VideoInfo) &&
           mt.cbFormat >= sizeof(VIDEOINFOHEADER);
}

CaptureFormats::CaptureFormats(CapabilityMode mode)
    : m_mode(mode == CapabilitiesAllFormats ? CapabilitiesAllFormats : CapabilitiesDefault),
      m_gray(m_mode == CapabilitiesAllFormats ? FrameFormat::Y800 : FrameFormat::GrayPalette)
{
}

int CaptureFormats::ListedCount() const
{
    size_t count = 0;
    const PixelFormat* rows = PixelFormats(&count);
    int listed = 0;
    for (size_t i = 0; i < count; ++i)
        listed += rows[i].allFormatsMode ? 1 : 0;
    return listed;
}

FrameFormat CaptureFormats::Listed(int n) const
{
    size_t count = 0;
    const PixelFormat* rows = PixelFormats(&count);
    for (size_t i = 0; i < count; ++i)
        if (rows[i].allFormatsMode && n-- == 0)
            return rows[i].format;
    return FrameFormat::Rgb24;
}

int CaptureFormats::Count(int entries) const
{
    return m_mode == CapabilitiesAllFormats ? ListedCount() * entries : entries;
}

void CaptureFormats::Capability(int index, int entries, bool mono, int* entry,
                                FrameFormat* format) const
{
    if (m_mode == CapabilitiesAllFormats && entries > 0) {
        *entry = index % entries;
        *format = Listed(index / entries);
        return;
    }
    // As the output format is, whatever gray form a connection chose.
    *entry = index;
    *format = DefaultFormat(mono);
}

FrameFormat CaptureFormats::Current(bool mono) const
{
    return mono ? m_gray : FrameFormat::Rgb24;
}

bool CaptureFormats::Offered(int position, bool mono, FrameFormat* format) const
{
    const FrameFormat current = Current(mono);
    if (position == 0) {
        *format = current;
        return true;
    }
    if (m_mode == CapabilitiesAllFormats) {
        // The mode's formats but the one in force, in table order.
        for (int n = 0, other = 0; n < ListedCount(); ++n) {
            const FrameFormat listed = Listed(n);
            if (listed == current)
                continue;
            if (++other == position) {
                *format = listed;
                return true;
            }
        }
        return false;
    }
    if (position != 1)
        return false;
    if (!mono)
        return false;  // colour in the default mode: its one type
    *format = current == FrameFormat::Y800 ? FrameFormat::GrayPalette : FrameFormat::Y800;
    return true;
}

void CaptureFormats::Choose(FrameFormat format)
{
    if (IsGray(format))
        m_gray = format;
}

}  // namespace kvcam
