// Negotiation through Wine's graph, the test sink and the sample grabber: the type both pins
// hold is the one the pin streams, a refused connection or format change leaves pin and camera
// as they were, SetFormat and SetOutputFormat on a connected pin reconnect (stopped) or change
// the format with the next sample (streaming) when downstream accepts, and frames whose size or
// format changed on the SDK's side are never delivered in a type they do not have. Frames are
// read in the type the receiving pin holds (or the sample's own).
#include "CaptureFixture.h"

#include "sdk/CameraSdk.h"

namespace captest {
namespace {

// The simulated SDK's own entry points, as any caller holding the camera's handle uses them.
// What a refusal must leave as it was.
struct PinState {
    LONG width = 0, height = 0;
    WORD bits = 0;
    int32_t outputFormat = -1;
    ResolutionRecord current = {};
    ResolutionRecord camera = {};  // the SDK's own current resolution
    bool operator==(const PinState& o) const
    {
        return width == o.width && height == o.height && bits == o.bits &&
               outputFormat == o.outputFormat && memcmp(&current, &o.current, sizeof current) == 0 &&
               memcmp(&camera, &o.camera, sizeof camera) == 0;
    }
};

class NegotiationTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        ASSERT_TRUE(m_sdk.Bind());
    }

    ComPtr<IAMStreamConfig> Config(IBaseFilter* camera)
    {
        return Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    }

    PinState StateOf(IBaseFilter* camera)
    {
        PinState s;
        AM_MEDIA_TYPE* mt = nullptr;
        if (SUCCEEDED(Config(camera)->GetFormat(&mt)) && mt) {
            s.width = Vih(*mt)->bmiHeader.biWidth;
            s.height = Vih(*mt)->bmiHeader.biHeight;
            s.bits = Vih(*mt)->bmiHeader.biBitCount;
            DeleteMediaTypeLocal(mt);
        }
        ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
        kv->GetOutputFormat(&s.outputFormat);
        kv->GetCurrentResolution(&s.current);
        m_sdk.getResolution(HandleOf(camera), &s.camera);
        return s;
    }

    // Both pins' connection types, equal, describing a frame in the bits of its subtype.
    void ExpectOneType(IBaseFilter* camera, IPin* input, LONG width, LONG rows, WORD bits)
    {
        OwnedType out, in;
        ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(out.Ptr()), S_OK);
        ASSERT_EQ(input->ConnectionMediaType(in.Ptr()), S_OK);
        EXPECT_TRUE(IsEqualGUID(out.Get().subtype, in.Get().subtype));
        ASSERT_EQ(out.Get().cbFormat, in.Get().cbFormat);
        EXPECT_EQ(memcmp(out.Get().pbFormat, in.Get().pbFormat, out.Get().cbFormat), 0);
        const BITMAPINFOHEADER& bmi = in.Vih()->bmiHeader;
        EXPECT_EQ(bmi.biWidth, width);
        EXPECT_EQ(bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight, rows);
        EXPECT_EQ(bmi.biBitCount, bits);
        EXPECT_TRUE(IsEqualGUID(in.Get().subtype,
                                bits == 8 ? MEDIASUBTYPE_RGB8 : MEDIASUBTYPE_RGB24));
        const DWORD image = static_cast<DWORD>(((width * bits + 31) / 32) * 4 * rows);
        EXPECT_EQ(bmi.biSizeImage, image);
        EXPECT_EQ(in.Get().lSampleSize, image);
    }

    // Runs until count more frames arrived (or the time is up), then stops.
    void StreamFrames(size_t count)
    {
        const size_t before = m_log.Count();
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        EXPECT_TRUE(m_log.WaitFor(before + count, 5000));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
    }

    void ExpectAllDecode(size_t from = 0)
    {
        const std::vector<Frame> frames = m_log.Frames();
        std::vector<Frame> part(frames.begin() + static_cast<ptrdiff_t>(from), frames.end());
        const FrameCheck check = CheckFrames(part);
        EXPECT_EQ(check.undecoded + check.notUpright, 0u) << check.first;
    }

    bool AbortSeen()
    {
        for (const auto& e : m_graph.DrainEvents())
            if (e.first == EC_ERRORABORT)
                return true;
        return false;
    }

    SdkCalls m_sdk;
};

