/*
 * Turns a packed BGR24 or 8-bit gray image into NV12 with integer arithmetic. Convert walks the
 * image two rows at a time, because one row of U, V pairs is made from two rows of pixels. In each
 * row pair VectorSixteen takes blocks of 16 pixels while the row has room for its loads, and
 * PlainSpan finishes from the column where that stopped. The two must round alike at each step, or
 * a seam would show inside a row. Gray input skips the pairing, as its chroma is constant.
 */
#include "camera/Nv12Convert.h"

#include <string.h>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KVCAM_NV12_SSE2 1
#include <emmintrin.h>
#endif

namespace kvcam {

namespace {

// BT.601, limited range, in 1/256. All sums stay within 16 unsigned bits: the vector path
// computes them modulo 2^16 and gets the same bytes. 32768 keeps U and V sums positive.
inline int LumaOf(int b, int g, int r)
{
    // The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, and
    // black gives 16; no clamp is needed.
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
inline int BlueDiffOf(int b, int g, int r)
{
    // The weights cancel for equal channels, so any gray gives 32896 >> 8 = 128. Pure blue gives
    // (32896 + 28560) >> 8 = 240 and yellow (32896 - 28560) >> 8 = 16, the ends of the range.
    return (112 * b - 74 * g - 38 * r + 128 + 32768) >> 8;
}
inline int RedDiffOf(int b, int g, int r)
{
    return (112 * r - 94 * g - 18 * b + 128 + 32768) >> 8;
}

// The image's row y.
inline const BYTE* RowOf(const BYTE* in, ptrdiff_t stride, bool bottomUp, int height, int y)
{
    return in + (bottomUp ? height - 1 - y : y) * stride;
}

// Pixels x0 .. width-1 of one row pair (b the same row as a when the height is odd).
void PlainSpan(const BYTE* a, const BYTE* b, BYTE* ya, BYTE* yb, BYTE* uv, int x0, int width,
               bool secondRow)
{
    // x0 must be even: uv[x] is the U byte of pair x / 2, because a pair covers two columns and
    // takes two bytes.
    for (int x = x0; x < width; x += 2) {
        const int x1 = x + 1 < width ? x + 1 : x;  // an odd width repeats the last column
        const BYTE* p[4] = {a + 3 * x, a + 3 * x1, b + 3 * x, b + 3 * x1};
        ya[x] = static_cast<BYTE>(LumaOf(p[0][0], p[0][1], p[0][2]));
        if (x1 != x)
            ya[x1] = static_cast<BYTE>(LumaOf(p[1][0], p[1][1], p[1][2]));
        if (secondRow) {
            yb[x] = static_cast<BYTE>(LumaOf(p[2][0], p[2][1], p[2][2]));
            if (x1 != x)
                yb[x1] = static_cast<BYTE>(LumaOf(p[3][0], p[3][1], p[3][2]));
        }
        // The + 2 rounds the mean to nearest. A repeated column or row counts twice, so the
        // divisor stays 4 at the edges.
        const int sb = (p[0][0] + p[1][0] + p[2][0] + p[3][0] + 2) >> 2;
        const int sg = (p[0][1] + p[1][1] + p[2][1] + p[3][1] + 2) >> 2;
        const int sr = (p[0][2] + p[1][2] + p[2][2] + p[3][2] + 2) >> 2;
        uv[x] = static_cast<BYTE>(BlueDiffOf(sb, sg, sr));
        uv[x + 1] = static_cast<BYTE>(RedDiffOf(sb, sg, sr));
    }
}

#ifdef KVCAM_NV12_SSE2
// Four pixels' B, G, R (and the next byte) as 32-bit lanes, from one 16-byte load shifted by
// 3, 6 and 9 bytes; reads 16 bytes.
inline __m128i LoadFour(const BYTE* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The dwords starting at bytes 0, 3, 6 and 9 end up side by side, each with B in its low byte,
    // then G, then R.
    const __m128i first = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
    const __m128i second = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
    return _mm_unpacklo_epi64(first, second);
}

// Eight pixels' channels as 16-bit lanes; reads 12 + 16 bytes.
inline void LoadEight(const BYTE* p, __m128i* b, __m128i* g, __m128i* r)
{
    const __m128i lo = LoadFour(p);
    const __m128i hi = LoadFour(p + 12);
    // Clears the neighbouring bytes; what is left is at most 255, so the signed packs below cannot
    // saturate.
    const __m128i mask = _mm_set1_epi32(0xFF);
    *b = _mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    *g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask),
                         _mm_and_si128(_mm_srli_epi32(hi, 8), mask));
    *r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask),
                         _mm_and_si128(_mm_srli_epi32(hi, 16), mask));
}

inline __m128i LumaEight(__m128i b, __m128i g, __m128i r)
{
    __m128i y = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                              _mm_mullo_epi16(g, _mm_set1_epi16(129)));
    y = _mm_add_epi16(y, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
    // The sum can reach 56228, which is negative as a signed lane, so the shift has to be the
    // logical one.
    y = _mm_srli_epi16(_mm_add_epi16(y, _mm_set1_epi16(128)), 8);
    return _mm_add_epi16(y, _mm_set1_epi16(16));
}

// Sums of adjacent lanes of two registers of eight: eight sums, in order.
inline __m128i PairSums(__m128i first, __m128i second)
{
    const __m128i ones = _mm_set1_epi16(1);
    // Multiplying by one makes madd a pairwise add into 32 bits. The inputs are two-row sums of at
    // most 510, so the results stay within 1020 and the pack keeps them exact.
    return _mm_packs_epi32(_mm_madd_epi16(first, ones), _mm_madd_epi16(second, ones));
}

