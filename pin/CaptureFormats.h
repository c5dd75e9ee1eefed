// The formats of the pin's types: which capability is which resolution entry in which format,
// the order of the types the pin offers, and which gray form is in force. One object per pin;
// its state is guarded by the camera device's format lock, like the table it describes (changes
// hold the filter state lock too).
//
//   default mode:     one capability per entry, in the output format (gray as RGB8 with the
//                     gray palette); with gray output the pin offers RGB8 first, Y800 second.
//   all-formats mode: every entry in each format the pixel-format table lists for the mode,
//                     format by format: for a colour camera the colour ones first (RGB24, NV12,
//                     RGB32, then Y800), for a monochrome one Y800 first; NV12 at even sizes
//                     only. Y800 is the gray form, and the pin offers the type in force first,
//                     then the mode's other formats.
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

    // The output size of each resolution entry, for formats offered at some sizes only.
    struct EntrySize {
        int width, height;
    };

    CapabilityMode Mode() const { return m_mode; }
    // The number of capabilities for a resolution table of these entries, of a monochrome
    // camera (monoCamera) or a colour one.
    int Count(const EntrySize* sizes, int entries, bool monoCamera) const;
    // The entry and format of capability index (false past the last one), for a camera whose
    // output is gray (mono) or colour.
    bool Capability(int index, const EntrySize* sizes, int entries, bool monoCamera, bool mono,
                    int* entry, FrameFormat* format) const;
    // The format of the type in force: the colour or the gray form last chosen.
    FrameFormat Current(bool mono) const;
    // The format offered at an enumeration position; false past the last one.
    bool Offered(int position, bool mono, FrameFormat* format) const;
    // A type of this format was agreed or set: it becomes the gray or the colour form.
    void Choose(FrameFormat format);

private:
    // The formats the all-formats mode lists, in their order for the camera.
    int ListedCount() const;
    FrameFormat Listed(int n, bool monoCamera) const;

    CapabilityMode m_mode;
    FrameFormat m_gray;
    FrameFormat m_colour = FrameFormat::Rgb24;
};

}  // namespace kvcam
