#include "camera/Rgb32Convert.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KVCAM_RGB32_SSE2 1
#include <emmintrin.h>
#endif


namespace kvcam {

void Rgb32FromBgr24Row(const BYTE* in, BYTE* out, int width)
{
    int x = 0;
#ifdef KVCAM_RGB32_SSE2
    // Four pixels from one 16-byte load, shifted into 32-bit lanes, the fourth byte set. The
    // load reads four bytes past them: two pixels stay for the words below.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 6 <= width; x += 4, in += 12, out += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i first = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        const __m128i second = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_unpacklo_epi64(first, second), opaque));
    }
#endif
    // A pixel a 32-bit word: its three bytes and the next one read at once, the fourth set.
    // The last pixel has no next byte in the row: it goes byte by byte.
    for (; x + 1 < width; ++x, in += 3, out += 4) {
        uint32_t pixel;
        memcpy(&pixel, in, sizeof pixel);
        pixel |= 0xFF000000u;  // little-endian: the fourth byte
        memcpy(out, &pixel, sizeof pixel);
    }
    for (; x < width; ++x, in += 3, out += 4) {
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
