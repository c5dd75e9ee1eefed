// Stream configuration as capture applications use it: the capture graph builder finds and
// renders the pin by its category; capabilities, SetFormat and GetFormat; the pin category
// property; the custom camera interface on filter and pin, with and without a camera.
#include "KvCaptureFixture.h"

#include <functional>

namespace captest {
namespace {

// Fill byte for buffers handed to a call. It is not zero, so a field or string terminator the
// callee leaves unwritten shows up in the comparison that follows.
constexpr BYTE kSentinel = 0x5A;

// The helpers ask the filter or its output pin for an interface afresh on each call and keep
// nothing themselves. Graph, frame log, simulator and registry setup come from CaptureTest, so a
// test may drop its filter, make another and use the same helpers on it.
class StreamConfigTest : public CaptureTest {
protected:
    ComPtr<IAMStreamConfig> ConfigOf(IBaseFilter* camera)
    {
        // The object FindPin returns lives until the end of the full expression, so the pin is
        // still held while it is queried.
        return Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    }
    ComPtr<IKVCAM_DSHOW> PinInterface(IBaseFilter* camera)
    {
        return Query<IKVCAM_DSHOW>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IKVCAM_DSHOW);
    }
    ComPtr<IKVCAM_DSHOW> FilterInterface(IBaseFilter* camera)
    {
        // Asks the filter object itself. PinInterface asks the pin, and the tests run both through
        // the same loop to show that they act on one camera.
        return Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
    }

    // GetFormat's type, as width, height (signed), bits and subtype.
    struct Format {
        // The zero defaults are what a caller sees when GetFormat fails or gives no format block,
        // so the caller's own expectations then fail on 0 rather than on garbage.
        LONG width = 0;
        LONG height = 0;
        WORD bits = 0;
        GUID subtype = GUID_NULL;
        // AvgTimePerFrame in units of 100 ns: 500000 is 50 ms, or 20 frames per second.
        REFERENCE_TIME interval = 0;
    };
    // Takes the numbers out of the type and frees it here, so callers own nothing. The check on
    // GetFormat is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value; the null test after it does the stopping.
    Format CurrentFormat(IAMStreamConfig* config)
    {
        Format f;
        AM_MEDIA_TYPE* mt = nullptr;
        EXPECT_EQ(config->GetFormat(&mt), S_OK);
        if (!mt)
            return f;
        if (const VIDEOINFOHEADER* vih = Vih(*mt)) {
            f.width = vih->bmiHeader.biWidth;
            f.height = vih->bmiHeader.biHeight;
            f.bits = vih->bmiHeader.biBitCount;
            f.interval = vih->AvgTimePerFrame;
        }
        f.subtype = mt->subtype;
        // The format block goes first, since its address is read from the structure freed next.
        if (mt->pbFormat)
            CoTaskMemFree(mt->pbFormat);
        CoTaskMemFree(mt);
        return f;
    }
};

// --- capture graph builder ------------------------------------------------------------------

TEST_F(StreamConfigTest, CaptureGraphBuilderFindsAndRendersThePinAndItStreamsEveryFrame)
{
    // Current counts presets from 0, so 1 means 640x480, the width checked after connecting.
    // MaxFps=15 is what the frame count limits further down rest on.
    UseIni("[C]\nSN=SIM00001\nPresets=1280x960,640x480\nCurrent=1\nMaxFps=15\n");
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"Korvanta USB2.0 CAMERA #1"), S_OK);
    ASSERT_EQ(m_graph.AddGrabber(MEDIASUBTYPE_RGB24, &m_log, true), S_OK);

    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, builder.PutVoid()),
              S_OK);
    // Makes the builder work on the fixture's graph, which already holds the camera and the
    // grabber. Without it the builder would make a graph of its own.
    ASSERT_EQ(builder->SetFiltergraph(m_graph.graph.Get()), S_OK);

    ComPtr<IPin> byCategory;
    // FALSE accepts a pin whether connected or not, and 0 asks for the first match. The builder
    // learns the category from the pin's property set, the one PinCategoryIsCapture tests.
    ASSERT_EQ(builder->FindPin(camera, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                               FALSE, 0, byCategory.Put()),
              S_OK);
    EXPECT_EQ(byCategory.Get(), FindPin(camera, PINDIR_OUTPUT).Get());
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera,
                                     IID_IAMStreamConfig, config.PutVoid()),
              S_OK);
    // A preview pin it has not.
    ComPtr<IPin> preview;
    EXPECT_TRUE(FAILED(builder->FindPin(camera, PINDIR_OUTPUT, &PIN_CATEGORY_PREVIEW,
                                        &MEDIATYPE_Video, FALSE, 0, preview.Put())));

    // Connects camera, grabber and renderer in that order, so each frame passes the grabber on its
    // way to the renderer.
    ASSERT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera,
                                    m_graph.grabberFilter.Get(), m_graph.renderer.Get()),
              S_OK);
    OwnedType connected;
    ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
    // The log needs the agreed type to read the samples. It exists only once the pins are
    // connected, and it has to be set before Run brings the first frame.
    m_log.SetType(connected.Get());
    EXPECT_EQ(connected.Vih()->bmiHeader.biWidth, 640);

    // Run as an application does; the camera makes 15 frames per second and every one arrives.
    const uint32_t madeBefore = [&] {
        // Frames made before Run are counted so that the last check can tell a fresh first frame
        // from one left over from before the start.
        uint32_t n = 0;
        m_sim.KvSimGetFramesMade(HandleOf(camera), &n);
        return n;
    }();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    // Two seconds at 15 frames per second make about 30 frames. The limits of 20 and 40 leave room
    // for a slow start and for timing, but not for a source that runs unpaced.
    Sleep(2000);
    const ULONGLONG stopAt = GetTickCount64();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_LT(GetTickCount64() - stopAt, 1500u) << "stop waits at most for one frame";
    uint32_t madeAfter = 0;
    // Read only after Stop, so it also counts frames the camera made after the last one delivered.
    // The check below allows 3 of those.
    m_sim.KvSimGetFramesMade(HandleOf(camera), &madeAfter);

    const std::vector<Frame> frames = m_log.Frames();
    // No gap from the first frame on.
    const FrameCheck check = CheckFrames(frames);
    EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
    // Fatal, because front() and back() below need at least one frame.
    ASSERT_GE(frames.size(), 20u);
    EXPECT_LE(frames.size(), 40u) << "at the camera's rate, not faster";
    // The camera made hardly a frame more than reached the grabber before it stopped.
    EXPECT_LE(madeAfter - frames.back().sequence, 3u);
    EXPECT_GT(frames.front().sequence, madeBefore);
}

