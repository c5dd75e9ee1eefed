// Streams of one camera never change each other. Each case is a fault once seen from outside
// with two or three filters of one slot: the test sinks read every sample in the type their
// own downstream holds (colour pixels counted in colour streams), the pins' connections are
// checked after every change, and a Stop is bounded by one frame wait plus kStopSlackMs.
#include "StreamsFixture.h"

#include <atomic>
#include <thread>

namespace captest {
namespace {

constexpr const char kSharedIni[] =
    "[Colour]\nSN=SIM00001\nPresets=1280x960,640x480,320x240\nCurrent=1\nSensorWidth=2592\n"
    "SensorHeight=1944\n";
constexpr const char kFastSharedIni[] =
    "[Colour]\nSN=SIM00001\nPresets=1280x960,640x480,320x240\nCurrent=1\nSensorWidth=2592\n"
    "SensorHeight=1944\nMaxFps=0\n";

// One frame wait of the frame path, and what a Stop may take beyond it (the thread's end and
// the camera's stop, under a loaded machine).
constexpr DWORD kFrameWaitMs = 1000;
constexpr DWORD kStopSlackMs = 250;

ComPtr<IAMStreamConfig> ConfigOf(IBaseFilter* camera)
{
    return Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
}

// A video type of the size, with the frame interval given.
void MakeType(OwnedType* t, const GUID& subtype, LONG width, LONG height,
              REFERENCE_TIME interval = kSecond / 30)
{
    t->Free();
    MakeVideoType(t->Ptr(), subtype, width, height);
    t->Vih()->AvgTimePerFrame = interval;
}

struct TypeSeen {
    LONG width = 0;
    LONG height = 0;
    GUID subtype = GUID_NULL;
    REFERENCE_TIME interval = 0;
};

TypeSeen Seen(AM_MEDIA_TYPE& mt)
{
    TypeSeen t;
    if (const VIDEOINFOHEADER* vih = Vih(mt)) {
        t.width = vih->bmiHeader.biWidth;
        t.height = vih->bmiHeader.biHeight;
        t.interval = vih->AvgTimePerFrame;
    }
    t.subtype = mt.subtype;
    return t;
}

TypeSeen ConnectionOf(IPin* pin)
{
    OwnedType mt;
    if (FAILED(pin->ConnectionMediaType(mt.Ptr())))
        return {};
    return Seen(mt.Get());
}

TypeSeen FormatOf(IBaseFilter* camera)
{
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(ConfigOf(camera)->GetFormat(&mt)) || !mt)
        return {};
    const TypeSeen t = Seen(*mt);
    DeleteMediaTypeLocal(mt);
    return t;
}

// True once the condition holds, false after ms.
template <class Condition>
bool WaitUntil(Condition holds, DWORD ms)
{
    const ULONGLONG end = GetTickCount64() + ms;
    while (!holds()) {
        if (GetTickCount64() >= end)
            return false;
        Sleep(10);
    }
    return true;
}

// Every frame decoded in its own type, upright.
void ExpectDecoded(const std::vector<Frame>& frames, const char* who)
{
    size_t bad = 0;
    size_t first = frames.size();
    for (size_t i = 0; i < frames.size(); ++i)
        if (!frames[i].decoded || !frames[i].upright) {
            ++bad;
            first = first < i ? first : i;
        }
    EXPECT_EQ(bad, 0u) << who << ": " << bad << " of " << frames.size()
                       << " samples do not decode in their own type, first " << first;
}

// Frames of a colour stream have colour pixels: the scene's bars.
void ExpectColour(const std::vector<Frame>& frames, size_t from, const char* who)
{
    size_t gray = 0;
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].bits == 24 && frames[i].colourPixels == 0)
            ++gray;
    EXPECT_GT(frames.size(), from) << who;
    EXPECT_EQ(gray, 0u) << who << ": colour samples with a gray picture";
}

bool Aborted(Graph& g)
{
    for (const auto& e : g.DrainEvents())
        if (e.first == EC_ERRORABORT)
            return true;
    return false;
}

class SharedCameraTest : public StreamsTest {
protected:
    void SetUp() override
    {
        StreamsTest::SetUp();
        UseIni(kSharedIni);
    }
    // Stops stream i and says how long the Stop took.
    DWORD TimedStop(size_t i)
    {
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(Control(i)->Stop(), S_OK);
        return static_cast<DWORD>(GetTickCount64() - before);
    }
};

