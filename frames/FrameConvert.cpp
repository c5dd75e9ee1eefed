/*
 * Copies or converts a frame between two buffers of equal picture size in one of three ways. Equal
 * layouts go over as one block, a target format with a whole-frame writer gets the entire picture
 * in one call, and other pairs go row by row. Both public converters check their arguments first,
 * then share a row loop that keeps no state, so separate bands write separate destination rows.
 */
#include "frames/FrameConvert.h"

#include "frames/FrameRows.h"

#include <string.h>

namespace kvcam {

namespace {

bool Convertible(const BYTE* source, const FrameLayout& from, const BYTE* destination,
                 const FrameLayout& to)
{
    return source && destination && from.width == to.width && from.height == to.height &&
           CanConvert(from, to);
}

// Null means the target format has no whole-frame writer for this source; the callers then go by
// rows.
FrameWriter WholeFrameWriter(const FrameLayout& from, const FrameLayout& to)
{
    const PixelFormat& out = PixelFormatOf(to.format);
    return IsGray(from.format) ? out.frameFromMono8 : out.frameFromBgr24;
}

void Rows(const BYTE* source, const FrameLayout& from, BYTE* destination, const FrameLayout& to,
          int first, int last)
{
    const int rows = to.height;
    if (SameLayout(from, to)) {
        // The rows of a band lie side by side in both buffers.
        const int low = to.bottomUp ? rows - last : first;
        // With 480 bottom-up rows, picture rows 0 to 99 give low = 380, so the band fills the last
        // 100 buffer rows.
        const size_t offset = static_cast<size_t>(low) * static_cast<size_t>(to.stride);
        CopyBytesPastCache(destination + offset, source + offset,
                           static_cast<size_t>(last - first) * static_cast<size_t>(to.stride));
        return;
    }
    const PixelFormat& out = PixelFormatOf(to.format);
    const bool sameBytes = IsGray(from.format) == out.gray && from.bitCount == to.bitCount;
    const RowWriter write = IsGray(from.format) ? out.fromMono8 : out.fromBgr24;
    const int64_t used = static_cast<int64_t>(to.width) * (to.bitCount / 8);
    // At 24 bits and width 10, 30 bytes are used; a stride of 32 leaves 2 to zero.
    const size_t padding = static_cast<size_t>(to.stride - used);
    for (int r = first; r < last; ++r) {  // r counts picture rows from the top
        const int in = from.bottomUp ? rows - 1 - r : r;
        const int outRow = to.bottomUp ? rows - 1 - r : r;
        BYTE* row = destination + static_cast<ptrdiff_t>(outRow) * to.stride;
        const BYTE* input = source + static_cast<ptrdiff_t>(in) * from.stride;
        if (sameBytes)
            CopyRowBytes(row, input, static_cast<size_t>(used));
        else
            write(input, row, to.width);
        if (padding)
            memset(row + used, 0, padding);
    }
}

}  // namespace

bool ConvertsByRows(const FrameLayout& from, const FrameLayout& to)
{
    return SameLayout(from, to) || !WholeFrameWriter(from, to);
}

bool ConvertFrame(const BYTE* source, const FrameLayout& from, BYTE* destination,
                  const FrameLayout& to)
{
    if (!Convertible(source, from, destination, to))
        return false;
    // Tested before the writer lookup, in step with ConvertsByRows: equal layouts are block-copied
    // even where a whole-frame writer exists.
    if (!SameLayout(from, to)) {
        if (const FrameWriter frame = WholeFrameWriter(from, to)) {
            frame(source, from.stride, from.bottomUp, to.width, to.height, destination);
            return true;
        }
    }
    Rows(source, from, destination, to, 0, to.height);
    return true;
}

bool ConvertRows(const BYTE* source, const FrameLayout& from, BYTE* destination,
                 const FrameLayout& to, int first, int last)
{
    // An empty band (first equal to last) passes and writes nothing.
    if (!Convertible(source, from, destination, to) || first < 0 || last > to.height ||
        first > last || !ConvertsByRows(from, to))
        return false;
    Rows(source, from, destination, to, first, last);
    return true;
}

}  // namespace kvcam
