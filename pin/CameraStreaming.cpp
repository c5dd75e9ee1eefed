// The camera's side of streaming: starting it at the selected resolution, and grabbing one
// frame into a sample buffer. Both run on the pin's worker thread, without a lock around the
// SDK (property changes and pages use the same handle concurrently).
#include "camera/CameraDevice.h"

#include "pin/CaptureLayout.h"
#include "pin/FrameConvert.h"
#include "pin/FrameRows.h"
#include "sdk/CameraSdkApi.h"

#include <string.h>

namespace kvcam {

namespace {

constexpr int kTriggerSoftware = 1;
constexpr int kTriggerExternal = 2;

// Returns the raw buffer to the SDK on every path.
class RawFrame {
public:
    explicit RawFrame(int hCamera) : m_hCamera(hCamera) {}
    ~RawFrame()
    {
        if (m_buffer)
            g_cameraSdk.CameraReleaseImageBuffer(m_hCamera, m_buffer);
    }
    RawFrame(const RawFrame&) = delete;
    RawFrame& operator=(const RawFrame&) = delete;

    BYTE** Address() { return &m_buffer; }
    BYTE* Get() const { return m_buffer; }

private:
    int m_hCamera;
    BYTE* m_buffer = nullptr;
};

}  // namespace

bool CCameraDevice::StartPlay()
{
    ResolutionRecord active = {};
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &active);
    {
        CriticalSectionLock lock(m_formatLock);
        const ResolutionRecord& selected = m_resolutionTable[m_currentResolution];
        const bool same = active.index == selected.index &&
                          GetOutputWidth(active) == GetCurrentWidth() &&
                          GetOutputHeight(active) == GetCurrentHeight();
        if (!same) {
            ResolutionRecord wanted = selected;  // the SDK takes a non-const record
            g_cameraSdk.CameraSetImageResolution(m_hCamera, &wanted);
        }
    }
    return g_cameraSdk.CameraPlay(m_hCamera) == SdkStatusOk;
}

int CCameraDevice::GrabFrame(BYTE* destination, long size)
{
    FrameScratch scratch;
    return GrabFrameInto(*this, destination, size, nullptr, &scratch);
}

int GrabFrameInto(CCameraDevice& camera, BYTE* destination, long size, FrameLayout* layout,
                  FrameScratch* scratch, FrameShapeChange* change)
{
    const int h = camera.m_hCamera;
    FrameHead head;
    memset(&head, 0, sizeof head);
    int mode = 0;
    g_cameraSdk.CameraGetTriggerMode(h, &mode);
    if (mode == kTriggerSoftware)
        g_cameraSdk.CameraSoftTriggerEx(h, 1);

    RawFrame raw(h);
    int status = g_cameraSdk.CameraGetImageBufferPriority(h, &head, raw.Address(), kFrameWaitMs,
                                                          mode == kTriggerExternal ? 0 : 1);
    if (status != SdkStatusOk) {
        *raw.Address() = nullptr;  // nothing is held after a failed wait
        return status;
    }

    UINT isp = IspFormatBgr24;
    g_cameraSdk.CameraGetIspOutFormat(h, &isp);
    FrameFormat pixels = FrameFormat::Rgb24;
    const bool known = FormatOfIsp(isp, &pixels);
    const int bitCount = static_cast<int>(KVSDK_FORMAT_BITS(isp));
    int width = head.frameWidth;
    int height = head.frameHeight;
    if (head.zoomWidth > 0 && head.zoomHeight > 0) {
        width = head.zoomWidth;
        height = head.zoomHeight;
    }

    // A frame without a picture is skipped like a wait that timed out: its sample would still
    // hold an older frame.
    if (width <= 0 || height <= 0)
        return SdkStatusTimeout;

    // In 64 bits: a 32-bit product wraps for large frames and would let a small buffer pass.
    const int64_t packedStride = (static_cast<int64_t>(width) * bitCount) >> 3;
    const int64_t needed = (static_cast<int64_t>(bitCount) * height * width) >> 3;
    // The SDK converts in the format current when CameraImageProcess runs, and another thread
    // (SetOutputFormat, the resolution page, the SDK's own window) may switch it after the read
    // above. So the SDK only ever writes into room for the frame in the widest format: a sample
    // smaller than that (a gray one) gets the frame through the scratch room.
    const int64_t widest = WidestFrameBytes(width, height);

    // The SDK's rows fit the connection type as they are for every width whose rows fill whole
    // 4-byte units, in a bottom-up type; then it converts straight into the sample.
    const auto same = [&](const FrameLayout& l) {
        return known && width == l.width && height == l.height && bitCount == l.bitCount &&
               IsGray(pixels) == IsGray(l.format);
    };
    bool matches = layout && same(*layout);
    // The format alone switched on the SDK's side since the caller looked (the camera's format
    // is shared by the slot's streams): the frame is converted into the connection's own type.
    const bool formatOnly = layout && !matches && known && width == layout->width &&
                            height == layout->height &&
                            CanConvert(PackedLayout(width, height, pixels), *layout);
    // A frame of another size (changed on the SDK's side) is never delivered in the
    // connection's type: in a type of its own that downstream accepts, or not at all.
    if (layout && !matches && !formatOnly) {
        if (!known || !change || !change->AcceptShape(width, height, pixels, size, layout))
            return kGrabShapeChanged;
        matches = same(*layout);
        if (!matches)
            return kGrabShapeChanged;
    }
    const bool relayout = matches && (layout->stride != packedStride || !layout->bottomUp);

    // The SDK converts, then draws its overlay, into one buffer.
    const auto convertInto = [&](BYTE* target) {
        int result = g_cameraSdk.CameraImageProcess(h, raw.Get(), target, &head);
        if (result == SdkStatusOk)
            result = g_cameraSdk.CameraImageOverlay(h, target, &head);
        return result;
    };

    if (formatOnly) {
        if (size < LayoutBytes(*layout))
            return SdkStatusBufferTooSmall;
        if (!scratch || !scratch->Reserve(static_cast<size_t>(widest)))
            return kGrabOutOfMemory;
        status = convertInto(scratch->data.get());
        if (status != SdkStatusOk)
            return status;
        return ConvertFrame(scratch->data.get(), PackedLayout(width, height, pixels), destination,
                            *layout)
                   ? SdkStatusOk
                   : SdkStatusBufferTooSmall;
    }
    if (size < (relayout ? layout->stride * height : needed))
        return SdkStatusBufferTooSmall;
    if (!relayout && size >= widest)
        return convertInto(destination);
    // Rows that only gain padding, or a flip of rows of the SDK's own length: the SDK converts
    // into the sample and the rows are re-laid there, in the one buffer that is in the cache.
    if (relayout && size >= widest && CanRelayInPlace(packedStride, *layout)) {
        status = convertInto(destination);
        if (status == SdkStatusOk)
            RelayRowsInPlace(destination, packedStride, height, *layout);
        return status;
    }
    if (!scratch || !scratch->Reserve(static_cast<size_t>(widest)))
        return kGrabOutOfMemory;
    status = convertInto(scratch->data.get());
    if (status != SdkStatusOk)
        return status;
    if (relayout)
        CopyRowsIntoLayout(scratch->data.get(), packedStride, height, *layout, destination);
    else
        memcpy(destination, scratch->data.get(), static_cast<size_t>(needed));
    return status;
}

}  // namespace kvcam