// Fault 1: a size change on one filter, through SetFormat while both run, is refused with a
// clear answer and the sibling streams on untouched (no end, no type it did not ask for).
TEST_F(SharedCameraTest, SizeChangeOnOneFilterLeavesTheOtherStreamAlone)
{
    BuildStreams(2, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(WaitAll(5, 5000));
    OwnedType small;
    MakeType(&small, MEDIASUBTYPE_RGB24, 320, 240);
    for (int round = 0; round < 10; ++round) {
        const size_t i = round % 2;
        EXPECT_EQ(ConfigOf(S(i).Camera())->SetFormat(small.Ptr()), VFW_E_TYPE_NOT_ACCEPTED)
            << "round " << round;
        ASSERT_TRUE(WaitAll(3, 5000)) << "round " << round;
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(ConnectionOf(S(k).Out().Get()).width, 640) << "round " << round;
            EXPECT_EQ(FormatOf(S(k).Camera()).width, 640) << "round " << round;
        }
    }
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_FALSE(Aborted(*m_graphs[k])) << "stream " << k << " was ended";
        EXPECT_EQ(S(k).Log().TypeChanges(), 0u) << "stream " << k << " changed its type";
        ExpectEveryFrame(S(k).Log().Frames(), k ? "stream 1" : "stream 0");
        ExpectConnectionsAgree(S(k), "after the refused changes");
    }
}

// Fault 1, the SDK's side: the camera's size changed under two running streams (as the page's
// buttons do): each stream goes on in a type its own downstream accepts, carried by a sample;
// none is ended, and every sample decodes in its own type.
TEST_F(SharedCameraTest, SizeChangedOnTheSdkSideReachesEveryStream)
{
    BuildStreams(2, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(WaitAll(5, 5000));
    const int h = HandleOf(S(0).Camera());
    SdkCalls sdk;
    ASSERT_TRUE(sdk.Bind());
    CameraCapability cap = {};
    ASSERT_EQ(sdk.getCapability(h, &cap), 0);
    ASSERT_GE(cap.resolutionPresetCount, 3);
    const int sizes[] = {2, 1, 2, 1};  // 320x240, 640x480, ...
    for (int round = 0; round < 4; ++round) {
        ResolutionRecord r = cap.resolutionPresets[sizes[round]];
        ASSERT_EQ(sdk.setResolution(h, &r), 0);
        const LONG width = sizes[round] == 2 ? 320 : 640;
        for (size_t k = 0; k < 2; ++k)
            EXPECT_TRUE(WaitUntil([&] { return ConnectionOf(S(k).Out().Get()).width == width; },
                                  3000))
                << "stream " << k << ", round " << round;
        ASSERT_TRUE(WaitAll(5, 5000)) << "round " << round;
    }
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_FALSE(Aborted(*m_graphs[k])) << "stream " << k << " was ended";
        EXPECT_GE(S(k).Log().TypeChanges(), 4u) << "stream " << k;
        ExpectDecoded(S(k).Log().Frames(), k ? "stream 1" : "stream 0");
        ExpectConnectionsAgree(S(k), "after the SDK's changes");
    }
}