// What a capture application does through the standard interfaces alone: list every
// resolution, pick one, set exposure and gain, switch the camera to software triggering, and
// stream the chosen format.
TEST_F(StreamConfigTest, CaptureApplicationPicksAFormatAdjustsTheCameraAndStreamsIt)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"Korvanta USB2.0 CAMERA #1"), S_OK);
    ASSERT_EQ(m_graph.AddGrabber(GUID_NULL, &m_log, true), S_OK);
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, builder.PutVoid()),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(m_graph.graph.Get()), S_OK);
    // All three interfaces are looked up by category and media type, starting from the camera
    // filter, so the test needs to know neither the pin nor the custom interface. The lambda uses
    // the builder by reference and works only once the graph is set.
    auto find = [&](REFIID iid, void** out) {
        return builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera, iid, out);
    };
    ComPtr<IAMStreamConfig> config;
    ComPtr<IAMVideoProcAmp> amp;
    ComPtr<IAMCameraControl> control;
    ASSERT_EQ(find(IID_IAMStreamConfig, config.PutVoid()), S_OK);
    ASSERT_EQ(find(IID_IAMVideoProcAmp, amp.PutVoid()), S_OK);
    ASSERT_EQ(find(IID_IAMCameraControl, control.PutVoid()), S_OK);

    // Every resolution, and the one of 641 x 480.
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    AM_MEDIA_TYPE* chosen = nullptr;
    std::vector<SIZE> sizes;
    // Each type GetStreamCaps returns belongs to the caller. The loop keeps the first one 641 wide
    // and frees the others at once.
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
        sizes.push_back(caps.MaxOutputSize);
        // Without the test on chosen, a second entry of the same width would replace the first and
        // leak it.
        if (caps.MaxOutputSize.cx == 641 && !chosen)
            chosen = mt;
        else
            DeleteMediaTypeLocal(mt);
    }
    ASSERT_EQ(sizes.size(), 6u);
    EXPECT_EQ(sizes[0].cx, 1280);
    EXPECT_EQ(sizes[4].cx, 642);
    ASSERT_NE(chosen, nullptr);
    ASSERT_EQ(config->SetFormat(chosen), S_OK);
    // SetFormat does not take over the type, so it is freed here. The format read back below must
    // come from the pin's own state.
    DeleteMediaTypeLocal(chosen);

    // 50 ms exposure (20 frames per second) and the highest gain.
    ASSERT_EQ(control->Set(CameraControl_Exposure, 500, CameraControl_Flags_Manual), S_OK);
    LONG low = 0, high = 0, step = 0, byDefault = 0, flags = 0;
    ASSERT_EQ(amp->GetRange(VideoProcAmp_Gain, &low, &high, &step, &byDefault, &flags), S_OK);
    // With an empty range, setting the highest gain would prove nothing.
    ASSERT_LT(low, high);
    ASSERT_EQ(amp->Set(VideoProcAmp_Gain, high, VideoProcAmp_Flags_Manual), S_OK);
    LONG gain = 0;
    ASSERT_EQ(amp->Get(VideoProcAmp_Gain, &gain, &flags), S_OK);
    EXPECT_EQ(gain, high);
    const Format format = CurrentFormat(config.Get());
    EXPECT_EQ(format.width, 641);
    EXPECT_EQ(format.interval, 500000) << "the camera's exposure limits its rate";
    // Software triggering: the pin fires one trigger for every frame it waits for.
    ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 1, VideoProcAmp_Flags_Manual), S_OK);

    ASSERT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera,
                                    m_graph.grabberFilter.Get(), m_graph.renderer.Get()),
              S_OK);
    OwnedType connected;
    ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
    ASSERT_EQ(connected.Vih()->bmiHeader.biWidth, 641);
    ASSERT_EQ(connected.Vih()->bmiHeader.biHeight, 480);
    m_log.SetType(connected.Get());
    const int h = HandleOf(camera);
    // Cleared just before Run, so the triggers counted at the end belong to this run.
    m_sim.KvSimClearCallLog(h);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(10, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    const FrameCheck check = CheckFrames(m_log.Frames());
    EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
    // At least, not exactly: a trigger may have been fired for a frame that Stop kept from
    // arriving, while no frame can arrive without one.
    EXPECT_GE(m_sim.KvSimCountCalls(h, "CameraSoftTriggerEx"), static_cast<int>(m_log.Count()));
}

// --- capabilities ---------------------------------------------------------------------------

struct CapsCase {
    const char* name;
    // A std::string because some cases build their preset list with Presets().
    std::string ini;
    int count;             // GetNumberOfCapabilities
    // When set, entry 0 must come back with its sides swapped: preset 1280x960 is reported as
    // 960x1280.
    bool rotated;
};