// The proposals whose bit count disagrees with their subtype connect in the subtype's own
// bits: both pins hold that type and the frames decode in it.
TEST_F(NegotiationTest, BothPinsHoldTheTypeThePinStreams)
{
    struct Proposal {
        GUID subtype;
        WORD bits;
    };
    const Proposal proposals[] = {
        {MEDIASUBTYPE_RGB24, 0},  {MEDIASUBTYPE_RGB24, 1},  {MEDIASUBTYPE_RGB24, 4},
        {MEDIASUBTYPE_RGB24, 8},  {MEDIASUBTYPE_RGB24, 16}, {MEDIASUBTYPE_RGB24, 32},
        {MEDIASUBTYPE_RGB24, 48}, {MEDIASUBTYPE_RGB24, 65535}, {MEDIASUBTYPE_RGB8, 24},
        {MEDIASUBTYPE_RGB8, 32},
    };
    for (const Proposal& p : proposals) {
        SCOPED_TRACE(std::to_string(p.bits) + (IsEqualGUID(p.subtype, MEDIASUBTYPE_RGB8) ? " RGB8" : " RGB24"));
        Sink sink;
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        OwnedType proposal;
        MakeVideoType(proposal.Ptr(), p.subtype, 1280, 960);
        proposal.Vih()->bmiHeader.biBitCount = p.bits;
        proposal.Vih()->bmiHeader.biSizeImage = 1280 * 960 * 4;
        BuildSinkGraph(camera, sink.Get(), proposal.Ptr());
        const WORD bits = IsEqualGUID(p.subtype, MEDIASUBTYPE_RGB8) ? 8 : 24;
        ExpectOneType(camera, sink->InputPin(), 1280, 960, bits);
        StreamFrames(3);
        ExpectAllDecode();
        for (const Frame& f : m_log.Frames())
            EXPECT_EQ(f.actualLength, 1280 * 960 * bits / 8);
        DropFilters();
        m_log.Clear();
    }
}

// Downstream refuses the proposal: the connection fails and pin and camera are as before.
TEST_F(NegotiationTest, RefusedConnectionLeavesPinAndCameraAsTheyWere)
{
    Sink sink;
    sink->SetAcceptRules({{MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL}});
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    const PinState before = StateOf(camera);
    ASSERT_EQ(before.width, 640);
    ASSERT_EQ(before.bits, 24);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
    ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);
    m_sim.KvSimClearCallLog(HandleOf(camera));
    OwnedType gray;
    MakeVideoType(gray.Ptr(), MEDIASUBTYPE_RGB8, 1280, 960);
    EXPECT_TRUE(FAILED(m_graph.graph->ConnectDirect(FindPin(camera, PINDIR_OUTPUT).Get(),
                                                     sink->InputPin(), gray.Ptr())));
    EXPECT_TRUE(StateOf(camera) == before);
    EXPECT_EQ(m_sim.KvSimCountCalls(HandleOf(camera), "CameraSetIspOutFormat"), 0);
    // The pin connects afterwards in what it offers, as if nothing had been tried.
    ASSERT_EQ(m_graph.graph->ConnectDirect(FindPin(camera, PINDIR_OUTPUT).Get(), sink->InputPin(),
                                           nullptr),
              S_OK);
    ExpectOneType(camera, sink->InputPin(), 640, 480, 24);
}