// Fault 2: an RGB24 stream keeps colour pixels while another filter of the slot, not streaming,
// asks for gray (SetOutputFormat, a connection in RGB8), and while that one streams gray.
TEST_F(SharedCameraTest, AColourStreamStaysColourWhileASiblingAsksForGray)
{
    OwnedType colour, gray;
    MakeType(&colour, MEDIASUBTYPE_RGB24, 640, 480);
    MakeType(&gray, MEDIASUBTYPE_RGB8, 640, 480);
    IBaseFilter* idle = NewFilter(0);
    ASSERT_NE(idle, nullptr);
    BuildStreams(1, false, {Downstream::Sink}, {colour.Ptr()});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(5, 5000));
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(idle, IID_IKVCAM_DSHOW);
    ASSERT_EQ(kv->SetOutputFormat(Gray8), S_OK);
    size_t mark = S(0).Log().Count() + 2;
    ASSERT_TRUE(S(0).Log().WaitFor(mark + 10, 5000));
    ExpectColour(S(0).Log().Frames(), mark, "after the idle filter's SetOutputFormat(1)");

    // The other filter connects in RGB8 and then streams gray beside the colour stream.
    m_graphs.emplace_back(new Graph);
    ASSERT_EQ(m_graphs.back()->Create(), S_OK);
    m_streams.emplace_back(new Stream);
    ASSERT_EQ(S(1).Build(m_graphs.back()->graph.Get(), idle, Downstream::Sink, gray.Ptr(), 1),
              S_OK);
    mark = S(0).Log().Count() + 2;
    ASSERT_TRUE(S(0).Log().WaitFor(mark + 10, 5000));
    ExpectColour(S(0).Log().Frames(), mark, "after the sibling's RGB8 connection");
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(S(1).Log().WaitFor(10, 5000));
    mark = S(0).Log().Count() + 2;
    ASSERT_TRUE(S(0).Log().WaitFor(mark + 10, 5000));
    ExpectColour(S(0).Log().Frames(), mark, "beside the gray stream");
    Control(1)->Stop();
    Control(0)->Stop();
    ExpectDecoded(S(0).Log().Frames(), "colour");
    ExpectDecoded(S(1).Log().Frames(), "gray");
    ExpectEveryFrame(S(0).Log().Frames(), "colour");
}

// Fault 3: GetFormat of a connected, streaming pin is its connection's type, whatever another
// filter of the slot selected since.
TEST_F(SharedCameraTest, GetFormatOfAConnectedPinIsItsConnection)
{
    IBaseFilter* other = NewFilter(0);
    ASSERT_NE(other, nullptr);
    BuildStreams(1, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(3, 5000));
    OwnedType small;
    MakeType(&small, MEDIASUBTYPE_RGB8, 320, 240);
    ASSERT_EQ(ConfigOf(other)->SetFormat(small.Ptr()), S_OK);
    const TypeSeen connection = ConnectionOf(S(0).Out().Get());
    const TypeSeen format = FormatOf(S(0).Camera());
    EXPECT_EQ(connection.width, 640);
    EXPECT_EQ(format.width, connection.width);
    EXPECT_EQ(format.height, connection.height);
    EXPECT_TRUE(IsEqualGUID(format.subtype, connection.subtype));
    EXPECT_EQ(FormatOf(other).width, 320);  // the idle filter's own choice stands
    Control(0)->Stop();
    ExpectConnectionsAgree(S(0), "after the sibling's SetFormat");
}

// Fault 4: an orientation change while running is carried like any other change: a sample
// carries the top-down type, the connection holds it, and the frames are upright in it.
TEST_F(SharedCameraTest, OrientationChangeWhileRunningIsCarried)
{
    BuildStreams(1, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(3, 5000));
    for (const LONG height : {-480, 480, -480}) {
        OwnedType flipped;
        MakeType(&flipped, MEDIASUBTYPE_RGB24, 640, height);
        flipped.Vih()->AvgTimePerFrame = FormatOf(S(0).Camera()).interval;
        ASSERT_EQ(ConfigOf(S(0).Camera())->SetFormat(flipped.Ptr()), S_OK) << height;
        EXPECT_TRUE(WaitUntil([&] { return ConnectionOf(S(0).Out().Get()).height == height; },
                              2000));
        EXPECT_EQ(FormatOf(S(0).Camera()).height, height);
        ASSERT_TRUE(S(0).Log().WaitFor(S(0).Log().Count() + 3, 5000));
        EXPECT_EQ(S(0).Log().Frames().back().height, height) << "the samples' type";
    }
    Control(0)->Stop();
    EXPECT_EQ(S(0).Log().TypeChanges(), 3u);
    ExpectDecoded(S(0).Log().Frames(), "flipped stream");
    ExpectConnectionsAgree(S(0), "after the flips");
}

