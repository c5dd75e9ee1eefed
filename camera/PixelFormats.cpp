/*
 * Holds the constant table of pixel formats and the searches over it, by format, by subtype and by
 * SDK output format. The searches go from the top and stop at the first match, so the row order
 * decides ties and the fallback as well as the listing order. The small row writers fill the
 * table's conversion columns for packed formats; NV12 has whole-frame writers instead.
 */
#include "camera/PixelFormats.h"

#include "camera/Nv12Convert.h"
#include "camera/Rgb32Convert.h"

#include <string.h>
#include <uuids.h>

namespace kvcam {

namespace {

// ITU-R BT.601 weights in 1/256: 29 blue, 150 green, 77 red.
inline BYTE Luma(const BYTE* bgr)
{
    // The weights add up to 256, so equal channels come out unchanged and white stays 255: full
    // range, unlike the NV12 luma.
    return static_cast<BYTE>((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2]) >> 8);
}

void CopyGray(const BYTE* in, BYTE* out, int width)
{
    memcpy(out, in, static_cast<size_t>(width));
}

void GrayFromBgr(const BYTE* in, BYTE* out, int width)
{
    for (int x = 0; x < width; ++x, in += 3)
        out[x] = Luma(in);
}

void BgrFromGray(const BYTE* in, BYTE* out, int width)
{
    // The buffers must not overlap: writing pixel 0 would overwrite in[1] and in[2] before they
    // are read.
    for (int x = 0; x < width; ++x, out += 3)
        out[0] = out[1] = out[2] = in[x];
}

void CopyBgr(const BYTE* in, BYTE* out, int width)
{
    // Row padding is not written: 5 pixels fill 15 bytes of a 16-byte DIB row.
    memcpy(out, in, static_cast<size_t>(width) * 3);
}

const DWORD kFourccY800 = MAKEFOURCC('Y', '8', '0', '0');
const DWORD kFourccNv12 = MAKEFOURCC('N', 'V', '1', '2');

// Colour before gray: a consumer that takes the first of equally rated types (OBS rates NV12
// and Y800 alike) gets colour from a colour camera.
const PixelFormat kPixelFormats[] = {
    {FrameFormat::Rgb24, "RGB24", &MEDIASUBTYPE_RGB24, BI_RGB, 24, false, RowRule::Dib, false,
     IspFormatBgr24, true, BgrFromGray, CopyBgr, nullptr, nullptr},
    {FrameFormat::Nv12, "NV12", &MEDIASUBTYPE_NV12, kFourccNv12, 12, false, RowRule::Planes420,
     false, IspFormatBgr24, true, nullptr, nullptr, Nv12FromGray8, Nv12FromBgr24},
    {FrameFormat::Rgb32, "RGB32", &MEDIASUBTYPE_RGB32, BI_RGB, 32, false, RowRule::Dib, false,
     IspFormatBgr24, true, Rgb32FromGray8Row, Rgb32FromBgr24Row, nullptr, nullptr},
    {FrameFormat::GrayPalette, "RGB8", &MEDIASUBTYPE_RGB8, BI_RGB, 8, true, RowRule::Dib, true,
     IspFormatMono8, false, CopyGray, GrayFromBgr, nullptr, nullptr},
    {FrameFormat::Y800, "Y800", &KVCAM_MEDIASUBTYPE_Y800, kFourccY800, 8, false,
     RowRule::PackedTopDown, true, IspFormatMono8, true, CopyGray, GrayFromBgr, nullptr, nullptr},
};

}  // namespace

const PixelFormat* PixelFormats(size_t* count)
{
    *count = sizeof kPixelFormats / sizeof kPixelFormats[0];
    return kPixelFormats;
}

const PixelFormat& PixelFormatOf(FrameFormat format)
{
    for (const PixelFormat& row : kPixelFormats)
        if (row.format == format)
            return row;
    // Reached only by a value that is no enumerator, since each one has a row; the caller then
    // gets RGB24.
    return kPixelFormats[0];
}

const PixelFormat* PixelFormatOfSubtype(const GUID& subtype)
{
    for (const PixelFormat& row : kPixelFormats)
        if (IsEqualGUID(*row.subtype, subtype))
            return &row;
    return nullptr;
}

bool FormatOfSubtype(const GUID& subtype, FrameFormat* format)
{
    const PixelFormat* row = PixelFormatOfSubtype(subtype);
    // *format keeps its old value when the subtype is unknown.
    if (!row)
        return false;
    *format = row->format;
    return true;
}

UINT IspFormatOf(bool mono)
{
    return mono ? IspFormatMono8 : IspFormatBgr24;
}

bool IsSdkPixels(FrameFormat format)
{
    const PixelFormat& row = PixelFormatOf(format);
    // NV12 and RGB32 are made from IspFormatBgr24 but have other bit counts than its pixels, so
    // they fail this test.
    return row.bitCount == KVSDK_FORMAT_BITS(row.ispFormat);
}

bool FormatOfIsp(UINT ispFormat, FrameFormat* format)
{
    for (const PixelFormat& row : kPixelFormats) {
        // GrayPalette and Y800 share IspFormatMono8; GrayPalette stands first, so it is the
        // answer, in line with DefaultFormat.
        if (row.ispFormat == ispFormat && IsSdkPixels(row.format)) {
            *format = row.format;
            return true;
        }
    }
    return false;
}

}  // namespace kvcam