// Stopped and connected, SetFormat proposes the type downstream and reconnects: the next Run
// streams the new size, and the frames decode in it.
TEST_F(NegotiationTest, SetFormatWhileStoppedReconnects)
{
    Sink sink;
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    BuildSinkGraph(camera, sink.Get());
    StreamFrames(3);
    for (const GUID& subtype : {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB8}) {
        const bool gray = IsEqualGUID(subtype, MEDIASUBTYPE_RGB8);
        SCOPED_TRACE(gray ? "RGB8" : "RGB24");
        OwnedType small;
        MakeVideoType(small.Ptr(), subtype, 320, 240);
        ASSERT_EQ(Config(camera)->SetFormat(small.Ptr()), S_OK);
        ExpectOneType(camera, sink->InputPin(), 320, 240, gray ? 8 : 24);
        const PinState now = StateOf(camera);
        EXPECT_EQ(now.width, 320);
        EXPECT_EQ(now.outputFormat, gray ? 1 : 0);
        OwnedType in;
        ASSERT_EQ(sink->InputPin()->ConnectionMediaType(in.Ptr()), S_OK);
        m_log.SetType(in.Get());
        const size_t from = m_log.Count();
        StreamFrames(5);
        ExpectAllDecode(from);
        ASSERT_GT(m_log.Count(), from);
        EXPECT_EQ(m_log.Frames().back().actualLength, gray ? 320 * 240 : 320 * 240 * 3);
    }
}

// Refusals: downstream does not take the type, or the camera does not take the size. The call
// fails and nothing changes, camera included; the stream goes on as before.
TEST_F(NegotiationTest, RefusedFormatChangeChangesNothing)
{
    struct Case {
        const char* name;
        GUID subtype;
        LONG width, height;
        bool running;
        HRESULT result;
    } cases[] = {
        {"gray refused downstream, stopped", MEDIASUBTYPE_RGB8, 640, 480, false,
         VFW_E_INVALIDMEDIATYPE},
        {"gray refused downstream, running", MEDIASUBTYPE_RGB8, 640, 480, true, VFW_E_NOT_STOPPED},
        {"gray while running, taken downstream", MEDIASUBTYPE_RGB8, 320, 240, true,
         VFW_E_NOT_STOPPED},
        {"3000x3000 refused by the camera", MEDIASUBTYPE_RGB24, 3000, 3000, false,
         VFW_E_INVALIDMEDIATYPE},
        {"2600x1944 on a 2592x1944 sensor", MEDIASUBTYPE_RGB24, 2600, 1944, false,
         VFW_E_INVALIDMEDIATYPE},
        {"larger than the buffers, running", MEDIASUBTYPE_RGB24, 1280, 960, true,
         VFW_E_NOT_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        // The camera's own type only (QueryAccept refuses the rest), or any at a size the camera
        // refuses.
        if (c.width == 640 || (c.running && c.width != 320))
            sink->SetAcceptRules({{MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL, 640, 480}});
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        BuildSinkGraph(camera, sink.Get());
        if (c.running) {
            ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
            ASSERT_TRUE(m_log.WaitFor(3, 5000));
        }
        const PinState before = StateOf(camera);
        OwnedType wanted;
        MakeVideoType(wanted.Ptr(), c.subtype, c.width, c.height);
        EXPECT_EQ(Config(camera)->SetFormat(wanted.Ptr()), c.result);
        EXPECT_TRUE(StateOf(camera) == before);
        ExpectOneType(camera, sink->InputPin(), 640, 480, 24);
        const size_t from = m_log.Count();
        if (c.running) {
            EXPECT_TRUE(m_log.WaitFor(from + 5, 5000));
            ASSERT_EQ(m_graph.control->Stop(), S_OK);
        } else {
            StreamFrames(5);
        }
        ExpectAllDecode();
        EXPECT_FALSE(AbortSeen());
        for (const Frame& f : m_log.Frames())
            EXPECT_EQ(f.actualLength, 921600);
        DropFilters();
        m_log.Clear();
    }
}

// While running, a change downstream accepts and that fits the buffers goes with the next
// frame: the first sample in the new type carries it, every sample reads right in its type.
TEST_F(NegotiationTest, DynamicChangeWhereDownstreamAccepts)
{
    struct Case {
        const char* name;
        bool viaOutputFormat;
        LONG width, height;
        WORD bits;
    } cases[] = {
        {"SetFormat 320x240", false, 320, 240, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        BuildSinkGraph(camera, sink.Get());
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitFor(5, 5000));
        if (c.viaOutputFormat) {
            ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
            ASSERT_EQ(kv->SetOutputFormat(Gray8), S_OK);
        } else {
            OwnedType wanted;
            MakeVideoType(wanted.Ptr(), MEDIASUBTYPE_RGB24, c.width, c.height);
            ASSERT_EQ(Config(camera)->SetFormat(wanted.Ptr()), S_OK);
        }
        const size_t from = m_log.Count();
        EXPECT_TRUE(m_log.WaitFor(from + 10, 5000));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        // A frame the camera made before the change may still follow in the old type, which
        // it then carries too.
        EXPECT_GE(m_log.TypeChanges(), 1u);
        ExpectAllDecode();
        EXPECT_FALSE(AbortSeen());
        const long image = ((c.width * c.bits + 31) / 32) * 4 * c.height;
        EXPECT_EQ(m_log.Frames().back().actualLength, image);
        OwnedType out;
        ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(out.Ptr()), S_OK);
        EXPECT_EQ(out.Vih()->bmiHeader.biWidth, c.width);
        EXPECT_EQ(out.Vih()->bmiHeader.biBitCount, c.bits);
        DropFilters();
        m_log.Clear();
    }
}

