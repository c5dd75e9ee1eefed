// The formats of the pin's types: which capability is which resolution entry in which format,
// the order of the types the pin offers, and which gray form is in force. One object per pin;
// its state is guarded by the camera device's format lock, like the table it describes (changes
// hold the filter state lock too).
//
//   default mode:     one capability per entry, in the output format (gray as RGB8 with the
//                     gray palette); with gray output the pin offers RGB8 first, Y800 second.
//   all-formats mode: every entry in each format the pixel-format table lists for the mode
//                     (RGB24, then Y800), format by format; Y800 is the gray form, and the pin
//                     offers the type in force first, then the mode's other formats.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "camera/PixelFormats.h"
#include "filter/kvcam_dshow.h"

namespace kvcam {

// The fields every type the pin takes has: video, fixed-size samples, a subtype of the formats
// above (its format in *format), a VIDEOINFOHEADER format of at least its own size.
bool HasAcceptedFields(const AM_MEDIA_TYPE& mt, FrameFormat* format);

class CaptureFormats {
public:
    explicit CaptureFormats(CapabilityMode mode);

    CapabilityMode Mode() const { return m_mode; }
    // The number of capabilities for a resolution table of this many entries.
    int Count(int entries) const;
    // The entry and format of capability index (0 <= index < Count(entries)), for a camera
    // whose output is gray (mono) or colour.
    void Capability(int index, int entries, bool mono, int* entry, FrameFormat* format) const;
    // The format of the type in force: colour, or the gray form last chosen.
    FrameFormat Current(bool mono) const;
    // The format offered at an enumeration position; false past the last one.
    bool Offered(int position, bool mono, FrameFormat* format) const;
    // A type of this format was agreed or set; a gray one makes its form the gray one.
    void Choose(FrameFormat format);

private:
    // The formats the all-formats mode lists, in table order.
    int ListedCount() const;
    FrameFormat Listed(int n) const;

    CapabilityMode m_mode;
    FrameFormat m_gray;
};

}  // namespace kvcam
