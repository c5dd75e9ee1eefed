// NV12 from the camera's RGB24 frame, in one pass: a Y plane of width x height bytes, top-down,
// then one plane of interleaved U and V bytes, one pair for each 2 x 2 block of pixels.
// BT.601 coefficients, limited range (Y 16 to 235, U and V 16 to 240). Each pair is made from
// the mean of its block, so the chroma is sited between the two rows (and the two columns).
//
// Odd sizes: the last column and the last row make blocks of their own, counted as if repeated
// (a chroma plane of (width + 1) / 2 pairs by (height + 1) / 2 rows, each row 2 x that many
// bytes). The pin offers NV12 at even sizes only, as NV12 readers expect; odd sizes are for
// callers that need them.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace kvcam {

// Bytes of an NV12 frame of the size.
size_t Nv12Bytes(int width, int height);

// in: B, G, R rows of inStride bytes, the image's top row first, or last when bottomUp (a DIB).
// out: Nv12Bytes(width, height) bytes.
void Nv12FromBgr24(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                   BYTE* out);
// From 8-bit gray rows: the gray as limited-range luma, U and V at 128.
void Nv12FromGray8(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                   BYTE* out);
// The same without vector instructions: what compilers without SSE2 build, and what the
// vectorised path is checked against (the two write the same bytes).
void Nv12FromBgr24Plain(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                        BYTE* out);

}  // namespace kvcam
