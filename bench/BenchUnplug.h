// A camera that goes away and comes back: one filter of slot usb1 streaming 1920x1080 RGB24 at
// 30 fps into the sink in a running graph, the simulated camera unplugged and plugged back in,
// rounds apart. Each round measures the time from KvSimReplug to the first sample the sink
// receives, the frames the filter counts missed (IAMDroppedFrames) against those the camera's
// clock says it missed (its stamps on the samples either side of the gap), and the frame numbers
// of those two samples. The replugs fall at phases spread over the device's search period.
#pragma once

#include "bench/BenchPipeline.h"

#include <string>
#include <vector>

namespace kvbench {

struct CameraBackRound {
    double awayMs = 0.0;       // KvSimUnplug -> KvSimReplug
    double toldLostMs = 0.0;   // KvSimUnplug -> EC_DEVICE_LOST 0 taken from the graph
    double toldBackMs = 0.0;   // KvSimReplug -> EC_DEVICE_LOST 1 taken from the graph
    double backMs = 0.0;       // KvSimReplug -> the first sample after the gap in the sink
    double madeMs = 0.0;       // KvSimReplug -> the camera made that sample's frame
    double nextLatencyMs = 0.0;  // the sample after it: made -> in the sink
    long countedMissed = 0;    // GetNumDropped's growth over the round
    long clockMissed = 0;      // frames the camera's clock made room for between the two samples
    uint32_t sequenceBefore = 0;  // the camera's frame number of the last sample before the gap
    uint32_t sequenceAfter = 0;   // and of the first after it (the reopened camera counts anew)
    bool discontinuity = false;   // the first sample after the gap is marked so
};

struct CameraBackFigures {
    FrameSize size = {0, 0};
    const PixelFormat* format = nullptr;
    int fps = 0;
    double periodMs = 0.0;  // the device's search period in force (the default: none set)
    int planned = 0;  // rounds planned; the phases step by 1/planned of the period
    std::vector<CameraBackRound> rounds;
    Spread backMs;
    Spread toldBackMs;
    std::string load;
};

// rounds rounds of unplug, a gap of about two seconds, replug, on one running graph.
CameraBackFigures MeasureCameraBack(const KvModule& module, SimCameras& sim, const FrameSize& size,
                                    const PixelFormat& format, int rounds, std::string (*load)(),
                                    std::vector<std::string>* errors);

// The report's section (Markdown).
std::string CameraBackReport(const CameraBackFigures& f);
// The target's line for the report's targets (Markdown list item).
std::string CameraBackTarget(const CameraBackFigures& f);

}  // namespace kvbench
