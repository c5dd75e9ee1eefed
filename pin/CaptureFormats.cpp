/*
 * Maps flat capability indexes and enumeration positions to pixel formats, and remembers the gray
 * and the colour form last chosen. Count and Capability walk the same format-by-entry order with
 * the same size test, so a change to one must be made in the other. Choose writes the two
 * remembered forms; Current picks between them, and Offered builds its order around that pick.
 */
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

// Any value but the all-formats one folds into the default mode. m_gray is initialised from
// m_mode, so m_mode must stay declared first.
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

// An n past the listed formats yields RGB24 rather than an error, so callers bound n by
// ListedCount.
FrameFormat CaptureFormats::Listed(int n, bool monoCamera) const
{
    size_t count = 0;
    const PixelFormat* rows = PixelFormats(&count);
    // A colour camera's in table order; a monochrome camera's gray formats first, then the
    // others, each in table order.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < count; ++i) {
            if (!rows[i].allFormatsMode)
                continue;
            // For a colour camera pass 0 takes every listed row and pass 1 none. With RGB24, NV12,
            // RGB32, Y800 and a monochrome camera, n = 1 passes Y800 in pass 0 and returns RGB24
            // in pass 1.
            const bool inPass = monoCamera ? rows[i].gray == (pass == 0) : pass == 0;
            if (inPass && n-- == 0)
                return rows[i].format;
        }
    }
    return FrameFormat::Rgb24;
}

int CaptureFormats::Count(const EntrySize* sizes, int entries, bool monoCamera) const
{
    // The sizes are not read in this mode.
    if (m_mode != CapabilitiesAllFormats)
        return entries;
    int total = 0;
    for (int n = 0; n < ListedCount(); ++n) {
        const FrameFormat format = Listed(n, monoCamera);
        for (int e = 0; e < entries; ++e)
            total += FormatFitsSize(format, sizes[e].width, sizes[e].height) ? 1 : 0;
    }
    return total;
}

bool CaptureFormats::Capability(int index, const EntrySize* sizes, int entries, bool monoCamera,
                                bool mono, int* entry, FrameFormat* format) const
{
    if (index < 0)
        return false;
    if (m_mode != CapabilitiesAllFormats) {
        // As the output format is, whatever gray form a connection chose.
        if (index >= entries)
            return false;
        *entry = index;
        *format = DefaultFormat(mono);
        return true;
    }
    for (int n = 0; n < ListedCount(); ++n) {
        const FrameFormat listed = Listed(n, monoCamera);
        for (int e = 0; e < entries; ++e) {
            // The index drops only for pairs that fit, because || skips the decrement otherwise.
            // For a colour camera with entries 640x480 and 641x480, index 3 passes RGB24 twice and
            // NV12 once, skips NV12 at 641, and lands on RGB32 at 640x480.
            if (!FormatFitsSize(listed, sizes[e].width, sizes[e].height) || index-- != 0)
                continue;
            *entry = e;
            *format = listed;
            return true;
        }
    }
    return false;
}

FrameFormat CaptureFormats::Current(bool mono) const
{
    return mono ? m_gray : m_colour;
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
            const FrameFormat listed = Listed(n, false);
            if (listed == current)
                continue;
            // Counted from 1, as position 0 was the current format: with NV12 in force, position 2
            // is RGB32.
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
    // The other form is kept, so a switch between gray and colour output returns to its earlier
    // choice.
    if (IsGray(format))
        m_gray = format;
    else
        m_colour = format;
}

}  // namespace kvcam
