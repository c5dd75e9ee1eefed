// ffmpeg's -framerate through the DirectShow input: the rate asked for in SetFormat's
// AvgTimePerFrame is the rate delivered from the first frame on, read from the camera's stamps in
// the frames ffmpeg wrote (FfmpegFixture.h), and the rate of the connection ffmpeg reports.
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
        // showinfo logs each frame's time, which ffmpeg takes from the graph's clock as the
        // sample arrives: when it was delivered.
        const Capture got = CaptureFrames(*c.camera, c.size, c.gray, static_cast<int>(frames),
                                          "-framerate " + std::to_string(c.rate), &log,
                                          "-vf showinfo");
        ASSERT_EQ(got.frames, frames) << got.first << "\n" << log;
        // Paced frames skip camera frames: only their order and their picture are checked.
        EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u) << got.first;
        // The rate holds from the first frame: those filled before the stream's start (Wine's
        // graph starts it 200 ms after Run) go out untimed, but no sooner after each other, nor
        // the first timed one after them, than the rate allows.
        ASSERT_EQ(got.stampsMs.size(), frames);
        const double wantMs = 1000.0 / c.rate;
        std::vector<double> deliveredMs;
        for (const std::string& line : Lines(log, "pts_time:")) {
            const size_t at = line.find("pts_time:") + 9;
            deliveredMs.push_back(1000.0 * atof(line.c_str() + at));
        }
        ASSERT_EQ(deliveredMs.size(), frames) << log;
        for (size_t i = 1; i < frames; ++i) {
            EXPECT_GE(deliveredMs[i] - deliveredMs[i - 1], wantMs * 0.9)
                << "frames " << i - 1 << " and " << i << "; delivered at (ms) "
                << ::testing::PrintToString(deliveredMs);
            EXPECT_GT(got.stampsMs[i], got.stampsMs[i - 1]) << i;
        }
        const size_t from = frames - 8;
        const double meanMs = (got.stampsMs.back() - got.stampsMs[from]) / 7.0;
        EXPECT_NEAR(meanMs, wantMs, wantMs * 0.2)
            << "delivered " << 1000.0 / meanMs << " fps; camera stamps (ms) "
            << ::testing::PrintToString(got.stampsMs);
        EXPECT_NE(log.find(", " + std::to_string(c.rate) + " fps, "), std::string::npos)
            << "the connection's frame rate\n"
            << log;
    }
}

}  // namespace
