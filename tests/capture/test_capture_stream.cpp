// Live frames through Wine's filter graph: the pin connected to the sample grabber and null
// renderer, and to the test sink. Every frame is read back from its pixels in the layout its
// connection type describes, so a skewed, flipped or missing frame shows.
#include "CaptureFixture.h"

namespace captest {
namespace {

struct StreamCase {
    const char* name;
    GUID subtype;
    LONG width;
    LONG height;  // negative: a top-down connection
    bool custom;  // a size no preset has, chosen with IAMStreamConfig::SetFormat first
    // A null renderer behind the grabber. Connecting it makes Wine reconnect the grabber's
    // input with the pin's own (bottom-up) type, so top-down connections go without one.
    bool renderer;
    bool sink;  // the test sink instead of the grabber
};

const StreamCase kStreamCases[] = {
    {"Rgb24Preset", MEDIASUBTYPE_RGB24, 640, 480, false, true, false},
    {"Gray8Preset", MEDIASUBTYPE_RGB8, 640, 480, false, true, false},
    {"Rgb24OddWidth", MEDIASUBTYPE_RGB24, 641, 480, false, true, false},
    {"Gray8OddWidth", MEDIASUBTYPE_RGB8, 642, 480, false, true, false},
    {"Rgb24TopDown", MEDIASUBTYPE_RGB24, 640, -480, false, false, false},
    {"Gray8TopDownOddWidth", MEDIASUBTYPE_RGB8, 641, -480, false, false, false},
    {"Rgb24TopDownOddWidth", MEDIASUBTYPE_RGB24, 641, -480, false, false, false},
    {"Rgb24Custom", MEDIASUBTYPE_RGB24, 800, 600, true, true, false},
    {"Gray8CustomOddWidth", MEDIASUBTYPE_RGB8, 333, 250, true, true, false},
    {"SinkRgb24OddWidth", MEDIASUBTYPE_RGB24, 641, 480, false, false, true},
    {"SinkGray8TopDownOddWidth", MEDIASUBTYPE_RGB8, 642, -480, false, false, true},
    {"SinkRgb24CustomTopDown", MEDIASUBTYPE_RGB24, 1023, -767, true, false, true},
};

class StreamTest : public CaptureTest, public ::testing::WithParamInterface<StreamCase> {};

// Runs the graph until `count` more frames are logged and checks them: all upright, decodable
// and consecutive after the first `settle` ones (a state change may skip camera frames).
void ExpectSteadyFrames(FrameLog& log, size_t count, const char* phase)
{
    const size_t before = log.Count();
    ASSERT_TRUE(log.WaitFor(before + count, 5000)) << phase << ": frames stopped at " << log.Count();
    std::vector<Frame> frames = log.Frames();
    std::vector<Frame> segment(frames.begin() + static_cast<ptrdiff_t>(before), frames.end());
    const FrameCheck check = CheckFrames(segment, 2);
    EXPECT_EQ(check.undecoded, 0u) << phase << ": " << check.first;
    EXPECT_EQ(check.notUpright, 0u) << phase << ": " << check.first;
    EXPECT_EQ(check.gaps, 0u) << phase << ": " << check.first;
}

TEST_P(StreamTest, FramesArriveUprightAndInSequenceThroughStateChanges)
{
    const StreamCase& c = GetParam();
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    OwnedType type;
    MakeVideoType(type.Ptr(), c.subtype, c.width, c.height);
    if (c.custom) {
        ComPtr<IAMStreamConfig> config =
            Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(config);
        ASSERT_EQ(config->SetFormat(type.Ptr()), S_OK);
    }
    Sink sink;
    if (c.sink)
        BuildSinkGraph(camera, sink.Get(), type.Ptr());
    else
        BuildGrabberGraph(camera, type.Ptr(), c.renderer, c.subtype);
    {
        OwnedType connected;
        ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
        ASSERT_NE(connected.Vih(), nullptr);
        ASSERT_EQ(connected.Vih()->bmiHeader.biWidth, c.width);
        ASSERT_EQ(connected.Vih()->bmiHeader.biHeight, c.height);
    }

    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(camera, IID_IAMDroppedFrames);
    ASSERT_TRUE(dropped);

    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ExpectSteadyFrames(m_log, 15, "first run");

    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    Sleep(200);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ExpectSteadyFrames(m_log, 10, "after pause");

    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    long delivered = -1;
    ASSERT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
    EXPECT_GE(delivered, 10);

    m_log.Clear();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ExpectSteadyFrames(m_log, 10, "restart");
    ASSERT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
    // Counted again from the restart, not on top of the first run.
    EXPECT_LE(static_cast<size_t>(delivered), m_log.Count() + 2);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    // Every sample is the connection type's image, a sync point.
    for (const Frame& f : m_log.Frames()) {
        EXPECT_TRUE(f.syncPoint);
        ASSERT_EQ(f.timeResult, S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace captest
