// Rows re-laid: the SDK's packed, bottom-up rows copied into a sample whose rows differ (padded
// DIB rows of an odd width, a top-down type, Y800's top-down packed rows), and the row copy that
// every re-layout uses, a conversion between streams' layouts (FrameConvert.h) included.
#pragma once

#include <windows.h>

#include "frames/CaptureLayout.h"

#include <stddef.h>
#include <stdint.h>

namespace kvcam {

// One row of bytes, 64 at a time with unaligned loads and stores: rows of an odd byte count
// start at every alignment, where the run time's memcpy slows down.
void CopyRowBytes(BYTE* to, const BYTE* from, size_t bytes);

// A large copy into a buffer that goes on to another thread: stores that bypass the cache (a
// frame's second copy on this machine costs about half of memcpy's that way, which reads every
// target line first). Finished with a store fence, so it is complete before a release.
void CopyBytesPastCache(BYTE* to, const BYTE* from, size_t bytes);

// Copies `rows` packed rows of packedStride bytes, bottom-up, into the layout's rows at
// destination, in one pass; the padding after each row is zeroed.
void CopyRowsIntoLayout(const BYTE* packed, int64_t packedStride, int rows,
                        const FrameLayout& layout, BYTE* destination);

// The same re-layout inside one buffer that holds the packed rows at its start
// (CanRelayInPlace): rows moved up from the last one down, or swapped pairwise for a flip.
void RelayRowsInPlace(BYTE* buffer, int64_t packedStride, int rows, const FrameLayout& layout);

}  // namespace kvcam
