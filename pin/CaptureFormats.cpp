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

bool FormatOfSubtype(const GUID& subtype, FrameFormat* format)
{
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24))
        *format = FrameFormat::Rgb24;
    else if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB8))
        *format = FrameFormat::GrayPalette;
    else if (IsEqualGUID(subtype, KVCAM_MEDIASUBTYPE_Y800))
        *format = FrameFormat::Y800;
    else
        return false;
    return true;
}

const GUID& SubtypeOf(FrameFormat format)
{
    switch (format) {
    case FrameFormat::GrayPalette:
        return MEDIASUBTYPE_RGB8;
    case FrameFormat::Y800:
        return KVCAM_MEDIASUBTYPE_Y800;
    case FrameFormat::Rgb24:
    default:
        return MEDIASUBTYPE_RGB24;
    }
}

CaptureFormats::CaptureFormats(CapabilityMode mode)
    : m_mode(mode == CapabilitiesAllFormats ? CapabilitiesAllFormats : CapabilitiesDefault),
      m_gray(m_mode == CapabilitiesAllFormats ? FrameFormat::Y800 : FrameFormat::GrayPalette)
{
}

int CaptureFormats::Count(int entries) const
{
    return m_mode == CapabilitiesAllFormats ? 2 * entries : entries;
}

void CaptureFormats::Capability(int index, int entries, bool mono, int* entry,
                                FrameFormat* format) const
{
    if (m_mode == CapabilitiesAllFormats) {
        const bool gray = index >= entries;
        *entry = gray ? index - entries : index;
        *format = gray ? FrameFormat::Y800 : FrameFormat::Rgb24;
        return;
    }
    // As the output format is, whatever gray form a connection chose.
    *entry = index;
    *format = mono ? FrameFormat::GrayPalette : FrameFormat::Rgb24;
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
    if (position != 1)
        return false;
    if (m_mode == CapabilitiesAllFormats) {
        *format = IsGray(current) ? FrameFormat::Rgb24 : FrameFormat::Y800;
        return true;
    }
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
