// Frames that do not fit: the sample buffers come from an allocator that shows every write past
// their end. Oversize frames, empty frames, a camera that stalls, and the output format switched
// from another thread between the pin's size check and the SDK's conversion.
#include "GuardedAllocator.h"
#include "RelFixture.h"

#include "sdk/CameraSdk.h"

#include <atomic>
#include <thread>

namespace reltest {
namespace {

// Small frames as fast as they are taken: many grabs per second.
constexpr const char kFastIni[] =
    "[Fast]\n"
    "SN=SIM00001\n"
    "FriendlyName=Fast Colour\n"
    "Presets=64x48,160x120,640x480\n"
    "Current=0\n"
    "SensorWidth=2592\n"
    "SensorHeight=1944\n"
    "MaxFps=0\n";

// Owns a guarded allocator (the test's reference).
class Guarded {
public:
    Guarded() : m_allocator(GuardedAllocator::Create()) {}
    ~Guarded()
    {
        if (m_allocator)
            m_allocator->Release();
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    GuardedAllocator* operator->() { return m_allocator; }
    GuardedAllocator* Get() { return m_allocator; }

private:
    GuardedAllocator* m_allocator;
};

using PFN_SetIspOutFormat = int(__stdcall*)(int, UINT);

class FrameFitTest : public RelTest {
protected:
    void SetUp() override
    {
        RelTest::SetUp();
        UseIni(kFastIni);
    }

    // camera -> sink with guarded buffers, connected in the given subtype and size.
    IBaseFilter* Connect(const GUID& subtype, LONG width, LONG height)
    {
        IBaseFilter* camera = NewFilter();
        if (!camera)
            return nullptr;
        m_sink->SetAllocator(m_guard.Get());
        OwnedType type;
        captest::MakeVideoType(type.Ptr(), subtype, width, height);
        BuildSinkGraph(camera, m_sink.Get(), type.Ptr());
        if (::testing::Test::HasFatalFailure())
            return nullptr;
        // The pin took the sink's allocator, so every sample it fills is guarded.
        EXPECT_EQ(m_sink->NotifiedAllocator(), static_cast<IMemAllocator*>(m_guard.Get()));
        return camera;
    }

    captest::Sink m_sink;
    Guarded m_guard;
};

TEST_F(FrameFitTest, OversizeFrameEndsTheStreamWithoutWritingPastTheSample)
{
    for (const GUID& subtype : {MEDIASUBTYPE_RGB8, MEDIASUBTYPE_RGB24}) {
        IBaseFilter* camera = Connect(subtype, 64, 48);
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_sink->WaitForSamples(5, 3000));
        // The whole sensor in one frame: far more than the sample holds.
        ASSERT_EQ(m_sim.KvSimOverrideFrameSize(HandleOf(camera), 2592, 1944, 1), 0);
        LONG_PTR hr = 0;
        EXPECT_TRUE(WaitAbort(3000, &hr));
        EXPECT_EQ(static_cast<HRESULT>(hr), E_FAIL);
        EXPECT_TRUE(WaitForSingleObject(m_sink->EndOfStreamEvent(), 1000) == WAIT_OBJECT_0);
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        EXPECT_EQ(m_guard->CheckAll(), 0) << "a frame was written past its sample";

        // Stopped and started again, the stream works.
        m_sink->Clear();
        m_log.Clear();
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        EXPECT_TRUE(m_sink->WaitForSamples(5, 3000));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        const captest::FrameCheck check = captest::CheckFrames(m_log.Frames());
        EXPECT_EQ(check.undecoded, 0u) << check.first;
        DropFilters();
        m_sink->Clear();
        m_log.Clear();
    }
}

TEST_F(FrameFitTest, EmptyFramesAreSkippedAndTheStreamGoesOn)
{
    IBaseFilter* camera = Connect(MEDIASUBTYPE_RGB24, 64, 48);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_sink->WaitForSamples(3, 3000));
    const int h = HandleOf(camera);
    ASSERT_EQ(m_sim.KvSimOverrideFrameSize(h, 0, 0, 20), 0);
    const size_t before = m_sink->Count();
    // Frames come again after the empty ones; none of them ended the stream.
    ASSERT_TRUE(m_sink->WaitForSamples(before + 30, 5000));
    EXPECT_FALSE(WaitAbort(0));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_EQ(m_guard->CheckAll(), 0);
    // Every delivered sample holds a new picture: an empty frame is never passed on as one
    // (its sample would still hold an older frame).
    const std::vector<captest::Frame> frames = m_log.Frames();
    size_t stale = 0, undecoded = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].decoded) {
            ++undecoded;
            continue;
        }
        if (i > 0 && frames[i].sequence <= previous)
            ++stale;
        previous = frames[i].sequence;
    }
    EXPECT_EQ(undecoded, 0u);
    EXPECT_EQ(stale, 0u) << "of " << frames.size() << " samples, older pictures delivered again";
}

