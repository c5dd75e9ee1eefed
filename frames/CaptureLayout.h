// What the pin's files share: the DIB size rule, the layout of a sample buffer, and the frame
// grab that fills a buffer in that layout.
#pragma once

#include <windows.h>

#include "camera/CameraDevice.h"
#include "camera/PixelFormats.h"
#include "sdk/CameraSdk.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

namespace kvcam {

// The most bits per pixel the SDK may write, whatever format it is switched to.
constexpr int kWidestBitCount = static_cast<int>(KVSDK_FORMAT_BITS(IspFormatBgr24));

// Bytes the SDK writes for a frame of this size in the widest format (rows packed).
inline int64_t WidestFrameBytes(int64_t width, int64_t height)
{
    return (static_cast<int64_t>(kWidestBitCount) * height * width) >> 3;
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

// What one grab gave: the frame (in the layout asked for, or the one change gave); no frame
// this time (the wait timed out, the frame had no picture, or its format switched while it was
// converted: the next one is waited for); a frame of another size or format than the layout
// for which no type was accepted; or an error (the SDK failed, the buffer is too small, no
// memory for re-laid rows). GrabHResult maps it for FillBuffer.
// Lost: the camera is away (no frame; the stream waits for it to come back).
enum class GrabResult { Frame, NoFrame, ShapeChanged, Error, Lost };

inline HRESULT GrabHResult(GrabResult result)
{
    switch (result) {
    case GrabResult::Frame:
        return S_OK;
    case GrabResult::NoFrame:
    case GrabResult::Lost:
        return S_FALSE;
    default:
        return E_FAIL;
    }
}

// Asked on a streaming thread when a frame's size or format is not the layout's: Frame with the
// layout for the frame when it may be delivered in a type of its own (downstream accepts that
// type and it fits the sample), NoFrame when the frame is to be skipped (one made before a
// change the stream asked for), ShapeChanged when the stream cannot take it.
class FrameShapeChange {
public:
    virtual GrabResult AcceptShape(int width, int height, FrameFormat pixels, long sampleSize,
                                   FrameLayout* layout) = 0;

protected:
    ~FrameShapeChange() = default;
};

// Waits up to waitMs for one frame and converts it into destination. With a layout (the
// connection type's) that the frame's size and format match but whose rows differ from the
// SDK's (packed, bottom-up), the SDK converts into the scratch room and the rows are copied into
// place; otherwise the SDK converts straight into destination. A frame whose format alone
// differs from the layout's (switched on the SDK's side) is converted into the layout. A frame
// of another size is handed to change (when given), which may give the layout for it;
// otherwise ShapeChanged. Without a layout the frame is converted packed. The conversion runs
// under the device's ConversionHold, and a frame whose SDK format another caller switched
// while it was converted is not delivered (NoFrame): its bytes are in no known format.
GrabResult GrabFrameInto(CCameraDevice& camera, BYTE* destination, long size, FrameLayout* layout,
                         FrameScratch* scratch, FrameShapeChange* change = nullptr,
                         DWORD waitMs = kFrameWaitMs);

}  // namespace kvcam
