/*
 * Re-lays a frame into another layout of the same size: ConvertFrame copies the block whole when
 * the layouts match, and otherwise walks the picture from the top, passing each row to ConvertRow
 * and zeroing what is left of it.
 */
#include "pin/FrameConvert.h"

#include "pin/FrameRows.h"

#include <string.h>

namespace kvcam {

namespace {

// ITU-R BT.601 weights in 1/256: 29 blue, 150 green, 77 red.
inline BYTE Luma(const BYTE* bgr)
{
    // The weights add up to 256, so white gives 65280 >> 8 = 255 and no sum overflows the byte.
    return static_cast<BYTE>((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2]) >> 8);
}

void ConvertRow(const BYTE* in, int inBits, BYTE* out, int outBits, int width)
{
    if (inBits == outBits) {
        CopyRowBytes(out, in, static_cast<size_t>(width) * (inBits / 8));
    } else if (inBits == 24) {
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = Luma(in);
    } else {
        // Only 8 to 24 bits is left here, as ConvertFrame refuses other depths.
        for (int x = 0; x < width; ++x, out += 3)
            out[0] = out[1] = out[2] = in[x];
    }
}

}  // namespace

bool ConvertFrame(const BYTE* source, const FrameLayout& from, BYTE* destination,
                  const FrameLayout& to)
{
    if (!source || !destination || from.width != to.width || from.height != to.height ||
        !IsConvertibleDepth(from.bitCount) || !IsConvertibleDepth(to.bitCount))
        return false;
    if (SameLayout(from, to)) {
        memcpy(destination, source, static_cast<size_t>(LayoutBytes(to)));
        return true;
    }
    const int64_t used = static_cast<int64_t>(to.width) * (to.bitCount / 8);
    // A gray row 5 wide with a stride of 8 has 3 bytes to zero.
    const size_t padding = static_cast<size_t>(to.stride - used);
    const int rows = to.height;
    for (int r = 0; r < rows; ++r) {  // r counts picture rows from the top
        // Each side flips on its own: of 480 rows, picture row 0 is row 479 in a bottom-up buffer.
        const int in = from.bottomUp ? rows - 1 - r : r;
        const int out = to.bottomUp ? rows - 1 - r : r;
        BYTE* row = destination + static_cast<ptrdiff_t>(out) * to.stride;
        ConvertRow(source + static_cast<ptrdiff_t>(in) * from.stride, from.bitCount, row,
                   to.bitCount, to.width);
        if (padding)
            memset(row + used, 0, padding);
    }
    return true;
}

}  // namespace kvcam