// Builds a list of n sizes that all differ, since both sides grow with the index. Presets(2) gives
// "320x240,336x248", and the 25th size is 704x432. For n = 0 the list is empty.
std::string Presets(int n)
{
    std::string list;
    for (int i = 0; i < n; ++i) {
        if (i)
            list += ",";
        list += std::to_string(320 + 16 * i) + "x" + std::to_string(240 + 8 * i);
    }
    return list;
}

// The structure GetStreamCaps is to fill for an entry of this type.
VIDEO_STREAM_CONFIG_CAPS ExpectedCaps(const AM_MEDIA_TYPE& mt)
{
    VIDEO_STREAM_CONFIG_CAPS caps;
    // Clears the padding as well as the fields. The members up to ShrinkGranularityY end at byte
    // 100 and the 64-bit MinFrameInterval starts at 104, so four bytes lie between them, and the
    // test compares whole structures with memcmp.
    memset(&caps, 0, sizeof caps);
    const BITMAPINFOHEADER& bmi = Vih(mt)->bmiHeader;
    const SIZE size = {bmi.biWidth, bmi.biHeight};
    caps.guid = FORMAT_VideoInfo;
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = size;
    // Smallest and largest are the same because an entry offers one fixed size, with no scaling or
    // cropping range.
    caps.MinOutputSize = caps.MaxOutputSize = size;
    // In units of 100 ns: 333333 is 30 frames per second, and 10000000 below is one second, or one
    // frame per second.
    caps.MinFrameInterval = 333333;
    caps.MaxFrameInterval = 10000000;
    // Widened to 64 bits before multiplying, because the products can exceed a LONG and must be
    // capped, not wrapped.
    const long long s = mt.lSampleSize;
    caps.MinBitsPerSecond = s * 8 > 2147483647LL ? 2147483647 : static_cast<LONG>(s * 8);
    // 240 is 8 bits times 30 frames per second. A 640x480 RGB24 image has 921600 bytes, giving
    // 7372800 bits per second at the lowest rate and 221184000 at the highest.
    caps.MaxBitsPerSecond = s * 240 > 2147483647LL ? 2147483647 : static_cast<LONG>(s * 240);
    return caps;
}

// Opens a camera for each preset list, compares every capability with ExpectedCaps built from the
// type returned beside it, then tries the indexes and null pointers at the edges.
TEST_F(StreamConfigTest, OneCapabilityPerTableEntry)
{
    // The expected count is the number of presets, at most 20, plus one entry for the resolution
    // at open. Five presets give 6, twenty-five give 21, and an empty list still gives 1.
    const CapsCase cases[] = {
        {"no presets", "[C]\nSN=SIM00001\nPresets=\nCurrent=800x600\nSensorWidth=1024\nSensorHeight=768\n",
         1, false},
        {"five presets",
         "[C]\nSN=SIM00001\nPresets=1280x960,1024x768,800x600,640x480,320x240\nCurrent=2\n", 6,
         false},
        {"twenty presets", "[C]\nSN=SIM00001\nPresets=" + Presets(20) + "\n", 21, false},
        {"twenty-five presets, twenty kept", "[C]\nSN=SIM00001\nPresets=" + Presets(25) + "\n", 21,
         false},
        {"rotated", "[C]\nSN=SIM00001\nPresets=1280x960,1024x768,800x600,640x480,320x240\nRotation=1\n",
         6, true},
        {"bit rates beyond 32 bits",
         "[C]\nSN=SIM00001\nPresets=16384x5500,5472x3648,640x480\nCurrent=2\n", 4, false},
    };
    for (const CapsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are in place before the filter is created, and the filter is dropped at the
        // end of the case, so each camera opens with its own case's settings.
        UseIni(c.ini.c_str());
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        ComPtr<IAMStreamConfig> config = ConfigOf(camera);
        int count = -1, size = -1;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
        EXPECT_EQ(size, 128);

        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            // One byte longer than the structure, so that the output can start at caps + 1, an
            // address a 64-bit field is not aligned to.
            BYTE caps[sizeof(VIDEO_STREAM_CONFIG_CAPS) + 1];
            memset(caps, kSentinel, sizeof caps);
            ASSERT_EQ(config->GetStreamCaps(i, &mt, caps + 1), S_OK) << i;  // unaligned on purpose
            ASSERT_NE(mt, nullptr);
            ASSERT_NE(Vih(*mt), nullptr);
            const VIDEO_STREAM_CONFIG_CAPS expected = ExpectedCaps(*mt);
            // Covers all 128 bytes. Fields the pin has no value for must be written as zero, or
            // the sentinel shows through here.
            EXPECT_EQ(memcmp(caps + 1, &expected, sizeof expected), 0) << "capability " << i;
            const BITMAPINFOHEADER& bmi = Vih(*mt)->bmiHeader;
            if (c.rotated && i == 0) {
                EXPECT_EQ(bmi.biWidth, 960);
                EXPECT_EQ(bmi.biHeight, 1280);
            }
            if (std::string(c.name) == "five presets" && i == count - 1) {
                EXPECT_EQ(bmi.biWidth, 800);  // the resolution at open, repeating preset 2
                EXPECT_EQ(bmi.biHeight, 600);
            }
            // 16384 x 5500 x 3 is 270336000 bytes, and times 8 that is 2162688000 bits, just above
            // 2147483647. So even the lowest rate is capped.
            if (bmi.biWidth == 16384) {
                EXPECT_EQ(reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps + 1)->MinBitsPerSecond,
                          2147483647);
            }
            // The case between the two: 5472 x 3648 x 3 x 8 is 479084544 and fits, but 30 times
            // that does not, so only the highest rate is capped.
            if (bmi.biWidth == 5472) {
                const auto* got = reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps + 1);
                EXPECT_EQ(got->MinBitsPerSecond, 5472 * 3648 * 3 * 8);
                EXPECT_EQ(got->MaxBitsPerSecond, 2147483647);
            }
            DeleteMediaTypeLocal(mt);
        }

        // Past the end: S_FALSE, nothing written; before the start: E_INVALIDARG.
        AM_MEDIA_TYPE* untouched = reinterpret_cast<AM_MEDIA_TYPE*>(1);
        BYTE caps[sizeof(VIDEO_STREAM_CONFIG_CAPS)];
        memset(caps, kSentinel, sizeof caps);
        EXPECT_EQ(config->GetStreamCaps(count, &untouched, caps), S_FALSE);
        EXPECT_EQ(untouched, reinterpret_cast<AM_MEDIA_TYPE*>(1));
        EXPECT_EQ(caps[0], kSentinel);
        EXPECT_EQ(config->GetStreamCaps(-1, &untouched, caps), E_INVALIDARG);
        // Both outputs are optional: with a valid index and nothing to fill, the call still
        // succeeds.
        EXPECT_EQ(config->GetStreamCaps(0, nullptr, nullptr), S_OK);
        EXPECT_EQ(config->GetNumberOfCapabilities(nullptr, &size), E_POINTER);
        DropFilters();
    }
}

