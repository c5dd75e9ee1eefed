// ffmpeg's -framerate through the DirectShow input: the rate asked for in SetFormat's
// AvgTimePerFrame is the rate delivered, read from the camera's stamps in the frames ffmpeg wrote
// (FfmpegFixture.h), and the rate of the connection ffmpeg reports.
#include "FfmpegFixture.h"

using namespace ffmpegtest;

namespace {

TEST_F(FfmpegInterop, DeliversTheFrameRateItAsksFor)
{
    struct Case {
        const Camera* camera;
        Size size;
        bool gray;
        int rate;
    };
    const Case cases[] = {
        {&kColour, {641, 480}, false, 10},
        {&kColour, {1280, 960}, true, 15},
        {&kMono, {643, 512}, true, 10},
        {&kMono, {1280, 1024}, false, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.camera->device) + " at " + std::to_string(c.rate) + " fps");
        std::string log;
        const size_t frames = 14;
        const Capture got = CaptureFrames(*c.camera, c.size, c.gray, static_cast<int>(frames),
                                          "-framerate " + std::to_string(c.rate), &log);
        ASSERT_EQ(got.frames, frames) << got.first << "\n" << log;
        // Paced frames skip camera frames: only their order and their picture are checked.
        EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u) << got.first;
        // Samples filled before the stream's start (Wine's graph starts it 200 ms after Run) go
        // out untimed at the camera's own rate; from the start on the rate is the one asked for.
        // The last seven intervals lie past that start.
        ASSERT_EQ(got.stampsMs.size(), frames);
        const size_t from = frames - 8;
        const double meanMs = (got.stampsMs.back() - got.stampsMs[from]) / 7.0;
        const double wantMs = 1000.0 / c.rate;
        EXPECT_NEAR(meanMs, wantMs, wantMs * 0.2)
            << "delivered " << 1000.0 / meanMs << " fps; camera stamps (ms) "
            << ::testing::PrintToString(got.stampsMs);
        EXPECT_NE(log.find(", " + std::to_string(c.rate) + " fps, "), std::string::npos)
            << "the connection's frame rate\n"
            << log;
    }
}

}  // namespace