// The size or format changed on the SDK's side while the pin streams (the page's buttons, the
// SDK's window, any caller with the handle): a type of its own where downstream accepts it and
// it fits; otherwise end of stream and EC_ERRORABORT. Never a stale or mis-sized sample.
TEST_F(NegotiationTest, FramesChangedOnTheSdkSideAreNeverDeliveredStale)
{
    // The camera's output format is shared by the streams of its slot, each getting the frame
    // converted into its own format: a gray switch keeps the connection's type, or, where a
    // frame is made gray before the stream sees the switch and downstream takes gray, goes in a
    // gray type the sample carries. Either way every sample reads right in its type.
    struct Case {
        const char* name;
        bool toGray;
        bool accepted;
    } cases[] = {
        {"320x240 preset, accepted", false, true},
        {"gray, converted into the connection's type", true, true},
        {"320x240 preset, refused", false, false},
        {"gray, refused types or not, converted", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        if (!c.accepted) {
            // Takes the connection's type only.
            sink->SetAcceptRules({{MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL, 640, 480}});
        }
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        BuildSinkGraph(camera, sink.Get());
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitFor(5, 5000));
        const int h = HandleOf(camera);
        if (c.toGray) {
            ASSERT_EQ(m_sdk.setIspOutFormat(h, IspFormatMono8), 0);
        } else {
            CameraCapability caps = {};
            ASSERT_EQ(m_sdk.getCapability(h, &caps), 0);
            ASSERT_GE(caps.resolutionPresetCount, 4);
            ResolutionRecord small = caps.resolutionPresets[3];
            ASSERT_EQ(m_sdk.setResolution(h, &small), 0);
        }
        const size_t from = m_log.Count();
        if (c.toGray) {
            EXPECT_TRUE(m_log.WaitFor(from + 10, 5000));
            if (!c.accepted)
                EXPECT_EQ(m_log.TypeChanges(), 0u);
            EXPECT_FALSE(AbortSeen());
        } else if (c.accepted) {
            EXPECT_TRUE(m_log.WaitFor(from + 10, 5000));
            EXPECT_GE(m_log.TypeChanges(), 1u);
        } else {
            EXPECT_TRUE(m_graph.WaitEvent(EC_ERRORABORT, 5000));
        }
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        ExpectAllDecode();
        const std::vector<Frame> frames = m_log.Frames();
        const FrameCheck check = CheckFrames(frames);
        EXPECT_EQ(check.gaps, 0u) << check.first << " (no frame repeated)";
        if (!c.accepted) {
            for (const Frame& f : frames)
                EXPECT_EQ(f.actualLength, 921600);
        }
        DropFilters();
        m_log.Clear();
    }
}

}  // namespace
}  // namespace captest