// Fault 5: with the camera silent, no Stop of three streams waits longer than one frame wait:
// a stream that waited for another's frame does not start a whole wait of its own when that
// one's wait ends. Each stream in turn is stopped first, so one of them is such a stream.
TEST_F(SharedCameraTest, NoStopWaitsLongerThanOneFrameWait)
{
    BuildStreams(3, false, {Downstream::Sink, Downstream::Grabber});
    if (HasFatalFailure())
        return;
    for (size_t first = 0; first < 3; ++first) {
        for (size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(SUCCEEDED(Control(i)->Run()));
        ASSERT_TRUE(WaitAll(3, 5000));
        m_sim.KvSimStall(HandleOf(S(0).Camera()), 10000);
        Sleep(300);
        for (size_t n = 0; n < 3; ++n) {
            const size_t i = (first + n) % 3;
            const DWORD took = TimedStop(i);
            printf("[shared] silent camera: stream %zu stopped %s in %lu ms\n", i,
                   n ? "next" : "first", static_cast<unsigned long>(took));
            EXPECT_LE(took, kFrameWaitMs + kStopSlackMs) << "stream " << i << ", stop " << n;
        }
        m_sim.KvSimStall(HandleOf(S(0).Camera()), 0);
    }
}

// Fault 6: SetFormat's reconnection racing the graph's Run: both pins always agree on whether
// and how they are connected, and a run of a connected pair delivers.
TEST_F(SharedCameraTest, AReconnectRacingRunLeavesBothPinsAgreeing)
{
    BuildStreams(1, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    OwnedType types[2];
    MakeType(&types[0], MEDIASUBTYPE_RGB24, 320, 240);
    MakeType(&types[1], MEDIASUBTYPE_RGB24, 640, 480);
    int unconnected = 0;
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> go{false};
        HRESULT setHr = E_FAIL;
        std::thread setter([&] {
            kvtest::ComScope com(COINIT_MULTITHREADED);
            ComPtr<IAMStreamConfig> config = ConfigOf(S(0).Camera());
            while (!go.load())
                Sleep(0);
            // At different moments of the graph's start: before, amid and after the
            // downstream filter's pause.
            const ULONGLONG spinUntil = GetTickCount64() + (round * 7) % 20;
            while (GetTickCount64() < spinUntil)
                Sleep(0);
            setHr = config->SetFormat(types[round % 2].Ptr());
        });
        go = true;
        const HRESULT runHr = Control(0)->Run();
        setter.join();
        const std::string when = "round " + std::to_string(round);
        // Should the graph start the sink in the middle of the reconnection, both pins end
        // unconnected: that they agree is what counts.
        ExpectConnectionsAgree(S(0), when.c_str(), Connection::Either);
        if (SUCCEEDED(runHr) && S(0).Out()->ConnectedTo(ComPtr<IPin>().Put()) == S_OK) {
            const size_t before = S(0).Log().Count();
            EXPECT_TRUE(S(0).Log().WaitFor(before + 3, 5000)) << when << ": nothing delivered";
        }
        EXPECT_TRUE(setHr == S_OK || setHr == VFW_E_NOT_STOPPED) << when << ": " << std::hex
                                                                 << setHr;
        Control(0)->Stop();
        ExpectConnectionsAgree(S(0), (when + ", stopped").c_str(), Connection::Either);
        ComPtr<IPin> peer;
        if (S(0).Out()->ConnectedTo(peer.Put()) != S_OK) {
            ++unconnected;
            ASSERT_EQ(m_graphs[0]->graph->ConnectDirect(S(0).Out().Get(), S(0).In().Get(),
                                                         nullptr),
                      S_OK);
        }
    }
    printf("[shared] reconnect racing Run: %d of 20 rounds left both pins unconnected\n",
           unconnected);
}

// Fault 7: one filter's frame rate is its own: its sibling keeps the camera's rate and its
// connection's interval.
TEST_F(SharedCameraTest, OneFiltersRateDoesNotPaceItsSibling)
{
    BuildStreams(2, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    OwnedType slow;
    MakeType(&slow, MEDIASUBTYPE_RGB24, 640, 480, 1000000);
    ASSERT_EQ(ConfigOf(S(0).Camera())->SetFormat(slow.Ptr()), S_OK);
    ExpectConnectionsAgree(S(0), "after the rate change");
    EXPECT_EQ(ConnectionOf(S(0).Out().Get()).interval, 1000000);
    const REFERENCE_TIME other = ConnectionOf(S(1).Out().Get()).interval;
    EXPECT_EQ(other, 333333);
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(SUCCEEDED(Control(1)->Run()));
    ASSERT_TRUE(S(1).Log().WaitForTimed(3, 5000));
    const size_t slowAt = S(0).Log().Count();
    const size_t fastAt = S(1).Log().Count();
    Sleep(2000);
    const size_t slowGot = S(0).Log().Count() - slowAt;
    const size_t fastGot = S(1).Log().Count() - fastAt;
    Control(0)->Stop();
    Control(1)->Stop();
    EXPECT_GE(fastGot, 45u) << "the sibling was paced by the other filter's rate";
    EXPECT_LE(slowGot, 25u) << "the filter's own rate was not kept";
    EXPECT_EQ(ConnectionOf(S(1).Out().Get()).interval, other);
    EXPECT_EQ(FormatOf(S(1).Camera()).interval, other);
}

// Fault 8: of two SetFormat calls on a running pin, the last S_OK wins, however close together.
TEST_F(SharedCameraTest, TheLastFormatChangeWins)
{
    OwnedType large, small;
    MakeType(&large, MEDIASUBTYPE_RGB24, 1280, 960);
    MakeType(&small, MEDIASUBTYPE_RGB24, 640, 480);
    BuildStreams(1, false, {Downstream::Sink}, {large.Ptr()});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(3, 5000));
    ComPtr<IAMStreamConfig> config = ConfigOf(S(0).Camera());
    for (const DWORD gapMs : {0u, 2u, 10u, 25u}) {
        for (int round = 0; round < 3; ++round) {
            const std::string when =
                std::to_string(gapMs) + " ms apart, round " + std::to_string(round);
            large.Vih()->AvgTimePerFrame = small.Vih()->AvgTimePerFrame =
                FormatOf(S(0).Camera()).interval;
            ASSERT_EQ(config->SetFormat(small.Ptr()), S_OK) << when;
            if (gapMs)
                Sleep(gapMs);
            ASSERT_EQ(config->SetFormat(large.Ptr()), S_OK) << when;
            Sleep(1200);
            S(0).Log().Clear();
            ASSERT_TRUE(S(0).Log().WaitFor(2, 5000)) << when;
            EXPECT_EQ(S(0).Log().Frames().back().width, 1280) << when << ": the frames";
            EXPECT_EQ(ConnectionOf(S(0).Out().Get()).width, 1280) << when;
            EXPECT_EQ(ConnectionOf(S(0).In().Get()).width, 1280) << when << ": downstream";
            EXPECT_EQ(FormatOf(S(0).Camera()).width, 1280) << when;
        }
    }
    Control(0)->Stop();
    ExpectDecoded(S(0).Log().Frames(), "last frames");
    ExpectConnectionsAgree(S(0), "after the changes");
}

// Fault 9: the connection type carries the rate SetFormat fixed, stopped (both pins hold it)
// and running (the sample that carries the new type says it).
TEST_F(SharedCameraTest, TheConnectionTypeCarriesTheRate)
{
    BuildStreams(1, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    ComPtr<IAMStreamConfig> config = ConfigOf(S(0).Camera());
    OwnedType slow;
    MakeType(&slow, MEDIASUBTYPE_RGB24, 640, 480, 1000000);
    ASSERT_EQ(config->SetFormat(slow.Ptr()), S_OK);
    EXPECT_EQ(FormatOf(S(0).Camera()).interval, 1000000);
    EXPECT_EQ(ConnectionOf(S(0).Out().Get()).interval, 1000000);
    EXPECT_EQ(ConnectionOf(S(0).In().Get()).interval, 1000000);
    ExpectConnectionsAgree(S(0), "stopped");

    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(2, 5000));
    OwnedType slower;
    MakeType(&slower, MEDIASUBTYPE_RGB24, 320, 240, 2000000);
    ASSERT_EQ(config->SetFormat(slower.Ptr()), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return ConnectionOf(S(0).Out().Get()).width == 320; }, 4000));
    EXPECT_EQ(ConnectionOf(S(0).Out().Get()).interval, 2000000);
    EXPECT_EQ(FormatOf(S(0).Camera()).interval, 2000000);
    Control(0)->Stop();
    ExpectConnectionsAgree(S(0), "after the running change");
}