// --- SetFormat and GetFormat ----------------------------------------------------------------

TEST_F(StreamConfigTest, SetFormatSelectsAnEntryOrMakesTheLastOneCustom)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    ComPtr<IKVCAM_DSHOW> kv = FilterInterface(camera);
    EXPECT_EQ(config->SetFormat(nullptr), E_POINTER);
    EXPECT_EQ(config->GetFormat(nullptr), E_POINTER);

    // RGB24 at the size of preset 2.
    OwnedType preset;
    MakeVideoType(preset.Ptr(), MEDIASUBTYPE_RGB24, 641, 480);
    ASSERT_EQ(config->SetFormat(preset.Ptr()), S_OK);
    Format f = CurrentFormat(config.Get());
    EXPECT_EQ(f.width, 641);
    EXPECT_EQ(f.height, 480);
    EXPECT_EQ(f.bits, 24);
    ResolutionRecord current = {};
    ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
    // Presets report their position in the list, counted from 0; the last entry, which can turn
    // custom, reports 255.
    EXPECT_EQ(current.index, 2);

    // A negative height selects the entry of its absolute height; GetFormat reports bottom-up.
    OwnedType topDown;
    MakeVideoType(topDown.Ptr(), MEDIASUBTYPE_RGB24, 320, -240);
    ASSERT_EQ(config->SetFormat(topDown.Ptr()), S_OK);
    f = CurrentFormat(config.Get());
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
    EXPECT_EQ(current.index, 3);

    // A size two entries have (preset 1 and the camera's own at open, listed last): the
    // highest of them is selected, by SetFormat and by a connection alike.
    OwnedType twice;
    MakeVideoType(twice.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
    ASSERT_EQ(config->SetFormat(twice.Ptr()), S_OK);
    ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
    EXPECT_EQ(current.index, 255) << "SetFormat took a lower entry of the same size";
    // Moves the selection away to preset 3 first. Otherwise the 255 expected after connecting
    // could simply be left over from the SetFormat above.
    ASSERT_EQ(config->SetFormat(topDown.Ptr()), S_OK);
    {
        captest::Sink sink;
        BuildSinkGraph(camera, sink.Get(), twice.Ptr());
        ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
        EXPECT_EQ(current.index, 255) << "the connection took a lower entry of the same size";
        // Called inside the block, so the filters are let go while the sink they were connected to
        // still exists.
        DropFilters();
    }
    // The old filter was dropped, so the camera pointer and both interfaces are fetched again; the
    // old ones would lead to the wrong object.
    camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    config = ConfigOf(camera);
    kv = FilterInterface(camera);

    // RGB8 at a size no entry has: the last entry becomes that size at offset 0, 0.
    int before = 0, size = 0;
    // Taken before the custom size is set, to show that the last entry is replaced and the list
    // does not grow.
    ASSERT_EQ(config->GetNumberOfCapabilities(&before, &size), S_OK);
    OwnedType custom;
    MakeVideoType(custom.Ptr(), MEDIASUBTYPE_RGB8, 720, 576);
    ASSERT_EQ(config->SetFormat(custom.Ptr()), S_OK);
    f = CurrentFormat(config.Get());
    EXPECT_EQ(f.width, 720);
    EXPECT_EQ(f.height, 576);
    EXPECT_EQ(f.bits, 8);
    EXPECT_TRUE(IsEqualGUID(f.subtype, MEDIASUBTYPE_RGB8));
    int after = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&after, &size), S_OK);
    EXPECT_EQ(after, before);
    ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
    // Zeroed first, because memcmp below compares the whole record: offsets, zoom sizes,
    // description and reserved fields must all come back as zero.
    ResolutionRecord expected = {};
    expected.index = 255;
    expected.fieldWidth = expected.width = 720;
    expected.fieldHeight = expected.height = 576;
    EXPECT_EQ(memcmp(&current, &expected, sizeof expected), 0);
    AM_MEDIA_TYPE* last = nullptr;
    // The capability structure is not wanted here, so null is passed for it; the type alone shows
    // the new size.
    ASSERT_EQ(config->GetStreamCaps(after - 1, &last, nullptr), S_OK);
    EXPECT_EQ(Vih(*last)->bmiHeader.biWidth, 720);
    DeleteMediaTypeLocal(last);
    int32_t format = -1;
    // The subtype sets the output format as well: choosing RGB8 through SetFormat shows up here as
    // Gray8.
    ASSERT_EQ(kv->GetOutputFormat(&format), S_OK);
    EXPECT_EQ(format, Gray8);
}

