// The pixel formats of the pin's media types, one row each: what the media type says (subtype,
// compression, bit count, palette), how its rows lie in a sample, whether it is gray, which SDK
// output format the camera delivers its pixels in, and how a row is written from each of the two
// SDK formats. The media-type builder, the sample layouts, the conversions, the capability lists
// and the page read this table; nothing else switches on a format or on a bit count.
//
// A new format is one row in kPixelFormats (PixelFormats.cpp), its enumerator below, and the two
// row writers that make its pixels from the camera's.
#pragma once

#include <windows.h>

#include "filter/kvcam_dshow.h"
#include "sdk/CameraSdk.h"

#include <stddef.h>
#include <stdint.h>

namespace kvcam {

enum class FrameFormat : int {
    Rgb24,        // MEDIASUBTYPE_RGB24, DIB rows
    GrayPalette,  // MEDIASUBTYPE_RGB8 with the gray palette, DIB rows
    Y800,         // KVCAM_MEDIASUBTYPE_Y800, packed rows top-down
    Rgb32,        // MEDIASUBTYPE_RGB32, X8R8G8B8 DIB rows, the unused byte 0xFF
    Nv12,         // MEDIASUBTYPE_NV12, a Y plane and a plane of U, V pairs, top-down
};

// How the rows of a sample of the format lie.
enum class RowRule {
    Dib,            // padded to 4 bytes; bottom-up for a positive biHeight, top-down for a negative
    PackedTopDown,  // exactly width x bytes per pixel, top-down whatever the sign (YUV FOURCCs)
    Planes420,      // a Y plane of width x height bytes, then U, V pairs at half size each way,
                    // top-down whatever the sign; even sizes only
};

// Writes one row of width pixels of the format from a row of the camera's pixels.
using RowWriter = void (*)(const BYTE* in, BYTE* out, int width);
// Writes a whole frame of a planar format from the camera's rows (inStride apart, the image's
// bottom row first when bottomUp).
using FrameWriter = void (*)(const BYTE* in, ptrdiff_t inStride, bool bottomUp, int width,
                             int height, BYTE* out);

struct PixelFormat {
    FrameFormat format;
    const char* name;
    const GUID* subtype;
    DWORD compression;       // biCompression
    WORD bitCount;           // biBitCount
    bool grayPalette;        // the format block carries the 256-level gray palette
    RowRule rows;
    bool gray;               // 8-bit gray pixels (OutputFormat Gray8), else colour (Rgb24)
    UINT ispFormat;          // the SDK output format whose pixels are nearest this one
    bool allFormatsMode;     // listed in the capabilities of CapabilitiesAllFormats
    RowWriter fromMono8;     // a row from IspFormatMono8 pixels (row formats)
    RowWriter fromBgr24;     // a row from IspFormatBgr24 pixels (row formats)
    FrameWriter frameFromMono8;  // a frame from IspFormatMono8 pixels (planar formats)
    FrameWriter frameFromBgr24;  // a frame from IspFormatBgr24 pixels (planar formats)
};

// Every format, in the order the all-formats capabilities list them for a colour camera; a
// monochrome camera lists the gray ones first.
const PixelFormat* PixelFormats(size_t* count);
const PixelFormat& PixelFormatOf(FrameFormat format);
// The row of a subtype; null for a subtype the pin does not deliver.
const PixelFormat* PixelFormatOfSubtype(const GUID& subtype);

inline bool IsGray(FrameFormat format)
{
    return PixelFormatOf(format).gray;
}
inline const GUID& SubtypeOf(FrameFormat format)
{
    return *PixelFormatOf(format).subtype;
}
// The format of a subtype the pin accepts; false for any other subtype.
bool FormatOfSubtype(const GUID& subtype, FrameFormat* format);

// The SDK formats the camera is switched between, and the first format whose pixels are
// exactly an SDK format's (the pixels of a frame as the SDK converted it).
UINT IspFormatOf(bool mono);
bool IsSdkPixels(FrameFormat format);
// False for an SDK format no row's pixels are (set on the SDK's side by another caller).
bool FormatOfIsp(UINT ispFormat, FrameFormat* format);
// Whether a format is offered at a size (a planar 4:2:0 one at even sizes only).
inline bool FormatFitsSize(FrameFormat format, int width, int height)
{
    return PixelFormatOf(format).rows != RowRule::Planes420 || (width % 2 == 0 && height % 2 == 0);
}
// Bytes per pixel of a format's rows.
inline int BytesPerPixel(FrameFormat format)
{
    return PixelFormatOf(format).bitCount / 8;
}

// Bytes of one DIB row: padded to 4 bytes.
inline int64_t DibStride(int64_t width, int64_t bitCount)
{
    return ((width * bitCount + 31) / 32) * 4;
}

// The largest bit count of any row of the table.
constexpr int kWidestPixelBits = 32;

// A size that can be a frame: positive width, non-zero height, and an image that fits a LONG
// in the widest format, so no buffer size or sample size can overflow.
inline bool IsFrameSize(int64_t width, int64_t height)
{
    if (width <= 0 || height == 0 || height < -INT32_MAX || width > INT32_MAX ||
        height > INT32_MAX)
        return false;
    const int64_t h = height < 0 ? -height : height;
    // Divided, not multiplied: stride times rows can pass the range of 64 bits.
    return DibStride(width, kWidestPixelBits) <= INT32_MAX / h;
}

// How the rows of a sample buffer are laid out, and the pixels in them.
struct FrameLayout {
    int width;
    int height;     // positive
    int bitCount;   // bits per pixel of format
    int64_t stride; // bytes from one stored row to the next
    bool bottomUp;  // first stored row is the picture's bottom row
    FrameFormat format;
};

// Bytes a frame of this layout occupies (a planar 4:2:0 one: its Y plane and half as much).
inline int64_t LayoutBytes(const FrameLayout& layout)
{
    const int64_t plane = layout.stride * layout.height;
    if (PixelFormatOf(layout.format).rows == RowRule::Planes420)
        return plane + 2 * ((layout.width + 1) / 2) * int64_t{(layout.height + 1) / 2};
    return plane;
}

// The layout a type of this format describes, by the format's row rule: DIB rows bottom-up for
// a positive height, or packed rows top-down whatever the sign.
inline FrameLayout FormatLayout(FrameFormat format, const BITMAPINFOHEADER& bmi)
{
    const PixelFormat& row = PixelFormatOf(format);
    FrameLayout layout;
    layout.width = bmi.biWidth;
    layout.height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    layout.bitCount = row.bitCount;
    layout.format = format;
    if (row.rows == RowRule::Planes420) {
        layout.stride = bmi.biWidth;  // the Y plane's rows
        layout.bottomUp = false;
    } else if (row.rows == RowRule::PackedTopDown) {
        layout.stride = int64_t{bmi.biWidth} * (row.bitCount / 8);
        layout.bottomUp = false;
    } else {
        layout.stride = DibStride(bmi.biWidth, row.bitCount);
        layout.bottomUp = bmi.biHeight > 0;
    }
    return layout;
}

// The SDK's own rows of a frame: packed, bottom-up, in the pixels of the SDK format.
inline FrameLayout PackedLayout(int width, int height, FrameFormat format)
{
    const int bitCount = PixelFormatOf(format).bitCount;
    return {width, height, bitCount, (static_cast<int64_t>(width) * bitCount) >> 3, true, format};
}

// The format a gray or colour choice of the default capabilities mode stands for.
inline FrameFormat DefaultFormat(bool mono)
{
    return mono ? FrameFormat::GrayPalette : FrameFormat::Rgb24;
}

}  // namespace kvcam