// Fault 10: a change refused because the downstream filter is not stopped leaves both pins
// connected as they were, and the next run delivers.
TEST_F(SharedCameraTest, ARefusedChangeLeavesTheConnectionWhole)
{
    BuildStreams(1, false, {Downstream::Sink});
    if (HasFatalFailure())
        return;
    OwnedType small;
    MakeType(&small, MEDIASUBTYPE_RGB24, 320, 240);
    ComPtr<IPin> in = S(0).In();
    PIN_INFO info = {};
    ASSERT_EQ(in->QueryPinInfo(&info), S_OK);
    ComPtr<IBaseFilter> sink(info.pFilter);
    info.pFilter->Release();
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(sink->Pause(), S_OK);
        EXPECT_EQ(ConfigOf(S(0).Camera())->SetFormat(small.Ptr()), VFW_E_NOT_STOPPED);
        ExpectConnectionsAgree(S(0), "refused");
        EXPECT_EQ(ConnectionOf(S(0).Out().Get()).width, 640);
        ASSERT_EQ(sink->Stop(), S_OK);
    }
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    EXPECT_TRUE(S(0).Log().WaitFor(5, 5000)) << "the run after the refusals delivered nothing";
    Control(0)->Stop();
    ExpectDecoded(S(0).Log().Frames(), "after the refusals");
}

