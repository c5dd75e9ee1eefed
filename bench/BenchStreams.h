// The cost of a second stream of one camera: one and then two filters of slot usb1 in one graph,
// each into its own sink, at full speed and at 30 fps. The module waits on the camera once per
// frame and copies the frame into the second stream's sample, so the second stream should cost
// about one frame copy per frame and get every frame.
#pragma once

#include "bench/BenchPipeline.h"

#include <string>
#include <vector>

namespace kvbench {

struct SecondStreamFigures {
    FrameSize size = {0, 0};
    const PixelFormat* format = nullptr;
    CopyFigures copy;         // the limit: one copy of the frame
    StreamFigures full[2];    // full speed, 1 and 2 streams
    StreamFigures at30[2];    // 30 fps, 1 and 2 streams
};

// rounds alternating rounds of one window each at full speed (the best round counts), and one
// window at 30 fps. Errors are appended to errors.
SecondStreamFigures MeasureSecondStream(const KvModule& module, SimCameras& sim,
                                        const FrameSize& size, const PixelFormat& format,
                                        double warmup, double window, double window30,
                                        int rounds, std::vector<std::string>* errors);

// The report's section (Markdown).
std::string SecondStreamReport(const SecondStreamFigures& f);

}  // namespace kvbench
