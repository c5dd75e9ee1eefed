// The module's own share of one stream at 30 fps: the one-stream pipeline beside the SDK alone
// on the camera's 30 fps clock, in alternating short windows, each thread's CPU to the nanosecond
// (BenchCpu.h). The camera's wait for the frame, its copy into the sample and the wake of the
// waiting thread are in both; what the pipeline's streaming thread spends beyond the SDK
// alone's thread is the module's (with the sink's work on the sample, shown apart). Beside it
// the platform's costs that each frame meets: one call into the Wine server, one wake of a
// waiting thread by another, and the CPU a thread spends sleeping 33 ms and waking.
#pragma once

#include "bench/BenchPipeline.h"

#include <string>
#include <vector>

namespace kvbench {

struct OwnShareRound {
    CopyFigures sdk;     // the SDK alone on the camera's 30 fps clock, one window
    CopyFigures twin;    // the same on a third camera at once: the method's own spread
    StreamFigures pipe;  // one stream at 30 fps, one window
};

struct PlatformCosts {
    double serverCallUs = 0.0;  // SetEvent or a wait on a signalled event, on one thread
    double wakeUs = 0.0;        // one thread's SetEvent to the waiting other's return, half a ping-pong
    double waitCpuUs = 0.0;     // CPU of one 33 ms timed wait of a thread (its sleep and wake)
};

struct OwnShareFigures {
    FrameSize size = {0, 0};
    const PixelFormat* format = nullptr;
    double copyMs = 0.0;  // the limit: CPU of one copy of the frame
    std::vector<OwnShareRound> rounds;
    PlatformCosts platform;
    bool preciseClock = false;
    std::string load[2];  // load average before and after
};

PlatformCosts MeasurePlatformCosts();

// `rounds` rounds of one window each of the pipeline on the first camera and of the SDK alone
// on the second and the third, one after the other.
OwnShareFigures MeasureOwnShare(const KvModule& module, SimCameras& sim, const FrameSize& size,
                                const PixelFormat& format, double warmup, double window,
                                int rounds, std::string (*load)(),
                                std::vector<std::string>* errors);

// The report's section (Markdown).
std::string OwnShareReport(const OwnShareFigures& f);
// The median CPU per frame of the pipeline minus the SDK alone's, all rounds' frames pooled.
bool PooledOwnShare(const OwnShareFigures& f, double* ownMs);
// The target's line of the report ("" without figures).
std::string OwnShareTarget(const OwnShareFigures& f);

}  // namespace kvbench