// Fault 11: the camera's output format switched over and over under a free-running stream,
// through the SDK on the handle (as the page's buttons do) or by an idle sibling: every sample
// decodes in its own type, colour ones with colour.
struct FormatRaceCase {
    const char* name;
    GUID subtype;
    LONG height;
    bool throughSibling;
};

class FormatRaceTest : public SharedCameraTest,
                       public ::testing::WithParamInterface<FormatRaceCase> {};

TEST_P(FormatRaceTest, EverySampleIsItsOwnType)
{
    const FormatRaceCase& c = GetParam();
    UseIni(kFastSharedIni);
    IBaseFilter* sibling = NewFilter(0);
    ASSERT_NE(sibling, nullptr);
    OwnedType type;
    MakeType(&type, IsEqualGUID(c.subtype, KVCAM_MEDIASUBTYPE_Y800) ? MEDIASUBTYPE_RGB8 : c.subtype,
             640, c.height);
    if (IsEqualGUID(c.subtype, KVCAM_MEDIASUBTYPE_Y800)) {
        type.Get().subtype = KVCAM_MEDIASUBTYPE_Y800;
        type.Vih()->bmiHeader.biCompression = MAKEFOURCC('Y', '8', '0', '0');
        type.Vih()->bmiHeader.biSizeImage = 640 * 480;
        type.Get().lSampleSize = 640 * 480;
    }
    BuildStreams(1, false, {Downstream::Sink}, {type.Ptr()});
    if (HasFatalFailure())
        return;
    const int h = HandleOf(sibling);
    SdkCalls sdk;
    ASSERT_TRUE(sdk.Bind());
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(sibling, IID_IKVCAM_DSHOW);
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(S(0).Log().WaitFor(3, 5000));
    std::atomic<bool> stop{false};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        kvtest::ComScope com(COINIT_MULTITHREADED);
        for (int n = 0; !stop.load(); ++n) {
            const bool gray = n % 2 == 0;
            if (c.throughSibling)
                kv->SetOutputFormat(gray ? Gray8 : Rgb24);
            else
                sdk.setIspOutFormat(h, gray ? IspFormatMono8 : IspFormatBgr24);
            ++switches;
            if (n % 64 == 0)
                Sleep(0);
        }
    });
    Sleep(3000);
    stop = true;
    switcher.join();
    Control(0)->Stop();
    const std::vector<Frame> frames = S(0).Log().Frames();
    printf("[shared] %s: %zu samples, %d switches\n", c.name, frames.size(), switches.load());
    EXPECT_GT(frames.size(), 30u);
    ExpectDecoded(frames, c.name);
    if (c.throughSibling && IsEqualGUID(c.subtype, MEDIASUBTYPE_RGB24))
        ExpectColour(frames, 0, c.name);  // the camera keeps the colour it streams
    ExpectConnectionsAgree(S(0), "after the switches");
}

const FormatRaceCase kFormatRaceCases[] = {
    {"Rgb24BySdk", MEDIASUBTYPE_RGB24, 480, false},
    {"Rgb24TopDownBySdk", MEDIASUBTYPE_RGB24, -480, false},
    {"Rgb8BySdk", MEDIASUBTYPE_RGB8, 480, false},
    {"Y800BySdk", KVCAM_MEDIASUBTYPE_Y800, 480, false},
    {"Rgb24BySibling", MEDIASUBTYPE_RGB24, 480, true},
};

INSTANTIATE_TEST_SUITE_P(Shared, FormatRaceTest, ::testing::ValuesIn(kFormatRaceCases),
                         [](const ::testing::TestParamInfo<FormatRaceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace captest