TEST_F(FrameFitTest, StalledCameraSkipsSamplesAndStopStaysPrompt)
{
    IBaseFilter* camera = Connect(MEDIASUBTYPE_RGB8, 160, 120);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_sink->WaitForSamples(3, 3000));
    const int h = HandleOf(camera);
    ASSERT_EQ(m_sim.KvSimStall(h, 1500), 0);
    Sleep(50);
    const size_t during = m_sink->Count();
    Sleep(800);
    EXPECT_LE(m_sink->Count(), during + 1) << "frames flowed through a stall";
    // After the stall frames flow again, without an error.
    EXPECT_TRUE(m_sink->WaitForSamples(during + 10, 4000));
    EXPECT_FALSE(WaitAbort(0));

    // A stop in the middle of a long stall comes back within about one frame wait.
    ASSERT_EQ(m_sim.KvSimStall(h, 20000), 0);
    Sleep(100);
    const ULONGLONG t0 = GetTickCount64();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_LT(GetTickCount64() - t0, 2500u);
    EXPECT_EQ(m_guard->CheckAll(), 0);
}

// The pin reads the SDK's output format, checks the sample against it and then has the SDK
// convert the frame, in the format current at that moment. Another thread switching between
// gray and RGB in between (the resolution page's direct SDK call, the SDK's own window) must
// never make the SDK write three bytes per pixel into a sample sized for one. (On a connected
// pin IKVCAM_DSHOW::SetOutputFormat is a change of the connection's type, refused while the
// stream runs, so only the SDK's own switch reaches the frame path.)
TEST_F(FrameFitTest, FormatSwitchedWhileGrayFramesAreConvertedNeverOverrunsTheSample)
{
    IBaseFilter* camera = Connect(MEDIASUBTYPE_RGB8, 64, 48);
    ASSERT_NE(camera, nullptr);
    const int h = HandleOf(camera);
    PFN_SetIspOutFormat sdkSetFormat = reinterpret_cast<PFN_SetIspOutFormat>(
        reinterpret_cast<void*>(GetProcAddress(m_sim.module, "CameraSetIspOutFormat")));
    ASSERT_NE(sdkSetFormat, nullptr);

    std::atomic<bool> done{false};
    std::atomic<long> switches{0};
    std::thread toggler([&] {
        kvtest::ComScope com(COINIT_MULTITHREADED);
        while (!done.load()) {
            sdkSetFormat(h, IspFormatBgr24);  // as the page does it
            sdkSetFormat(h, IspFormatMono8);
            switches += 2;
        }
    });

    // Each run lasts until a grab sees the RGB format and the stream ends (the sample is too
    // small for it) or a few hundred samples went by.
    int runs = 0, aborts = 0;
    const ULONGLONG end = GetTickCount64() + 3000;
    while (GetTickCount64() < end && m_guard->Overruns() == 0) {
        ++runs;
        if (FAILED(m_graph.control->Run()))
            break;
        const size_t before = m_sink->Count();
        for (int i = 0; i < 30 && m_sink->Count() < before + 300; ++i) {
            if (WaitAbort(10)) {
                ++aborts;
                break;
            }
        }
        m_graph.control->Stop();
    }
    done = true;
    toggler.join();
    const long overruns = m_guard->CheckAll();
    printf("[reliability] format race: %d runs, %d ended by the switch, %zu samples, %ld "
           "switches, %ld samples handed out, %ld overruns\n",
           runs, aborts, m_sink->Count(), switches.load(), m_guard->BuffersHandedOut(), overruns);
    EXPECT_EQ(overruns, 0) << "the SDK wrote past a gray sample after a format switch";
    EXPECT_GT(m_guard->BuffersHandedOut(), 50);
}

}  // namespace
}  // namespace reltest
