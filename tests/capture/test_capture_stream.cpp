// Live frames through Wine's filter graph: the pin connected to the sample grabber and null
// renderer, and to the test sink. Every frame is read back from its pixels in the layout its
// connection type describes, so a skewed, flipped or missing frame shows.
#include "CaptureFixture.h"

#include <set>
#include <sstream>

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

    const std::vector<Frame> firstRun = m_log.Frames();
    m_log.Clear();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ExpectSteadyFrames(m_log, 10, "restart");
    ASSERT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
    // Counted again from the restart, not on top of the first run.
    EXPECT_LE(static_cast<size_t>(delivered), m_log.Count() + 2);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    // Every sample is a sync point; only those filled before each stream start go untimed.
    for (const std::vector<Frame>& run : {firstRun, m_log.Frames()}) {
        EXPECT_TRUE(UntimedOnlyAtTheStart(run));
        for (const Frame& f : run)
            EXPECT_TRUE(f.syncPoint);
    }
}

// Where the SDK converts each frame: straight into the sample buffer when the connection's
// rows are the SDK's own (packed, bottom-up) or can be re-laid inside the sample (bottom-up
// rows that only gain padding, a flip of packed rows), else into room of the pin's that is
// copied into the connection's layout.
struct ConversionCase {
    const char* name;
    GUID subtype;
    LONG width;
    LONG height;
    bool intoSample;
};

const ConversionCase kConversionCases[] = {
    {"Rgb24Packed", MEDIASUBTYPE_RGB24, 640, 480, true},
    {"Rgb24PackedCustom", MEDIASUBTYPE_RGB24, 800, 600, true},
    {"Rgb24OddWidth", MEDIASUBTYPE_RGB24, 641, 480, true},
    {"Rgb24TopDown", MEDIASUBTYPE_RGB24, 640, -480, true},
    {"Gray8OddWidth", MEDIASUBTYPE_RGB8, 642, 480, true},
    // Padded and flipped at once: rows would overwrite rows still to be read.
    {"Rgb24TopDownOddWidth", MEDIASUBTYPE_RGB24, 641, -480, false},
    // The pin's buffers have room for the frame in RGB24, so a format switch while the SDK
    // converts cannot overrun them: gray frames too go straight into the sample.
    {"Gray8Packed", MEDIASUBTYPE_RGB8, 640, 480, true},
};

class ConversionTest : public CaptureTest,
                       public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, SdkConvertsIntoTheSampleOnlyWhenItsRowsFit)
{
    const ConversionCase& c = GetParam();
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    OwnedType type;
    MakeVideoType(type.Ptr(), c.subtype, c.width, c.height);
    ComPtr<IAMStreamConfig> config =
        Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    ASSERT_EQ(config->SetFormat(type.Ptr()), S_OK);
    Sink sink;
    BuildSinkGraph(camera, sink.Get(), type.Ptr());
    std::mutex lock;
    std::set<const void*> buffers;
    sink->SetCallback([&](IMediaSample* s, const kvtest::SampleRecord&) {
        m_log.Record(s);
        BYTE* data = nullptr;
        if (SUCCEEDED(s->GetPointer(&data))) {
            std::lock_guard<std::mutex> hold(lock);
            buffers.insert(data);
        }
    });
    const int h = HandleOf(camera);
    m_sim.KvSimClearCallLog(h);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(10, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    const FrameCheck check = CheckFrames(m_log.Frames());
    EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
    // "CameraImageProcess(h, destination) = status", one line per frame.
    size_t conversions = 0;
    size_t intoSamples = 0;
    std::istringstream lines(CallLog(h));
    for (std::string line; std::getline(lines, line);) {
        void* destination = nullptr;
        if (sscanf(line.c_str(), "CameraImageProcess(%*d, %p)", &destination) != 1)
            continue;
        ++conversions;
        std::lock_guard<std::mutex> hold(lock);
        intoSamples += buffers.count(destination);
    }
    EXPECT_GE(conversions, m_log.Count());
    EXPECT_EQ(intoSamples, c.intoSample ? conversions : 0u);
    // However large the buffer, downstream sees the image's length.
    const int bits = IsEqualGUID(c.subtype, MEDIASUBTYPE_RGB8) ? 8 : 24;
    const long image = ((c.width * bits + 31) / 32) * 4 * (c.height < 0 ? -c.height : c.height);
    for (const Frame& f : m_log.Frames())
        EXPECT_EQ(f.actualLength, image);
}

INSTANTIATE_TEST_SUITE_P(Capture, ConversionTest, ::testing::ValuesIn(kConversionCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) {
                             return std::string(info.param.name);
                         });

// A graph as capture applications build it (the capture graph builder renders the pin into
// the sample grabber and the null renderer, which follows the clock) gets every frame the
// camera makes at 30 frames per second, from the first one on: nothing waits on the time
// stamps of the frames filled before the stream starts.
TEST_F(CaptureTest, CaptureApplicationGraphGetsEveryFrameFromTheFirst)
{
    UseIni("[C]\nSN=SIM00001\nPresets=1280x960,640x480\nCurrent=1\nMaxFps=30\n");
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"Korvanta USB2.0 CAMERA #1"), S_OK);
    ASSERT_EQ(m_graph.AddGrabber(MEDIASUBTYPE_RGB24, &m_log, true), S_OK);
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, builder.PutVoid()),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(m_graph.graph.Get()), S_OK);
    ASSERT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera,
                                    m_graph.grabberFilter.Get(), m_graph.renderer.Get()),
              S_OK);
    OwnedType connected;
    ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
    m_log.SetType(connected.Get());

    const int h = HandleOf(camera);
    uint32_t madeBefore = 0;
    ASSERT_EQ(m_sim.KvSimGetFramesMade(h, &madeBefore), 0);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(90, 15000)) << "90 frames, 3 s at 30 fps";
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    uint32_t madeAfter = 0;
    ASSERT_EQ(m_sim.KvSimGetFramesMade(h, &madeAfter), 0);

    const std::vector<Frame> frames = m_log.Frames();
    ASSERT_GE(frames.size(), 90u);
    const FrameCheck check = CheckFrames(frames);
    EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
    EXPECT_EQ(frames.front().sequence, madeBefore + 1) << "the camera's first frame arrives";
    // What the camera made before it stopped reached the grabber, but for the frame being
    // filled at the stop.
    EXPECT_LE(madeAfter - frames.back().sequence, 2u);

    size_t untimed = 0;
    ASSERT_TRUE(UntimedOnlyAtTheStart(frames, &untimed));
    EXPECT_GE(untimed, 1u) << "the first frame is filled before the stream starts";
    EXPECT_LT(untimed, frames.size() / 2);
    REFERENCE_TIME previous = 0;
    for (size_t i = untimed; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].stop, previous) << "sample " << i;
        EXPECT_GE(frames[i].stop, frames[i].start) << "sample " << i;
        previous = frames[i].stop;
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace captest
