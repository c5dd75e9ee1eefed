#include "frames/FrameConvert.h"

#include "frames/FrameRows.h"

#include <string.h>

namespace kvcam {

bool ConvertFrame(const BYTE* source, const FrameLayout& from, BYTE* destination,
                  const FrameLayout& to)
{
    if (!source || !destination || from.width != to.width || from.height != to.height ||
        !CanConvert(from, to))
        return false;
    if (SameLayout(from, to)) {
        memcpy(destination, source, static_cast<size_t>(LayoutBytes(to)));
        return true;
    }
    const PixelFormat& out = PixelFormatOf(to.format);
    const bool sameBytes = IsGray(from.format) == out.gray && from.bitCount == to.bitCount;
    const RowWriter write = IsGray(from.format) ? out.fromMono8 : out.fromBgr24;
    const int64_t used = static_cast<int64_t>(to.width) * (to.bitCount / 8);
    const size_t padding = static_cast<size_t>(to.stride - used);
    const int rows = to.height;
    for (int r = 0; r < rows; ++r) {  // r counts picture rows from the top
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
    return true;
}

}  // namespace kvcam
