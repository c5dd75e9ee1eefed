// What the pin's files share: the DIB size rule, the layout of a sample buffer, and the frame
// grab that fills a buffer in that layout.
#pragma once

#include <windows.h>

#include "camera/CameraDevice.h"
#include "pin/CaptureFormats.h"
#include "sdk/CameraSdk.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

namespace kvcam {

// Bytes of one DIB row: padded to 4 bytes.
inline int64_t DibStride(int64_t width, int64_t bitCount)
{
    return ((width * bitCount + 31) / 32) * 4;
}

// A size that can be a frame: positive width, non-zero height, and an image that fits a LONG
// in the widest output format (32 bits), so no buffer size or sample size can overflow.
inline bool IsFrameSize(int64_t width, int64_t height)
{
    if (width <= 0 || height == 0 || height < -INT32_MAX || width > INT32_MAX ||
        height > INT32_MAX)
        return false;
    const int64_t h = height < 0 ? -height : height;
    // Divided, not multiplied: stride times rows can pass the range of 64 bits.
    return DibStride(width, 32) <= INT32_MAX / h;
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

// The most bits per pixel the SDK may write, whatever format it is switched to.
constexpr int kWidestBitCount = static_cast<int>(KVSDK_FORMAT_BITS(IspFormatBgr24));

// Bytes the SDK writes for a frame of this size in the widest format (rows packed).
inline int64_t WidestFrameBytes(int64_t width, int64_t height)
{
    return (static_cast<int64_t>(kWidestBitCount) * height * width) >> 3;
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

// True when the SDK's packed, bottom-up rows can be re-laid inside the buffer it converted
// into: bottom-up rows that only gain padding, or top-down rows of the SDK's own length (a flip).
inline bool CanRelayInPlace(int64_t packedStride, const FrameLayout& layout)
{
    return layout.bottomUp ? layout.stride >= packedStride : layout.stride == packedStride;
}

// The buffer size to ask of the allocator for a layout. Where the SDK's rows are the layout's
// rows or can be re-laid inside the sample (CanRelayInPlace), room for the frame in the widest
// format: the SDK then converts straight into a gray sample too, safe from a format switch
// while it converts, with no copy through scratch room.
inline int64_t SampleRoom(const FrameLayout& layout)
{
    const int64_t image = LayoutBytes(layout);
    const bool inSample =
        CanRelayInPlace(int64_t{layout.width} * layout.bitCount / 8, layout);
    const int64_t widest = WidestFrameBytes(layout.width, layout.height);
    return inSample && widest > image ? widest : image;
}

// Room for a frame that has to be re-laid out; kept from frame to frame.
struct FrameScratch {
    std::unique_ptr<BYTE[]> data;
    size_t size = 0;

    // At least bytes of room; false when out of memory (the old room stays).
    bool Reserve(size_t bytes)
    {
        if (bytes <= size)
            return true;
        std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[bytes]);
        if (!grown)
            return false;
        data = std::move(grown);
        size = bytes;
        return true;
    }
    void Free()
    {
        data.reset();
        size = 0;
    }
};

// The longest wait for one frame, in milliseconds; a stop is honoured within about this.
constexpr UINT kFrameWaitMs = 1000;

// Status of a grab whose re-layout room could not be allocated.
constexpr int kGrabOutOfMemory = -1;
// Status of a grab whose frame has another size or format than the layout, where no type for
// it was accepted: the frame is not delivered.
constexpr int kGrabShapeChanged = -40;

// Asked on the streaming thread when a frame's size or format is not the layout's: true with
// the layout for the frame when it may be delivered in a type of its own (downstream accepts
// that type and it fits the sample).
class FrameShapeChange {
public:
    virtual bool AcceptShape(int width, int height, FrameFormat pixels, long sampleSize,
                             FrameLayout* layout) = 0;

protected:
    ~FrameShapeChange() = default;
};

// Waits for one frame and converts it into destination. With a layout (the connection type's)
// that the frame's size and format match but whose rows differ from the SDK's (packed,
// bottom-up), the SDK converts into the scratch room and the rows are copied into place;
// otherwise the SDK converts straight into destination. A frame whose format alone differs from
// the layout's (switched on the SDK's side) is converted into the layout. A frame of another
// size is handed to change (when given), which may give the layout for it; otherwise the grab
// answers kGrabShapeChanged. Without a layout the frame is converted packed. Returns the SDK status, -11
// when the destination is too small for the frame.
int GrabFrameInto(CCameraDevice& camera, BYTE* destination, long size, FrameLayout* layout,
                  FrameScratch* scratch, FrameShapeChange* change = nullptr);

}  // namespace kvcam
