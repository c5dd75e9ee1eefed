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

// The copies alone of one camera frame for two streams in the buffers the distributor uses,
// median ms each: the simulator's copy of its scene into the waiting stream's sample A, A into
// a second waiting stream's sample B (with memcpy, and with the distributor's own copy, whose
// stores bypass the cache), or A into B's room and the room into B's sample later.
struct CopyChain {
    double sceneToA = 0.0;
    double aToB = 0.0;
    double aToBPastCache = 0.0;
    double aToRoom = 0.0;
    double roomToB = 0.0;
};

struct SecondStreamFigures {
    FrameSize size = {0, 0};
    const PixelFormat* format = nullptr;
    CopyFigures copy;                   // the limit: one copy of the frame
    CopyFigures sdk30;                  // the SDK calls alone, camera at 30 fps, no graph
    StreamFigures full[kMostStreams];   // full speed, 1, 2 and 3 streams
    StreamFigures at30[kMostStreams];   // 30 fps, 1, 2 and 3 streams
    std::string load[2];                // load average before the full-speed and 30 fps parts
    CopyChain chain[2];  // back to back; one frame every 33 ms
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
// The targets' lines of the report ("" without figures).
std::string SecondStreamTargets(const SecondStreamFigures& f);

}  // namespace kvbench
