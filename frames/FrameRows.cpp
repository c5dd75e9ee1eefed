/*
 * Re-lays a picture's rows from tightly packed, bottom-up order into a layout whose rows may be
 * padded or run top-down. With two buffers, CopyRowsIntoLayout places each row through
 * CopyRowBytes; within one buffer, RelayRowsInPlace either shifts rows apart or swaps them end for
 * end. CopyBytesPastCache stands apart: it copies one block unchanged and knows nothing of rows.
 * No state is kept between calls, and the caller vouches for buffer sizes and for a stride no
 * smaller than the packed one.
 */
#include "frames/FrameRows.h"

#include <emmintrin.h>
#include <stddef.h>
#include <string.h>

namespace kvcam {

void CopyRowBytes(BYTE* to, const BYTE* from, size_t bytes)
{
    // Three steps of falling size: 214 bytes go as three blocks of 64 (192), one of 16 (208) and a
    // memcpy of 6. The two ranges must not overlap.
    size_t done = 0;
    for (; done + 64 <= bytes; done += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done + 48), d);
    }
    for (; done + 16 <= bytes; done += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done)));
    if (done < bytes)
        memcpy(to + done, from + done, bytes - done);
}

void CopyBytesPastCache(BYTE* to, const BYTE* from, size_t bytes)
{
    // The streaming store needs a 16-byte aligned target.
    size_t done = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    // A target address ending in 5 needs 11 bytes to reach the boundary; a copy of only 4 ends
    // here, and both later steps find nothing left.
    if (done > bytes)
        done = bytes;
    if (done)
        memcpy(to, from, done);
    // Only the target is aligned by now; the source may sit at any offset, so its loads stay
    // unaligned.
    for (; done + 64 <= bytes; done += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 48), d);
    }
    if (done < bytes)
        memcpy(to + done, from + done, bytes - done);
    _mm_sfence();
}

namespace {

// One row to a higher address that may overlap it: 64-byte blocks from the end, each loaded
// whole before it is stored, so no byte is overwritten before it is read.
void MoveRowUp(BYTE* to, const BYTE* from, size_t bytes)
{
    size_t left = bytes;
    while (left >= 64) {
        left -= 64;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + left));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + left + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + left + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + left + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + left), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + left + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + left + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + left + 48), d);
    }
    // The rest is the start of the row: 200 bytes leave the first 8. The blocks above were stored
    // beyond it, so its source is intact, but source and target may overlap, which memcpy does not
    // allow.
    if (left)
        memmove(to, from, left);
}

// Two rows of equal length exchanged.
void SwapRows(BYTE* a, BYTE* b, size_t bytes)
{
    size_t done = 0;
    for (; done + 16 <= bytes; done += 16) {
        // Both sides are loaded before either is stored, so no spare row is needed.
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + done));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + done), y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + done), x);
    }
    for (; done < bytes; ++done) {
        const BYTE t = a[done];
        a[done] = b[done];
        b[done] = t;
    }
}

}  // namespace

void RelayRowsInPlace(BYTE* buffer, int64_t packedStride, int rows, const FrameLayout& layout)
{
    const size_t rowBytes = static_cast<size_t>(packedStride);
    // The flip spaces rows by packedStride and does not look at layout.stride, so a top-down
    // layout must have unpadded rows here.
    if (!layout.bottomUp) {
        // With an odd count the middle row stays: of 5 rows, 0 swaps with 4 and 1 with 3.
        for (int r = 0; r < rows / 2; ++r)
            SwapRows(buffer + static_cast<ptrdiff_t>(r) * packedStride,
                     buffer + static_cast<ptrdiff_t>(rows - 1 - r) * packedStride, rowBytes);
        return;
    }
    // Row r moves from r * packedStride to r * stride: the last one first, since every row
    // goes up and the rows below it are still to be read.
    const size_t padding = static_cast<size_t>(layout.stride - packedStride);
    // With 9 packed bytes and a stride of 12, row 2 moves from 18 to 24, then row 1 from 9 to 12.
    // The other way round, row 1 would land on 12 to 20 and destroy the start of row 2 at 18.
    for (int r = rows - 1; r >= 0; --r) {
        BYTE* row = buffer + static_cast<ptrdiff_t>(r) * layout.stride;
        if (padding)
            MoveRowUp(row, buffer + static_cast<ptrdiff_t>(r) * packedStride, rowBytes);
        // The gap may still hold old pixels of the next row, which has already moved, so clearing
        // it loses nothing.
        if (padding)
            memset(row + rowBytes, 0, padding);
    }
}

void CopyRowsIntoLayout(const BYTE* packed, int64_t packedStride, int rows,
                        const FrameLayout& layout, BYTE* destination)
{
    const size_t rowBytes = static_cast<size_t>(packedStride);
    const size_t padding = static_cast<size_t>(layout.stride - packedStride);
    for (int r = 0; r < rows; ++r) {
        // Packed row 0 is the bottom of the picture: in a top-down layout of 4 rows it goes to row
        // 3.
        const int target = layout.bottomUp ? r : rows - 1 - r;
        BYTE* row = destination + static_cast<ptrdiff_t>(target) * layout.stride;
        CopyRowBytes(row, packed + static_cast<ptrdiff_t>(r) * packedStride, rowBytes);
        if (padding)
            memset(row + rowBytes, 0, padding);
    }
}

}  // namespace kvcam
