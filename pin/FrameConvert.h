// One frame re-laid into another layout of the same size: rows re-ordered and padded, and the
// pixels turned between gray (8 bits) and BGR (24 bits) where the layouts' depths differ. It is
// how a stream gets a frame that was made for another stream of the same camera, or in a camera
// format other than its own connection's.
#pragma once

#include "pin/CaptureLayout.h"

namespace kvcam {

// True for the depths ConvertFrame reads and writes.
inline bool IsConvertibleDepth(int bitCount)
{
    return bitCount == 8 || bitCount == 24;
}

// The two layouts describe the same rows in the same order.
inline bool SameLayout(const FrameLayout& a, const FrameLayout& b)
{
    return a.width == b.width && a.height == b.height && a.bitCount == b.bitCount &&
           a.stride == b.stride && a.bottomUp == b.bottomUp;
}

// Writes the frame held in source (in layout from) into destination (in layout to), padding
// zeroed. False, writing nothing, when the sizes differ or a depth is not 8 or 24 bits.
// Gray from colour is the luma of each pixel; colour from gray repeats the gray value.
bool ConvertFrame(const BYTE* source, const FrameLayout& from, BYTE* destination,
                  const FrameLayout& to);

}  // namespace kvcam