// Each case spoils one thing in a type that would otherwise be accepted. RGB8 at 800x600 differs
// from the starting state in depth and size and matches no entry, so a refusal that had already
// applied some of it would show in the format, the selected record or the last entry.
TEST_F(StreamConfigTest, BadFormatsAreRefusedAndChangeNothing)
{
    struct Bad {
        const char* name;
        std::function<void(AM_MEDIA_TYPE*)> edit;
        HRESULT expected;
    };
    // The short format case is one byte under the 88 bytes of a VIDEOINFOHEADER. A missing format
    // block is the one fault answered with E_UNEXPECTED; the others give E_INVALIDARG.
    const Bad bad[] = {
        {"YUY2", [](AM_MEDIA_TYPE* mt) { mt->subtype = MEDIASUBTYPE_YUY2; }, E_INVALIDARG},
        {"VIDEOINFOHEADER2", [](AM_MEDIA_TYPE* mt) { mt->formattype = FORMAT_VideoInfo2; },
         E_INVALIDARG},
        {"audio", [](AM_MEDIA_TYPE* mt) { mt->majortype = MEDIATYPE_Audio; }, E_INVALIDARG},
        {"variable-size samples", [](AM_MEDIA_TYPE* mt) { mt->bFixedSizeSamples = FALSE; },
         E_INVALIDARG},
        {"short format", [](AM_MEDIA_TYPE* mt) { mt->cbFormat = 87; }, E_INVALIDARG},
        {"no format block",
         [](AM_MEDIA_TYPE* mt) {
             CoTaskMemFree(mt->pbFormat);
             // Cleared after freeing, so that OwnedType does not free the block again. cbFormat
             // keeps its value, so the type still claims a block it no longer has.
             mt->pbFormat = nullptr;
         },
         E_UNEXPECTED},
        {"zero width", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biWidth = 0; }, E_INVALIDARG},
        {"negative width", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biWidth = -640; },
         E_INVALIDARG},
        {"zero height", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biHeight = 0; },
         E_INVALIDARG},
        {"image beyond 32 bits",
         [](AM_MEDIA_TYPE* mt) {
             // 100000 x 100000 is 10000000000 bytes even at one byte per pixel, more than 32 bits
             // can hold.
             VihOf(mt)->bmiHeader.biWidth = 100000;
             VihOf(mt)->bmiHeader.biHeight = 100000;
         },
         E_INVALIDARG},
    };
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    ComPtr<IKVCAM_DSHOW> kv = FilterInterface(camera);
    ResolutionRecord lastBefore = {};
    AM_MEDIA_TYPE* lastType = nullptr;
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    ASSERT_EQ(config->GetStreamCaps(count - 1, &lastType, nullptr), S_OK);
    // Copied out before the type is freed; the loop compares the last entry with this width after
    // each refusal.
    const LONG lastWidth = Vih(*lastType)->bmiHeader.biWidth;
    DeleteMediaTypeLocal(lastType);
    ASSERT_EQ(kv->GetCurrentResolution(&lastBefore), S_OK);
    // Drops the calls made while opening the camera, so the count at the end sees only what the
    // refused formats caused.
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);

    for (const Bad& b : bad) {
        // A new type for each case, so that one edit does not carry over into the next.
        OwnedType type;
        MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB8, 800, 600);
        b.edit(type.Ptr());
        EXPECT_EQ(config->SetFormat(type.Ptr()), b.expected) << b.name;
        Format f = CurrentFormat(config.Get());
        EXPECT_EQ(f.width, 640) << b.name;
        EXPECT_EQ(f.bits, 24) << b.name;
        ResolutionRecord now = {};
        ASSERT_EQ(kv->GetCurrentResolution(&now), S_OK);
        EXPECT_EQ(memcmp(&now, &lastBefore, sizeof now), 0) << b.name;
        ASSERT_EQ(config->GetStreamCaps(count - 1, &lastType, nullptr), S_OK);
        EXPECT_EQ(Vih(*lastType)->bmiHeader.biWidth, lastWidth) << b.name;
        DeleteMediaTypeLocal(lastType);
    }
    EXPECT_EQ(m_sim.KvSimCountCalls(HandleOf(camera), "CameraSetIspOutFormat"), 0);
}

