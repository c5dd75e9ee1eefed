// Grabbing one frame into a sample buffer, on a pin's worker thread. The SDK is called without a
// lock around it (property changes and pages use the same handle concurrently), except that the
// conversion runs under the device's ConversionHold.
#include "camera/CameraDevice.h"

#include "frames/CaptureLayout.h"
#include "frames/FrameConvert.h"
#include "frames/FrameRows.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/Trace.h"

#include <string.h>

#include <optional>

namespace kvcam {

namespace {

// What the last bytes of room for the widest frame hold before a conversion: unlikely as pixels.
const BYTE kWrittenMark[16] = {0x4B, 0x76, 0xA5, 0x5A, 0x13, 0xC4, 0x7E, 0x81,
                               0x2D, 0xF0, 0x69, 0x96, 0x37, 0xB8, 0x0C, 0xE1};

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

namespace {

// The SDK's output format now; false for one no row of the pixel-format table has.
bool SdkPixels(int h, UINT* isp, FrameFormat* pixels)
{
    *isp = IspFormatBgr24;
    g_cameraSdk.CameraGetIspOutFormat(h, isp);
    return FormatOfIsp(*isp, pixels);
}

GrabResult FromStatus(int status)
{
    return status == SdkStatusOk ? GrabResult::Frame
           : status == SdkStatusTimeout ? GrabResult::NoFrame
                                        : GrabResult::Error;
}

// A failure of a camera that went away is no failure of the stream: it waits for the camera.
GrabResult Outcome(CCameraDevice& camera, int h, int status)
{
    const GrabResult result = FromStatus(status);
    return result == GrabResult::Error && camera.CheckLoss(h) ? GrabResult::Lost : result;
}

}  // namespace

GrabResult GrabFrameInto(CCameraDevice& camera, BYTE* destination, long size,
                         FrameLayout* layout, FrameScratch* scratch, FrameShapeChange* change,
                         DWORD waitMs)
{
    const int h = camera.Handle();
    FrameHead head;
    memset(&head, 0, sizeof head);
    int mode = 0;
    g_cameraSdk.CameraGetTriggerMode(h, &mode);
    if (mode == kTriggerSoftware)
        g_cameraSdk.CameraSoftTriggerEx(h, 1);

    RawFrame raw(h);
    int status = g_cameraSdk.CameraGetImageBufferPriority(h, &head, raw.Address(), waitMs,
                                                          mode == kTriggerExternal ? 0 : 1);
    if (status != SdkStatusOk) {
        Trace("frame wait on handle %d failed: status %d", h, status);
        *raw.Address() = nullptr;  // nothing is held after a failed wait
        // Waits that time out for long in continuous mode (in trigger mode waiting is normal)
        // may be a camera that went away quietly.
        if (status == SdkStatusTimeout && mode == 0 && camera.Stalled() && camera.CheckLoss(h))
            return GrabResult::Lost;
        return Outcome(camera, h, status);
    }
    camera.NoteFrame();

    std::optional<CCameraDevice::ConversionHold> hold;
    UINT isp = IspFormatBgr24;
    FrameFormat pixels = FrameFormat::Rgb24;
    int bitCount = 0;
    int64_t packedStride = 0;
    int64_t needed = 0;
    int64_t widest = 0;
    bool matches = false;
    bool formatOnly = false;
    bool relayout = false;
    int width = head.frameWidth;
    int height = head.frameHeight;
    if (head.zoomWidth > 0 && head.zoomHeight > 0) {
        width = head.zoomWidth;
        height = head.zoomHeight;
    }

    // A frame without a picture is skipped like a wait that timed out: its sample would still
    // hold an older frame.
    if (width <= 0 || height <= 0)
        return GrabResult::NoFrame;

    for (int attempt = 0;; ++attempt) {
        const bool known = SdkPixels(h, &isp, &pixels);
        bitCount = static_cast<int>(KVSDK_FORMAT_BITS(isp));

        // In 64 bits: a 32-bit product wraps for large frames and would let a small buffer pass.
        packedStride = (static_cast<int64_t>(width) * bitCount) >> 3;
        needed = (static_cast<int64_t>(bitCount) * height * width) >> 3;
        // The SDK only ever writes into room for the frame in the widest format: another caller
        // may switch the format however the hold below is kept, and a sample smaller than that
        // (a gray one) gets the frame through the scratch room.
        widest = WidestFrameBytes(width, height);

        // The SDK's rows fit the connection type as they are for every width whose rows fill whole
        // 4-byte units, in a bottom-up type; then it converts straight into the sample.
        const auto same = [&](const FrameLayout& l) {
            return known && width == l.width && height == l.height && bitCount == l.bitCount &&
                   IsGray(pixels) == IsGray(l.format);
        };
        matches = layout && same(*layout);
        // The format alone switched since the caller looked (on the SDK's side, or by the device
        // for another stream of the slot): the frame is converted into the connection's own type.
        formatOnly = layout && !matches && known && width == layout->width &&
                                height == layout->height &&
                                CanConvert(PackedLayout(width, height, pixels), *layout);
        // A frame of another size (changed on the SDK's side) is never delivered in the
        // connection's type: in a type of its own that downstream accepts, or not at all.
        if (layout && !matches && !formatOnly) {
            if (!known || !change)
                return GrabResult::ShapeChanged;
            const GrabResult accepted = change->AcceptShape(width, height, pixels, size, layout);
            if (accepted != GrabResult::Frame)
                return accepted;
            matches = same(*layout);
            if (!matches)
                return GrabResult::ShapeChanged;
        }
        relayout = matches && (layout->stride != packedStride || !layout->bottomUp);

        // The SDK converts in the format current when CameraImageProcess runs. The device switches
        // it only outside the hold: a switch between the look above and the hold is looked at once
        // more. Another caller may switch it at any time, and a frame whose format is not the one
        // read before and after its conversion is in no format we know.
        hold.emplace(camera);
        UINT before = IspFormatBgr24;
        FrameFormat ignored = FrameFormat::Rgb24;
        SdkPixels(h, &before, &ignored);
        if (before != isp) {
            hold.reset();
            if (attempt == 0)
                continue;
            return GrabResult::NoFrame;
        }
        break;
    }

    // Which format the SDK really wrote is told by how far it wrote: room for the widest format
    // ends in a mark that a frame in it overwrites and a narrower one leaves. That holds however
    // often another caller switched the format meanwhile, where reading the format before and
    // after the conversion does not.
    const bool widestPixels = bitCount == kWidestBitCount;
    const auto convertInto = [&](BYTE* target) {
        const int64_t markAt = widest - static_cast<int64_t>(sizeof kWrittenMark);
        // A frame too small to hold the mark past a narrower frame's end goes unmarked.
        const bool marked = markAt >= 0 && (widestPixels || markAt >= needed);
        BYTE* const mark = target + (marked ? markAt : 0);
        if (marked)
            memcpy(mark, kWrittenMark, sizeof kWrittenMark);
        int result = g_cameraSdk.CameraImageProcess(h, raw.Get(), target, &head);
        if (result == SdkStatusOk)
            result = g_cameraSdk.CameraImageOverlay(h, target, &head);
        if (result == SdkStatusOk) {
            UINT after = IspFormatBgr24;
            FrameFormat afterPixels = FrameFormat::Rgb24;
            SdkPixels(h, &after, &afterPixels);
            const bool wroteWidest = marked && memcmp(mark, kWrittenMark, sizeof kWrittenMark) != 0;
            if (after != isp || (marked && wroteWidest != widestPixels))
                result = SdkStatusTimeout;  // switched meanwhile: skipped
        }
        return result;
    };

    if (formatOnly) {
        if (size < LayoutBytes(*layout))
            return GrabResult::Error;
        if (!scratch || !scratch->Reserve(static_cast<size_t>(widest)))
            return GrabResult::Error;
        status = convertInto(scratch->data.get());
        if (status != SdkStatusOk)
            return Outcome(camera, h, status);
        return ConvertFrame(scratch->data.get(), PackedLayout(width, height, pixels), destination,
                            *layout)
                   ? GrabResult::Frame
                   : GrabResult::Error;
    }
    if (size < (relayout ? layout->stride * height : needed))
        return GrabResult::Error;
    if (!relayout && size >= widest)
        return Outcome(camera, h, convertInto(destination));
    // Rows that only gain padding, or a flip of rows of the SDK's own length: the SDK converts
    // into the sample and the rows are re-laid there, in the one buffer that is in the cache.
    if (relayout && size >= widest && CanRelayInPlace(packedStride, *layout)) {
        status = convertInto(destination);
        if (status == SdkStatusOk)
            RelayRowsInPlace(destination, packedStride, height, *layout);
        return Outcome(camera, h, status);
    }
    if (!scratch || !scratch->Reserve(static_cast<size_t>(widest)))
        return GrabResult::Error;
    status = convertInto(scratch->data.get());
    if (status != SdkStatusOk)
        return Outcome(camera, h, status);
    if (relayout)
        CopyRowsIntoLayout(scratch->data.get(), packedStride, height, *layout, destination);
    else
        memcpy(destination, scratch->data.get(), static_cast<size_t>(needed));
    return GrabResult::Frame;
}

}  // namespace kvcam
