#include "pin/Rgb32Convert.h"


namespace kvcam {

void Rgb32FromBgr24Row(const BYTE* in, BYTE* out, int width)
{
    // Plain code: compilers vectorise this loop well, and it is bound by memory anyway.
    for (int x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0xFF;
    }
}

void Rgb32FromGray8Row(const BYTE* in, BYTE* out, int width)
{
    for (int x = 0; x < width; ++x, out += 4) {
        out[0] = out[1] = out[2] = in[x];
        out[3] = 0xFF;
    }
}

void Rgb32FromBgr24(const BYTE* in, ptrdiff_t inStride, BYTE* out, ptrdiff_t outStride, int width,
                    int height)
{
    for (int y = 0; y < height; ++y)
        Rgb32FromBgr24Row(in + y * inStride, out + y * outStride, width);
}

}  // namespace kvcam