// Both requests are made while the graph runs. The change of depth is refused, the change to a
// smaller size goes through, and the frames gathered on both sides of the switch must still
// decode.
TEST_F(StreamConfigTest, SetFormatWhileStreamingSwitchesTheDeliveredLayout)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    Sink sink;
    BuildSinkGraph(camera, sink.Get());
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    // Some frames in the old size must have arrived first, so that the change really happens in
    // the middle of a stream.
    ASSERT_TRUE(m_log.WaitFor(5, 5000));

    // Same size in gray, which the sink would take: the camera's format is shared by the
    // slot's streams, so a stream changes its format only while stopped. Nothing changes.
    OwnedType gray;
    MakeVideoType(gray.Ptr(), MEDIASUBTYPE_RGB8, 640, 480);
    gray.Vih()->AvgTimePerFrame = 0;
    EXPECT_EQ(ConfigOf(camera)->SetFormat(gray.Ptr()), VFW_E_NOT_STOPPED);
    // A smaller size in RGB24 fits the buffers: a dynamic format change. The first sample of
    // the new size carries the type; every sample reads right in the type the sink was given
    // (the connection's, then the sample's own), none holds a stale or mis-sized frame.
    OwnedType small;
    MakeVideoType(small.Ptr(), MEDIASUBTYPE_RGB24, 320, 240);
    small.Vih()->AvgTimePerFrame = 0;
    ASSERT_EQ(ConfigOf(camera)->SetFormat(small.Ptr()), S_OK);
    // Counted after SetFormat has returned. A frame of the old size may still be on its way, so
    // ten more are awaited before the last one is required to have the new size.
    const size_t switched = m_log.Count();
    ASSERT_TRUE(m_log.WaitFor(switched + 10, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_GE(m_log.TypeChanges(), 1u);
    OwnedType connected;
    ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
    EXPECT_EQ(connected.Vih()->bmiHeader.biWidth, 320);
    const std::vector<Frame> frames = m_log.Frames();
    const FrameCheck check = CheckFrames(frames);
    // Gaps are left out of the sum here, unlike in the streaming tests above: this test asks for
    // whole, upright frames, not for an unbroken sequence across the switch.
    EXPECT_EQ(check.undecoded + check.notUpright, 0u) << check.first;
    // 640 x 480 x 3 is 921600 bytes and 320 x 240 x 3 is 230400. Any other length would be a frame
    // cut or padded to the wrong size.
    for (const Frame& f : frames)
        EXPECT_TRUE(f.actualLength == 921600 || f.actualLength == 230400) << f.actualLength;
    EXPECT_EQ(frames.back().actualLength, 230400);
}

// --- pin category ---------------------------------------------------------------------------

TEST_F(StreamConfigTest, PinCategoryIsCapture)
{
    // Slot 1 has no camera, and the one box expected belongs to that; the tests that use slot 0
    // alone do not set this.
    m_expectedBoxes = 1;
    for (int slot : {0, 1}) {  // with a camera, and without one
        SCOPED_TRACE(slot);
        IBaseFilter* camera = NewFilter(slot);
        ASSERT_NE(camera, nullptr);
        ComPtr<IKsPropertySet> ks =
            Query<IKsPropertySet>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IKsPropertySet);
        ASSERT_TRUE(ks);
        GUID category = GUID_NULL;
        DWORD returned = 0;
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                          sizeof category, &returned),
                  S_OK);
        EXPECT_TRUE(IsEqualGUID(category, PIN_CATEGORY_CAPTURE));
        EXPECT_EQ(returned, 16u);
        // The returned length may be left out as long as there is a buffer to fill.
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                          sizeof category, nullptr),
                  S_OK);
        // Set back to 0 before the next call, so that the 16 checked after it cannot be left over
        // from the previous one.
        returned = 0;
        // The usual way to ask for the size: no buffer, only the length, which is the 16 bytes of
        // a GUID.
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0,
                          &returned),
                  S_OK);
        EXPECT_EQ(returned, 16u);
        returned = 0;
        // Eight bytes cannot hold a GUID. The call fails, yet it still reports the 16 bytes
        // needed.
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 8,
                          &returned),
                  E_UNEXPECTED);
        EXPECT_EQ(returned, 16u);
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0,
                          nullptr),
                  E_POINTER);
        // A real GUID that is no property set, so the set is what gets refused. The next call has
        // the right set and a wrong id, and the two failures have different codes.
        EXPECT_EQ(ks->Get(PIN_CATEGORY_CAPTURE, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                          sizeof category, &returned),
                  E_PROP_SET_UNSUPPORTED);
        EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, nullptr, 0, &category,
                          sizeof category, &returned),
                  E_PROP_ID_UNSUPPORTED);
        DWORD support = 0;
        EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
        // Reading is the only support announced, which agrees with Set answering E_NOTIMPL below.
        EXPECT_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));
        EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr), S_OK);
        EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, &support),
                  E_PROP_ID_UNSUPPORTED);
        EXPECT_EQ(ks->QuerySupported(GUID_NULL, AMPROPERTY_PIN_CATEGORY, &support),
                  E_PROP_SET_UNSUPPORTED);
        EXPECT_EQ(ks->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                          sizeof category),
                  E_NOTIMPL);
    }
}

// --- IKVCAM_DSHOW ---------------------------------------------------------------------------

TEST_F(StreamConfigTest, CustomInterfaceOnFilterAndPinReachesOneCamera)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    // The loop holds a reference to both interfaces at once, and each must give the handle
    // HandleOf finds, so filter and pin share one camera.
    for (const ComPtr<IKVCAM_DSHOW>& kv : {FilterInterface(camera), PinInterface(camera)}) {
        ASSERT_TRUE(kv);
        int32_t handle = 0;
        ASSERT_EQ(kv->GetCameraHandle(&handle), S_OK);
        uint32_t made = 0;
        EXPECT_EQ(m_sim.KvSimGetFramesMade(handle, &made), 0) << "a handle the SDK opened";
        EXPECT_EQ(handle, HandleOf(camera));
        char name[32];
        // The fill contains no zero byte, so the comparison can match only if the call writes the
        // terminator itself.
        memset(name, kSentinel, sizeof name);
        ASSERT_EQ(kv->GetFriendlyName(name), S_OK);
        EXPECT_STREQ(name, "Sim SIM00001");
        EXPECT_EQ(kv->Reserved(nullptr), E_POINTER);
        // Takes any number: the same one twice and then 0 are all answered with S_OK.
        EXPECT_EQ(kv->RegisterPointer(0x1234), S_OK);
        EXPECT_EQ(kv->RegisterPointer(0x1234), S_OK);
        EXPECT_EQ(kv->RegisterPointer(0), S_OK);
        // Null outputs are refused before anything is done.
        EXPECT_EQ(kv->GetCameraHandle(nullptr), E_POINTER);
        EXPECT_EQ(kv->GetFriendlyName(nullptr), E_POINTER);
        EXPECT_EQ(kv->GetCurrentResolution(nullptr), E_POINTER);
        EXPECT_EQ(kv->SetResolution(nullptr), E_POINTER);
        EXPECT_EQ(kv->GetOutputFormat(nullptr), E_POINTER);
    }
}

