/*
 * Records each loss and return of the camera as a gap with start, end and missed frames, and words
 * them for the running output, the summary and the failure messages. Take opens a gap on a loss
 * event and closes the last one on a return, so at most the last gap is open, which is what Away
 * tests. Track has to run between events while the camera is there: a gap's missed frames are
 * counted from the value it last stored. The two free functions ask the SDK for the camera's
 * present size and explain why the old stream cannot go on.
 */
#include "tools/kvcap/CameraGaps.h"
#include "tools/kvcap/CaptureGraph.h"

#include "camera/ResolutionSize.h"
#include "sdk/CameraSdk.h"

#include <stdio.h>

namespace kvcap {

CameraGaps::CameraGaps(const Camera& camera, LONGLONG start) : m_camera(camera), m_start(start) {}

double CameraGaps::Since(LONGLONG now) const { return Seconds(now - m_start); }

long CameraGaps::Dropped() const
{
    // A filter without the interface, or one whose call fails, reads as no drops, so no error
    // reaches the gap bookkeeping.
    ComPtr<IAMDroppedFrames> dropped;
    long count = 0;
    if (FAILED(m_camera.filter.As(&dropped)) || FAILED(dropped->GetNumDropped(&count)))
        return 0;
    return count;
}

void CameraGaps::Track()
{
    // The stored count stands still during a gap, so Take can subtract it at the return: 12 before
    // the loss and 69 at the return make 57 missed.
    if (!Away())
        m_droppedBefore = Dropped();
}

bool CameraGaps::Take(long code, LONG_PTR param2, LONGLONG now, unsigned frames, std::string* line)
{
    if (code != EC_DEVICE_LOST)
        return false;
    char text[160];
    const double at = Since(now);
    if (param2 == 0) {
        if (Away())
            return true;  // told once per loss
        CameraGap gap;
        gap.lostAt = at;
        m_gaps.push_back(gap);
        m_back = false;
        snprintf(text, sizeof text, "  camera lost at %.2f s, after %u frames", at, frames);
    } else {
        // A return without an open gap counts as handled but leaves the line empty, and
        // TakeGraphEvents then adds no text.
        if (!Away())
            return true;
        CameraGap& gap = m_gaps.back();
        gap.backAt = at;
        // The filter counts the frames of a gap by time, those of one still open up to now.
        const long dropped = Dropped();
        gap.missed = dropped > m_droppedBefore ? dropped - m_droppedBefore : 0;
        m_back = true;
        m_framesAtBack = frames;
        snprintf(text, sizeof text, "  camera back at %.2f s after %.2f s away, %ld frames missed",
                 at, gap.backAt - gap.lostAt, gap.missed);
    }
    *line = text;
    return true;
}

double CameraGaps::AwayFor(LONGLONG now) const
{
    return Away() ? Since(now) - m_gaps.back().lostAt : 0.0;
}

std::string CameraGaps::Summary(LONGLONG end) const
{
    if (m_gaps.empty())
        return std::string();
    double away = 0;
    long missed = 0;
    for (const CameraGap& g : m_gaps) {
        // An open gap runs up to the stream's end: lost at 3.20 s with the end at 5.00 s adds 1.80
        // s away, but no missed frames, as Take fills those in at the return.
        away += (g.backAt >= 0 ? g.backAt : Since(end)) - g.lostAt;
        missed += g.missed;
    }
    char text[200];
    snprintf(text, sizeof text, "%zu (the camera away %.2f s in all, %ld frames missed%s)",
             m_gaps.size(), away, missed, Away() ? "; not back when the stream ended" : "");
    return text;
}

std::string CameraGaps::NotBack(double waited) const
{
    char text[120];
    snprintf(text, sizeof text, "went away at %.2f s and was not back within %g s",
             m_gaps.empty() ? 0.0 : m_gaps.back().lostAt, waited);
    return text;
}

// A camera back from a gap that cannot stream as before.
std::string ChangedText(const VideoFormat& streamed, const std::string& sizeNow)
{
    // A negative height marks a top-down image, so the sign goes before comparing.
    const int height = streamed.height < 0 ? -streamed.height : streamed.height;
    const std::string was = std::to_string(streamed.width) + "x" + std::to_string(height);
    if (!sizeNow.empty() && sizeNow != was)
        return "came back at " + sizeNow + ", not at the " + was + " the stream had";
    return "came back unable to stream at " + was + " as before";
}

std::string CameraSizeNow(const Camera& camera)
{
    int32_t handle = 0;
    if (!camera.custom || FAILED(camera.custom->GetCameraHandle(&handle)))
        return std::string();
    // The SDK the module loaded, asked on the handle the filter hands out, as its pages do.
    HMODULE sdk = GetModuleHandleA("DOZIDARO_X64.dll");
    // GetModuleHandleA finds a library already in the process and takes no reference, so nothing
    // is freed here.
    PFN_CameraGetImageResolution get =
        sdk ? reinterpret_cast<PFN_CameraGetImageResolution>(
                  reinterpret_cast<void*>(GetProcAddress(sdk, "CameraGetImageResolution")))
            : nullptr;
    ResolutionRecord record = {};
    if (!get || get(handle, &record) != 0)
        return std::string();
    const kvcam::RecordSize size = kvcam::RecordOutputSize(record);
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace kvcap
