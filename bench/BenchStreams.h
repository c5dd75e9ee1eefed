// The cost of a second and a third stream of one camera: one, two and three filters of slot usb1
// in one graph, each into its own sink, at full speed and at 30 fps, beside the SDK alone on the
// camera's 30 fps clock (the camera's own cost there). The module waits on the camera once per
// frame and copies the frame into the second stream's sample, so the second stream should cost
// about one frame copy per frame and get every frame.
#pragma once

#include "bench/BenchPipeline.h"

#include <string>
#include <vector>

namespace kvbench {

constexpr int kMostStreams = 3;

struct SecondStreamFigures {
    FrameSize size = {0, 0};
    const PixelFormat* format = nullptr;
    CopyFigures copy;                   // the limit: one copy of the frame
    CopyFigures sdk30;                  // the SDK calls alone, camera at 30 fps, no graph
    StreamFigures full[kMostStreams];   // full speed, 1, 2 and 3 streams
    StreamFigures at30[kMostStreams];   // 30 fps, 1, 2 and 3 streams
    std::string load[2];                // load average before the full-speed and 30 fps parts
    // The copies alone of one camera frame for two streams, CPU ms per frame, in the buffers the
    // distributor uses: [0] scene -> sample A (one stream); [1] and A -> sample B (the second
    // stream waiting); [2] and A -> B's room -> sample B (the second stream not waiting).
    double copyChainMs[3] = {0.0, 0.0, 0.0};
};

// rounds alternating rounds of one window each at full speed (the best round counts), and one
// window at 30 fps (the SDK alone: a tenth of it, as the one-stream 30 fps row). load reads the
// machine's load average. Errors are appended to errors.
SecondStreamFigures MeasureSecondStream(const KvModule& module, SimCameras& sim,
                                        const FrameSize& size, const PixelFormat& format,
                                        double warmup, double window, double window30,
                                        int rounds, std::string (*load)(),
                                        std::vector<std::string>* errors);

// The report's section (Markdown).
std::string SecondStreamReport(const SecondStreamFigures& f);

}  // namespace kvbench