TEST_F(StreamConfigTest, FriendlyNameFromLinkAndInstanceWhenTheRegisteredOneIsBlank)
{
    m_setup.reset();  // the old keys go first, or their removal takes the new ones along
    // The reset above has to be a statement of its own. In a single reset(new ...) the new setup
    // would be built before the old one is destroyed.
    m_setup.reset(new kvtest::CameraSetup());
    kvtest::ScopedRegKey& key = m_setup->BindSlot(kvtest::SlotClsidOf(0), "SIM00001");
    // Not an empty string: it starts with 0xFF and has a letter after it, and must still count as
    // blank. It is written as raw bytes, including the terminator.
    const BYTE blank[] = {0xFF, 'x', 0};
    ASSERT_TRUE(key.SetRaw("FriendlyName", REG_SZ, blank, sizeof blank));
    ASSERT_TRUE(key.SetDword("Instance", 3));
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    char name[32] = {};
    ASSERT_EQ(FilterInterface(camera)->GetFriendlyName(name), S_OK);
    // The name is put together from the link's name, a '#' and the Instance value 3 set above.
    EXPECT_STREQ(name, "KVSIM#3");
}

// Takes the selection through presets, indexes that are no preset, a full custom record and an
// unusable one, and finally shows that a connection freezes it. The pin stays unconnected until
// the end because SetResolution is refused from then on.
TEST_F(StreamConfigTest, SetResolutionChoosesPresetsOrACustomRecordUntilConnected)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    ASSERT_EQ(count, 6);  // five presets and the resolution at open

    for (const ComPtr<IKVCAM_DSHOW>& kv : {FilterInterface(camera), PinInterface(camera)}) {
        ResolutionRecord r = {};
        r.index = 3;
        ASSERT_EQ(kv->SetResolution(&r), S_OK);
        ResolutionRecord got = {};
        ASSERT_EQ(kv->GetCurrentResolution(&got), S_OK);
        EXPECT_EQ(got.index, 3);
        EXPECT_EQ(got.width, 320);
        EXPECT_STREQ(got.description, "320X240");
        // With six capabilities these are 5, 6, -1 and 1000, and all of them select preset 0. Even
        // 5, the place of the resolution at open in the capability list, is no preset index; that
        // entry goes by 255.
        for (int index : {count - 1, count, -1, 1000}) {
            r.index = index;
            ASSERT_EQ(kv->SetResolution(&r), S_OK);
            ASSERT_EQ(kv->GetCurrentResolution(&got), S_OK);
            EXPECT_EQ(got.index, 0) << index;
        }
    }

    // A custom record comes back byte for byte and shows as the last capability, at its
    // effective (second zoom) size.
    ComPtr<IKVCAM_DSHOW> kv = FilterInterface(camera);
    ResolutionRecord custom = {};
    custom.index = 255;
    memcpy(custom.description, "region", 7);
    // A value in a reserved field, to show that the record is kept whole and not rebuilt from the
    // fields in use.
    custom.reserved[1] = 7;
    custom.fieldHOffset = 16;
    custom.fieldVOffset = 8;
    custom.fieldWidth = custom.width = 800;
    custom.fieldHeight = custom.height = 600;
    // The second zoom size is the one delivered, so the capability below must show 400x300 and not
    // the 800x600 of the record.
    custom.zoomWidthB = 400;
    custom.zoomHeightB = 300;
    ASSERT_EQ(kv->SetResolution(&custom), S_OK);
    ResolutionRecord got = {};
    ASSERT_EQ(kv->GetCurrentResolution(&got), S_OK);
    EXPECT_EQ(memcmp(&got, &custom, sizeof got), 0);
    int after = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&after, &size), S_OK);
    EXPECT_EQ(after, count);
    AM_MEDIA_TYPE* last = nullptr;
    ASSERT_EQ(config->GetStreamCaps(count - 1, &last, nullptr), S_OK);
    EXPECT_EQ(Vih(*last)->bmiHeader.biWidth, 400);
    EXPECT_EQ(Vih(*last)->bmiHeader.biHeight, 300);
    DeleteMediaTypeLocal(last);

    // A custom record no frame can have is refused.
    ResolutionRecord empty = {};
    empty.index = 255;
    EXPECT_EQ(kv->SetResolution(&empty), E_INVALIDARG);
    ASSERT_EQ(kv->GetCurrentResolution(&got), S_OK);
    EXPECT_EQ(memcmp(&got, &custom, sizeof got), 0);

    // Connected, the selection stays: on the filter and on the pin alike.
    Sink sink;
    // The graph is connected with the custom record selected, and the last comparison shows that
    // neither the connection nor the refused calls replaced it.
    BuildSinkGraph(camera, sink.Get());
    ResolutionRecord preset = {};
    preset.index = 1;
    EXPECT_EQ(FilterInterface(camera)->SetResolution(&preset), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(PinInterface(camera)->SetResolution(&preset), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(kv->GetCurrentResolution(&got), S_OK);
    EXPECT_EQ(memcmp(&got, &custom, sizeof got), 0);
}

// The size a record delivers: the second zoom size when both its parts are set, else the
// first likewise, else width and height.
TEST_F(StreamConfigTest, RecordSizeIsTheSecondZoomElseTheFirstElseItsOwn)
{
    struct SizeCase {
        // Width first, then height, both here and in zoomB.
        int zoomA[2];
        int zoomB[2];
        LONG width;
        LONG height;
    };
    // A zoom size counts only if both parts are positive. {640, 0} is ignored and leaves 800x600;
    // {320, 0} as second zoom falls back to the first, 640x480; and -640 x -480 is treated as not
    // set.
    const SizeCase cases[] = {
        {{0, 0}, {0, 0}, 800, 600},     {{640, 480}, {0, 0}, 640, 480},
        {{640, 480}, {320, 240}, 320, 240}, {{0, 0}, {320, 240}, 320, 240},
        {{640, 0}, {0, 0}, 800, 600},   {{640, 480}, {320, 0}, 640, 480},
        {{0, 480}, {0, 240}, 800, 600}, {{-640, -480}, {0, 0}, 800, 600},
    };
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IKVCAM_DSHOW> kv = FilterInterface(camera);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    for (const SizeCase& c : cases) {
        ResolutionRecord r = {};
        r.index = 255;
        r.fieldWidth = r.width = 800;
        r.fieldHeight = r.height = 600;
        r.zoomWidthA = c.zoomA[0];
        r.zoomHeightA = c.zoomA[1];
        r.zoomWidthB = c.zoomB[0];
        r.zoomHeightB = c.zoomB[1];
        // The pin is never connected in this test, so the record can be replaced for each case.
        ASSERT_EQ(kv->SetResolution(&r), S_OK);
        const Format f = CurrentFormat(config.Get());
        EXPECT_EQ(f.width, c.width) << c.zoomA[0] << "x" << c.zoomA[1] << " " << c.zoomB[0] << "x"
                                    << c.zoomB[1];
        EXPECT_EQ(f.height, c.height) << c.zoomA[0] << "x" << c.zoomA[1] << " " << c.zoomB[0]
                                      << "x" << c.zoomB[1];
    }
}

// Connected, the output format is a change of the connection's type: stopped, the pin
// reconnects in it, and both pins hold the gray type.
TEST_F(StreamConfigTest, SetOutputFormatShowsInTheNextTypesAndReconnectsAConnectedPin)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    for (const ComPtr<IKVCAM_DSHOW>& kv : {FilterInterface(camera), PinInterface(camera)}) {
        int32_t format = -1;
        // Each round ends in colour again, so the second interface also starts from 24 bits and
        // its change to gray is a real one.
        ASSERT_EQ(kv->SetOutputFormat(1), S_OK);
        ASSERT_EQ(kv->GetOutputFormat(&format), S_OK);
        EXPECT_EQ(format, 1);
        EXPECT_EQ(CurrentFormat(config.Get()).bits, 8);
        ASSERT_EQ(kv->SetOutputFormat(2), S_OK);  // anything but 1 is 24-bit colour
        ASSERT_EQ(kv->GetOutputFormat(&format), S_OK);
        // The format read back is 0, not the 2 that was set: the value is reduced to gray or
        // colour when stored.
        EXPECT_EQ(format, 0);
        EXPECT_EQ(CurrentFormat(config.Get()).bits, 24);
    }
    Sink sink;
    // The graph is connected but never run. That matters, because a change to gray during
    // streaming is refused, as the test of SetFormat while streaming shows.
    BuildSinkGraph(camera, sink.Get());
    ASSERT_EQ(FilterInterface(camera)->SetOutputFormat(1), S_OK);
    OwnedType connected, received;
    ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
    // The sink's pin is asked too, since a type changed on the camera's side alone would leave the
    // two ends reading the samples differently.
    ASSERT_EQ(sink->InputPin()->ConnectionMediaType(received.Ptr()), S_OK);
    EXPECT_EQ(connected.Vih()->bmiHeader.biBitCount, 8);
    EXPECT_EQ(received.Vih()->bmiHeader.biBitCount, 8);
    EXPECT_TRUE(IsEqualGUID(received.Get().subtype, MEDIASUBTYPE_RGB8));
    EXPECT_EQ(CurrentFormat(config.Get()).bits, 8);
}

