// Several streams of one camera: two and three filters of one slot, in one graph and in graphs
// of their own, through the sample grabber and null renderer and through the test sink. Each
// stream must get every frame the camera makes while it streams (read back from the pixels as
// the simulator's sequence numbers), whatever the others do: start, stop, or block.
#include "StreamsFixture.h"

#include <algorithm>

namespace captest {
namespace {

// A colour camera at 30 frames per second, and the same as fast as frames are taken.
constexpr const char kClockedIni[] =
    "[Colour]\nSN=SIM00001\nPresets=640x480,320x240\nCurrent=0\nSensorWidth=2592\n"
    "SensorHeight=1944\n";
constexpr const char kFastIni[] =
    "[Colour]\nSN=SIM00001\nPresets=640x480,320x240\nCurrent=0\nSensorWidth=2592\n"
    "SensorHeight=1944\nMaxFps=0\n";

struct SharedCase {
    const char* name;
    size_t streams;
    bool oneGraph;
    bool fast;  // as fast as frames are taken, else 30 fps
    std::vector<Downstream> kinds;
    DWORD runMs;
};

const SharedCase kSharedCases[] = {
    {"TwoGraphsGrabbers30Fps", 2, false, false, {Downstream::Grabber}, 3000},
    {"TwoGraphsSinksFullSpeed", 2, false, true, {Downstream::Sink}, 2000},
    {"OneGraphGrabberAndSink30Fps", 2, true, false, {Downstream::Grabber, Downstream::Sink}, 3000},
    {"ThreeGraphsMixedFullSpeed", 3, false, true,
     {Downstream::Sink, Downstream::Grabber, Downstream::Sink}, 2000},
    {"ThreeInOneGraph30Fps", 3, true, false, {Downstream::Grabber, Downstream::Sink}, 3000},
};

class SharedStreamsTest : public StreamsTest,
                          public ::testing::WithParamInterface<SharedCase> {};

// Every stream gets consecutive camera frames, none is dropped, and the camera plays once:
// started by the first stream and stopped by the last.
TEST_P(SharedStreamsTest, EveryStreamGetsEveryCameraFrame)
{
    const SharedCase& c = GetParam();
    UseIni(c.fast ? kFastIni : kClockedIni);
    BuildStreams(c.streams, c.oneGraph, c.kinds);
    if (HasFatalFailure())
        return;
    const int h = HandleOf(m_filters[0].Get());
    for (size_t g = 0; g < m_graphs.size(); ++g)
        ASSERT_TRUE(SUCCEEDED(m_graphs[g]->control->Run())) << "graph " << g;
    Sleep(c.runMs);
    EXPECT_EQ(m_sim.KvSimCountCalls(h, "CameraStop"), 0) << "a stream stopped the camera";
    for (size_t g = 0; g < m_graphs.size(); ++g)
        EXPECT_EQ(m_graphs[g]->control->Stop(), S_OK);
    EXPECT_GE(m_sim.KvSimCountCalls(h, "CameraStop"), 1);

    for (size_t i = 0; i < m_streams.size(); ++i) {
        const std::string who = "stream " + std::to_string(i);
        ExpectEveryFrame(S(i).Log().Frames(), who.c_str());
        EXPECT_EQ(S(i).Dropped(), 0) << who;
    }
    // The streams ran side by side, each frame going to all of them (with frames split between
    // them each would show gaps above).
    uint32_t last = 0;
    for (auto& s : m_streams) {
        const std::vector<Frame> frames = s->Log().Frames();
        ASSERT_FALSE(frames.empty());
        last = std::max(last, frames.back().sequence);
    }
    printf("[streams] %s: %zu frames on stream 0, camera frames %u\n", c.name,
           S(0).Log().Count(), last);
}

INSTANTIATE_TEST_SUITE_P(Streams, SharedStreamsTest, ::testing::ValuesIn(kSharedCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                             return std::string(info.param.name);
                         });

// Colour, gray (RGB8, top-down) and Y800 streams at the same size: all from one frame, each in
// the layout of its own connection, whichever starts first.
TEST_F(StreamsTest, ColourAndGrayOfOneSizeShareTheFrames)
{
    UseIni(kClockedIni);
    OwnedType colour, gray, y800;
    MakeVideoType(colour.Ptr(), MEDIASUBTYPE_RGB24, 320, 240);
    MakeVideoType(gray.Ptr(), MEDIASUBTYPE_RGB8, 320, -240);
    MakeVideoType(y800.Ptr(), MEDIASUBTYPE_RGB8, 320, 240);
    y800.Get().subtype = KVCAM_MEDIASUBTYPE_Y800;
    y800.Vih()->bmiHeader.biCompression = MAKEFOURCC('Y', '8', '0', '0');
    y800.Vih()->bmiHeader.biSizeImage = 320 * 240;
    y800.Get().lSampleSize = 320 * 240;
    BuildStreams(3, false, {Downstream::Sink}, {colour.Ptr(), gray.Ptr(), y800.Ptr()});
    if (HasFatalFailure())
        return;
    const char* const names[] = {"colour", "gray", "Y800"};
    for (size_t first = 0; first < 3; ++first) {
        // The camera's output format is the last connection's (gray).
        for (size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(SUCCEEDED(Control((first + i) % 3)->Run()));
        ASSERT_TRUE(WaitAll(30, 5000));
        for (size_t i = 0; i < 3; ++i)
            Control(i)->Stop();
        for (size_t i = 0; i < 3; ++i) {
            ExpectEveryFrame(S(i).Log().Frames(), names[i]);
            S(i).Log().Clear();
        }
    }
}

// A stream whose size is not the one the camera streams at is refused at its start with a
// clear answer, and the running stream goes on untouched. The first stream to start sets the
// size, even when the other filter's connection selected another one since.
TEST_F(StreamsTest, AnotherSizeIsRefusedAtItsStart)
{
    UseIni(kClockedIni);
    OwnedType large, small;
    MakeVideoType(large.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
    MakeVideoType(small.Ptr(), MEDIASUBTYPE_RGB24, 320, 240);
    BuildStreams(2, false, {Downstream::Sink}, {large.Ptr(), small.Ptr()});
    if (HasFatalFailure())
        return;
    ComPtr<IAMStreamConfig> config =
        Query<IAMStreamConfig>(FindPin(m_filters[1].Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(10, 5000));
    EXPECT_EQ(Control(1)->Pause(), VFW_E_TYPE_NOT_ACCEPTED);
    Control(1)->Stop();
    EXPECT_EQ(S(1).Log().Count(), 0u);
    ASSERT_TRUE(S(0).Log().WaitFor(S(0).Log().Count() + 15, 5000));
    Control(0)->Stop();
    ExpectEveryFrame(S(0).Log().Frames(), "640x480");
    // Alone, the small one streams at its own size.
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(S(1).Log().WaitFor(15, 5000));
    Control(1)->Stop();
    ExpectEveryFrame(S(1).Log().Frames(), "320x240");
}

// One stream stopped and started again, several times, while the other streams on: the other
// gets every frame throughout, and the camera is not stopped under it. Each stop returns
// within the frame-wait limit.
TEST_F(StreamsTest, StopAndRestartOfOneLeaveTheOtherWhole)
{
    UseIni(kClockedIni);
    BuildStreams(2, false, {Downstream::Grabber, Downstream::Sink});
    if (HasFatalFailure())
        return;
    const int h = HandleOf(m_filters[0].Get());
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
        ASSERT_TRUE(S(1).Log().WaitFor(S(1).Log().Count() + 15, 5000)) << "round " << round;
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(Control(1)->Stop(), S_OK);
        EXPECT_LT(GetTickCount64() - before, 1500u) << "stop hung, round " << round;
        ExpectEveryFrame(S(1).Log().Frames(), "restarted stream");
        // Its time stamps follow its own graph's start, not the other stream's.
        const std::vector<Frame> frames = S(1).Log().Frames();
        const auto timed = std::find_if(frames.begin(), frames.end(),
                                        [](const Frame& f) { return f.timeResult == S_OK; });
        ASSERT_NE(timed, frames.end()) << "round " << round;
        EXPECT_LT(timed->stop, kSecond) << "round " << round;
        const std::vector<Frame> steady = S(0).Log().Frames();
        if (round > 0) {
            EXPECT_GT(steady.back().stop - timed->stop, kSecond / 4) << "round " << round;
        }
        S(1).Log().Clear();
        Sleep(100);
    }
    EXPECT_EQ(m_sim.KvSimCountCalls(h, "CameraStop"), 0);
    ASSERT_TRUE(S(0).Log().WaitFor(S(0).Log().Count() + 10, 5000));
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(Control(0)->Stop(), S_OK);
    EXPECT_LT(GetTickCount64() - before, 1500u);
    EXPECT_EQ(m_sim.KvSimCountCalls(h, "CameraStop"), 1);
    ExpectEveryFrame(S(0).Log().Frames(), "steady stream");
    // The camera goes with the last filter.
    for (auto& g : m_graphs)
        g->TearDown();
    m_streams.clear();
    m_filters.erase(m_filters.begin());
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);
    m_filters.clear();
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
}

// A downstream that holds one stream's thread for a second: the other keeps its rate and
// every frame; the held one counts what it missed and then streams on, in sequence.
TEST_F(StreamsTest, BlockedDownstreamDropsAndCountsWithoutHoldingTheOther)
{
    UseIni(kClockedIni);
    BuildStreams(2, false, {Downstream::Grabber, Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(WaitAll(10, 5000));
    S(1).Block(true);
    const size_t steadyBefore = S(0).Log().Count();
    Sleep(1000);
    const size_t steadyDuring = S(0).Log().Count() - steadyBefore;
    S(1).Block(false);
    const size_t heldAt = S(1).Log().Count();
    ASSERT_TRUE(S(1).Log().WaitFor(heldAt + 20, 5000)) << "the held stream did not resume";
    const LONG dropped = S(1).Dropped();
    Control(0)->Stop();
    Control(1)->Stop();

    EXPECT_GE(steadyDuring, 24u) << "the other stream was held back";
    ExpectEveryFrame(S(0).Log().Frames(), "steady stream");
    const std::vector<Frame> held = S(1).Log().Frames();
    EXPECT_GE(dropped, 20);
    EXPECT_EQ(static_cast<uint32_t>(dropped), MissedFrames(held, 2))
        << "the drop count is not the frames the held stream missed";
    const std::vector<Frame> after(held.begin() + static_cast<ptrdiff_t>(heldAt), held.end());
    ExpectEveryFrame(after, "held stream after it resumed", 1);
    EXPECT_EQ(S(0).Dropped(), 0);
}

// A camera that stops answering: every stream's Stop still returns within the frame-wait limit.
TEST_F(StreamsTest, StopOfEachWithinTheFrameWaitLimitWhileTheCameraIsSilent)
{
    UseIni(kClockedIni);
    BuildStreams(3, false, {Downstream::Sink, Downstream::Grabber});
    if (HasFatalFailure())
        return;
    for (size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(SUCCEEDED(Control(i)->Run()));
    ASSERT_TRUE(WaitAll(5, 5000));
    m_sim.KvSimStall(HandleOf(m_filters[0].Get()), 10000);
    Sleep(300);
    for (size_t i = 0; i < 3; ++i) {
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(Control(i)->Stop(), S_OK);
        // One frame wait (1000 ms) and the slack the shared-camera tests allow (250 ms).
        EXPECT_LE(GetTickCount64() - before, 1250u) << "stream " << i << " hung in its stop";
    }
}

// The hang once seen: two streams of one slot with raw sinks for a minute, as fast as frames
// are taken. Neither stalls, and every frame one of them misses is one counted as dropped.
TEST_F(StreamsTest, TwoRawSinksRunAMinuteWithoutAStall)
{
    UseIni(kFastIni);
    BuildStreams(2, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    size_t seen[2] = {0, 0};
    int stalls = 0;
    for (int second = 0; second < 60; ++second) {
        Sleep(1000);
        for (size_t i = 0; i < 2; ++i) {
            const size_t now = S(i).Log().Count();
            if (now == seen[i]) {
                ++stalls;
                ADD_FAILURE() << "stream " << i << " stalled at " << now << " after " << second
                              << " s";
            }
            seen[i] = now;
        }
        if (stalls)
            break;
    }
    for (size_t i = 0; i < 2; ++i) {
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(Control(i)->Stop(), S_OK);
        EXPECT_LT(GetTickCount64() - before, 1500u);
    }
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<Frame> frames = S(i).Log().Frames();
        const FrameCheck check = CheckFrames(frames);
        EXPECT_EQ(check.undecoded, 0u) << check.first;
        EXPECT_EQ(static_cast<uint32_t>(S(i).Dropped()), MissedFrames(frames));
        printf("[streams] a minute, stream %zu: %zu frames, %u missed, %ld dropped\n", i,
               frames.size(), MissedFrames(frames), static_cast<long>(S(i).Dropped()));
    }
}

}  // namespace
}  // namespace captest
