// RGB32 from the camera's pixels: X8R8G8B8, in memory blue, green, red and an unused byte of
// 0xFF (a reader that takes it as alpha sees an opaque picture). Rows stay in the order they
// come in: a bottom-up RGB24 frame gives a bottom-up RGB32 one, as DIBs are. SSE2 where the
// compiler has it, plain code elsewhere.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace kvcam {

// One row of width pixels, from B, G, R bytes or from 8-bit gray.
void Rgb32FromBgr24Row(const BYTE* in, BYTE* out, int width);
void Rgb32FromGray8Row(const BYTE* in, BYTE* out, int width);

// A whole frame of height rows, strides in bytes (an RGB32 row is 4 x width, needing no padding).
void Rgb32FromBgr24(const BYTE* in, ptrdiff_t inStride, BYTE* out, ptrdiff_t outStride, int width,
                    int height);

}  // namespace kvcam