// Slot 1 gives a filter without a camera. Its interfaces can still be obtained, and their calls
// must fail cleanly and leave the outputs untouched.
TEST_F(StreamConfigTest, WithoutACameraEverythingButThePointerListAnswersEPointer)
{
    m_expectedBoxes = 1;
    IBaseFilter* camera = NewFilter(1);
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config = ConfigOf(camera);
    ASSERT_TRUE(config);
    OwnedType type;
    MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
    AM_MEDIA_TYPE* mt = nullptr;
    int count = 0, size = 0;
    BYTE caps[128];
    EXPECT_EQ(config->SetFormat(type.Ptr()), E_POINTER);
    EXPECT_EQ(config->GetFormat(&mt), E_POINTER);
    EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), E_POINTER);
    EXPECT_EQ(config->GetStreamCaps(0, &mt, caps), E_POINTER);
    EXPECT_EQ(mt, nullptr);

    for (const ComPtr<IKVCAM_DSHOW>& kv : {FilterInterface(camera), PinInterface(camera)}) {
        ASSERT_TRUE(kv);
        // A value no call here would produce. It is passed to both GetCameraHandle and
        // GetOutputFormat and must be unchanged after them.
        int32_t value = 0x5A5A;
        char name[32] = {};
        ResolutionRecord r = {};
        EXPECT_EQ(kv->GetCameraHandle(&value), E_POINTER);
        EXPECT_EQ(kv->GetFriendlyName(name), E_POINTER);
        EXPECT_EQ(kv->Reserved(nullptr), E_POINTER);
        // The one call that needs no camera, so it succeeds here as well.
        EXPECT_EQ(kv->RegisterPointer(7), S_OK);
        EXPECT_EQ(kv->GetCurrentResolution(&r), E_POINTER);
        EXPECT_EQ(kv->SetResolution(&r), E_POINTER);
        EXPECT_EQ(kv->GetOutputFormat(&value), E_POINTER);
        EXPECT_EQ(kv->SetOutputFormat(1), E_POINTER);
        EXPECT_EQ(value, 0x5A5A);
        EXPECT_EQ(name[0], 0);
    }
}

}  // namespace
}  // namespace captest
