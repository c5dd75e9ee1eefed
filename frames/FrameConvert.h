// One frame re-laid into another layout of the same size: rows re-ordered and padded, and the
// pixels written in the destination's format by its row writers (camera/PixelFormats.h). It is
// how a stream gets a frame that was made for another stream of the same camera, or in a camera
// format other than its own connection's.
#pragma once

#include "frames/CaptureLayout.h"

namespace kvcam {

// The two layouts describe the same rows in the same order.
inline bool SameLayout(const FrameLayout& a, const FrameLayout& b)
{
    return a.width == b.width && a.height == b.height && a.bitCount == b.bitCount &&
           a.stride == b.stride && a.bottomUp == b.bottomUp &&
           IsGray(a.format) == IsGray(b.format);
}

// True when a frame held in from's pixels can be written into to's: the source's pixels are
// the SDK's own (gray or BGR), which every format has a row writer from.
inline bool CanConvert(const FrameLayout& from, const FrameLayout& to)
{
    return IsSdkPixels(from.format) && from.bitCount == PixelFormatOf(from.format).bitCount &&
           to.bitCount == PixelFormatOf(to.format).bitCount;
}

// Writes the frame held in source (in layout from) into destination (in layout to), padding
// zeroed. False, writing nothing, when the sizes differ or CanConvert does not hold.
// Gray from colour is the luma of each pixel; colour from gray repeats the gray value.
bool ConvertFrame(const BYTE* source, const FrameLayout& from, BYTE* destination,
                  const FrameLayout& to);

// True when a frame goes from from's layout into to's row by row, so it can go over in bands of
// rows (ConvertRows); planar formats are written whole.
bool ConvertsByRows(const FrameLayout& from, const FrameLayout& to);

// The picture rows first to last - 1 (counted from the top) of ConvertFrame's work, for a format
// ConvertsByRows; the bands of one frame may go over on several threads at once.
bool ConvertRows(const BYTE* source, const FrameLayout& from, BYTE* destination,
                 const FrameLayout& to, int first, int last);

}  // namespace kvcam