// 16 pixels of a row pair: 16 Y bytes of each row and 8 U, V pairs.
void VectorSixteen(const BYTE* a, const BYTE* b, BYTE* ya, BYTE* yb, BYTE* uv, bool secondRow)
{
    __m128i ab0, ag0, ar0, ab1, ag1, ar1, bb0, bg0, br0, bb1, bg1, br1;
    LoadEight(a, &ab0, &ag0, &ar0);
    LoadEight(a + 24, &ab1, &ag1, &ar1);
    LoadEight(b, &bb0, &bg0, &br0);
    LoadEight(b + 24, &bb1, &bg1, &br1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya),
                     _mm_packus_epi16(LumaEight(ab0, ag0, ar0), LumaEight(ab1, ag1, ar1)));
    if (secondRow)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yb),
                         _mm_packus_epi16(LumaEight(bb0, bg0, br0), LumaEight(bb1, bg1, br1)));
    const __m128i two = _mm_set1_epi16(2);
    const __m128i sb = _mm_srli_epi16(
        _mm_add_epi16(PairSums(_mm_add_epi16(ab0, bb0), _mm_add_epi16(ab1, bb1)), two), 2);
    const __m128i sg = _mm_srli_epi16(
        _mm_add_epi16(PairSums(_mm_add_epi16(ag0, bg0), _mm_add_epi16(ag1, bg1)), two), 2);
    const __m128i sr = _mm_srli_epi16(
        _mm_add_epi16(PairSums(_mm_add_epi16(ar0, br0), _mm_add_epi16(ar1, br1)), two), 2);
    // 32896 does not fit a short, but the cast keeps its bit pattern, which is all the modular add
    // needs. The differences below may wrap; the bias brings them back to 4336 to 61456 before the
    // logical shift.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(128 + 32768));
    __m128i u = _mm_sub_epi16(_mm_mullo_epi16(sb, _mm_set1_epi16(112)),
                              _mm_mullo_epi16(sg, _mm_set1_epi16(74)));
    u = _mm_sub_epi16(u, _mm_mullo_epi16(sr, _mm_set1_epi16(38)));
    u = _mm_srli_epi16(_mm_add_epi16(u, bias), 8);
    __m128i v = _mm_sub_epi16(_mm_mullo_epi16(sr, _mm_set1_epi16(112)),
                              _mm_mullo_epi16(sg, _mm_set1_epi16(94)));
    v = _mm_sub_epi16(v, _mm_mullo_epi16(sb, _mm_set1_epi16(18)));
    v = _mm_srli_epi16(_mm_add_epi16(v, bias), 8);
    const __m128i uBytes = _mm_packus_epi16(u, u);
    const __m128i vBytes = _mm_packus_epi16(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_unpacklo_epi8(uBytes, vBytes));
}
#endif

void Convert(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height, BYTE* out,
             bool vector)
{
    if (!in || !out || width <= 0 || height <= 0)
        return;
    BYTE* const yPlane = out;
    BYTE* const uvPlane = out + static_cast<size_t>(width) * height;
    // Rounded up to whole pairs: a width of 5 needs 6 chroma bytes in a row.
    const size_t uvStride = static_cast<size_t>((width + 1) / 2) * 2;
    for (int y = 0; y < height; y += 2) {
        const bool secondRow = y + 1 < height;
        const BYTE* a = RowOf(in, inStride, bottomUp, height, y);
        const BYTE* b = secondRow ? RowOf(in, inStride, bottomUp, height, y + 1) : a;
        BYTE* ya = yPlane + static_cast<size_t>(y) * width;
        BYTE* yb = secondRow ? ya + width : ya;
        BYTE* uv = uvPlane + static_cast<size_t>(y / 2) * uvStride;
        int x = 0;
#ifdef KVCAM_NV12_SSE2
        // The loads read four bytes past their 16 pixels: keep two pixels after them in the row.
        if (vector)
            for (; x + 18 <= width; x += 16)
                VectorSixteen(a + 3 * x, b + 3 * x, ya + x, yb + x, uv + x, secondRow);
#else
        (void)vector;
#endif
        // At width 640 the vector loop ends with the block at 608, as 624 + 18 passes 640, and
        // this call does the last 16 pixels. x is a multiple of 16 here, hence even.
        PlainSpan(a, b, ya, yb, uv, x, width, secondRow);
    }
}

}  // namespace

size_t Nv12Bytes(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // 640 x 480 gives 307200 + 640 * 240 = 460800 bytes; 5 x 3 gives 15 + 6 * 2 = 27.
    return static_cast<size_t>(width) * height +
           static_cast<size_t>((width + 1) / 2) * 2 * ((height + 1) / 2);
}

void Nv12FromBgr24(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                   BYTE* out)
{
    Convert(in, inStride, bottomUp, width, height, out, true);
}

void Nv12FromGray8(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                   BYTE* out)
{
    if (!in || !out || width <= 0 || height <= 0)
        return;
    for (int y = 0; y < height; ++y) {
        const BYTE* row = RowOf(in, inStride, bottomUp, height, y);
        BYTE* luma = out + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            luma[x] = static_cast<BYTE>(LumaOf(row[x], row[x], row[x]));
    }
    // 128 is what both difference formulas give for equal channels, so gray input yields the same
    // bytes as its BGR24 equivalent.
    const size_t chroma = Nv12Bytes(width, height) - static_cast<size_t>(width) * height;
    memset(out + static_cast<size_t>(width) * height, 128, chroma);
}

void Nv12FromBgr24Plain(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width, int height,
                        BYTE* out)
{
    Convert(in, inStride, bottomUp, width, height, out, false);
}

}  // namespace kvcam
