// A camera that goes away while kvcap streams and comes back: the filter tells its graph
// (EC_DEVICE_LOST, 0 away, 1 back) and the stream goes on by itself. What capture and preview say
// as it happens, and the gaps for their summaries.
#pragma once

#include "tools/kvcap/Camera.h"

#include <string>
#include <vector>

namespace kvcap {

// How long a capture waits for a camera that went away, unless told (--wait-back).
constexpr double kDefaultWaitBackSeconds = 30.0;

struct CameraGap {
    double lostAt = 0;   // seconds from the stream's start
    double backAt = -1;  // below 0: not back
    long missed = 0;     // frames the filter counted missed by time (IAMDroppedFrames)
};

class CameraGaps {
public:
    // start: when the stream started (the performance counter).
    CameraGaps(const Camera& camera, LONGLONG start);

    // Looks at one event of the graph (EC_DEVICE_LOST: param2 0 away, 1 back; param1 is the
    // filter); true when it was the camera's going or coming, with the
    // line that says so. frames: the frames the stream has delivered so far.
    bool Take(long code, LONG_PTR param2, LONGLONG now, unsigned frames, std::string* line);
    // Keeps the filter's count of missed frames from before a loss (call while it is there).
    void Track();

    bool Away() const { return !m_gaps.empty() && m_gaps.back().backAt < 0; }
    // Seconds the camera has been away, 0 while it is there.
    double AwayFor(LONGLONG now) const;
    // The camera came back and no frame came since: an error now is its coming back changed.
    bool BackWithoutFrame(unsigned frames) const { return m_back && frames == m_framesAtBack; }
    const std::vector<CameraGap>& Gaps() const { return m_gaps; }
    // "1 gap: the camera away 1.90 s, 57 frames missed" (the summary's line), empty without.
    std::string Summary(LONGLONG end) const;
    // "camera lost at 3.20 s, not back within 30 s" for a camera that did not return.
    std::string NotBack(double waited) const;
    double Since(LONGLONG now) const;

private:
    long Dropped() const;

    const Camera& m_camera;
    const LONGLONG m_start;
    long m_droppedBefore = 0;  // the filter's count while the camera was last there
    bool m_back = false;
    unsigned m_framesAtBack = 0;
    std::vector<CameraGap> m_gaps;
};

// The size the camera of the slot makes now, "640x480", as its SDK says on the handle the
// filter hands out; empty where it cannot be asked.
std::string CameraSizeNow(const Camera& camera);

// "came back at 640x480, not at the 1280x960 the stream had" for a camera back from a gap that
// cannot stream as before, given what CameraSizeNow said.
std::string ChangedText(const VideoFormat& streamed, const std::string& sizeNow);

}  // namespace kvcap
