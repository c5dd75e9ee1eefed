// The one place rows are re-laid: the SDK's packed, bottom-up rows copied into a sample whose
// rows differ (padded DIB rows of an odd width, a top-down type, Y800's top-down packed rows).
#pragma once

#include <windows.h>

#include "pin/CaptureLayout.h"

#include <stdint.h>

namespace kvcam {

// Copies `rows` packed rows of packedStride bytes, bottom-up, into the layout's rows at
// destination, in one pass; the padding after each row is zeroed.
void CopyRowsIntoLayout(const BYTE* packed, int64_t packedStride, int rows,
                        const FrameLayout& layout, BYTE* destination);

// The same re-layout inside one buffer that holds the packed rows at its start
// (CanRelayInPlace): rows moved up from the last one down, or swapped pairwise for a flip.
void RelayRowsInPlace(BYTE* buffer, int64_t packedStride, int rows, const FrameLayout& layout);

}  // namespace kvcam
