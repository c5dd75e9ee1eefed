// A camera that goes away and comes back, from outside: filters of the slot made by the class
// factory in Wine's graphs, the simulated camera unplugged and plugged back in. The streams stay
// in their state and deliver nothing while it is away, the graph is told both ways, no call waits
// longer than one frame wait, and running streams go on by themselves when it is back.
#include "StreamsFixture.h"

#include "KvProcessFigures.h"

#include "camera/CameraDevice.h"

#include <algorithm>

namespace captest {
namespace {

constexpr const char kIni[] =
    "[Colour]\nSN=SIM00001\nPresets=640x480,320x240\nCurrent=0\nSensorWidth=2592\n"
    "SensorHeight=1944\n";
// The same camera back with a smaller sensor: the size the streams had is no longer made.
constexpr const char kSmallerIni[] =
    "[Colour]\nSN=SIM00001\nPresets=320x240\nCurrent=0\nSensorWidth=320\nSensorHeight=240\n";

constexpr const char kSerial[] = "SIM00001";
constexpr DWORD kFrameWaitMs = 1000;
constexpr DWORD kSlackMs = 250;
// The camera is looked for about once a second; frames come two frame periods after it opens.
constexpr DWORD kBackWithinMs = 3000;

using GainFn = int(__stdcall*)(int, int);
using GetGainFn = int(__stdcall*)(int, int*);

class UnplugTest : public StreamsTest {
protected:
    void SetUp() override
    {
        StreamsTest::SetUp();
        UseIni(kIni);
    }

    // The EC_DEVICE_LOST events (their second parameter) and whether EC_ERRORABORT came, from
    // what the graph's queue holds now or within timeoutMs until wanted is seen.
    bool WaitLost(Graph& g, LONG_PTR wanted, DWORD timeoutMs)
    {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        for (;;) {
            long code;
            LONG_PTR p1, p2;
            if (g.events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
                g.events->FreeEventParams(code, p1, p2);
                if (code == EC_ERRORABORT)
                    m_aborted = true;
                if (code == EC_DEVICE_LOST) {
                    m_lostEvents.push_back(p2);
                    if (p2 == wanted)
                        return true;
                }
                continue;
            }
            if (GetTickCount64() >= end)
                return false;
        }
    }

    // Frames arrive on every stream (n more than now) within timeoutMs.
    bool Flowing(size_t n, DWORD timeoutMs) { return WaitAll(n, timeoutMs); }

    // One filter of the slot into the sample grabber, running and delivering.
    void RunOneStream()
    {
        BuildStreams(1, false, {Downstream::Grabber});
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
        ASSERT_TRUE(Flowing(10, 5000));
    }

    // Every graph is told of the loss within one frame wait.
    void ExpectToldLost()
    {
        for (size_t i = 0; i < m_graphs.size(); ++i)
            ASSERT_TRUE(WaitLost(*m_graphs[i], 0, kFrameWaitMs + kSlackMs)) << "graph " << i;
    }

    // The first frame after the gap (past index from) is a discontinuity.
    static bool DiscontinuityAt(const std::vector<Frame>& frames, size_t from)
    {
        return from < frames.size() && frames[from].discontinuity;
    }

    std::vector<LONG_PTR> m_lostEvents;
    bool m_aborted = false;
};

enum class StateAtLoss { Running, Paused, Stopped };
struct LossCase {
    const char* name;
    StateAtLoss state;
};
const LossCase kLossCases[] = {
    {"Running", StateAtLoss::Running},
    {"Paused", StateAtLoss::Paused},
    {"Stopped", StateAtLoss::Stopped},
};

class UnplugStateTest : public UnplugTest, public ::testing::WithParamInterface<LossCase> {};

// The stream keeps its state while the camera is away and goes on by itself when it is back, on
// a new handle (the old one given back) with the settings the camera had.
TEST_P(UnplugStateTest, StreamGoesOnWhenTheCameraIsBack)
{
    const LossCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildStreams(1, false, {Downstream::Grabber}));
    IMediaControl* control = Control(0);
    const int before = HandleOf(m_filters[0].Get());
    HMODULE sdk = GetModuleHandleA("DOZIDARO_X64.dll");
    auto setGain = reinterpret_cast<GainFn>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "CameraSetAnalogGain")));
    auto getGain = reinterpret_cast<GetGainFn>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "CameraGetAnalogGain")));
    ASSERT_TRUE(setGain && getGain);
    int gain = 0;
    ASSERT_EQ(getGain(before, &gain), 0);
    ASSERT_EQ(setGain(before, gain + 3), 0);  // as the SDK's settings window would

    // Streams for a moment first, so the settings of the camera are known to the module.
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(Flowing(45, 5000));
    if (c.state == StateAtLoss::Paused) {
        ASSERT_TRUE(SUCCEEDED(control->Pause()));
    } else if (c.state == StateAtLoss::Stopped) {
        ASSERT_EQ(control->Stop(), S_OK);
    }

    {
        kvtest::SimUnplugged away(m_sim, kSerial);
        ASSERT_EQ(away.Status(), 0);
        if (c.state != StateAtLoss::Stopped) {
            ASSERT_TRUE(WaitLost(*m_graphs[0], 0, kFrameWaitMs + kSlackMs)) << "not told";
            OAFilterState state = State_Stopped;
            const HRESULT got = control->GetState(0, &state);
            EXPECT_TRUE(got == S_OK || got == VFW_S_CANT_CUE) << std::hex << got;
            EXPECT_EQ(state, c.state == StateAtLoss::Running ? State_Running : State_Paused);
            const size_t during = S(0).Log().Count();
            Sleep(1500);
            EXPECT_EQ(S(0).Log().Count(), during) << "frames while the camera is away";
            EXPECT_GE(S(0).Dropped(), 30) << "missed frames not counted by time";
            EXPECT_LE(S(0).Dropped(), 90);
        } else {
            Sleep(300);
        }
        ASSERT_EQ(away.Replug(), 0);
    }
    const size_t gapAt = S(0).Log().Count();
    if (c.state != StateAtLoss::Stopped) {
        EXPECT_TRUE(WaitLost(*m_graphs[0], 1, kBackWithinMs)) << "return not told";
    }
    // A paused renderer holds the first sample: frames are seen flowing once it runs.
    if (c.state != StateAtLoss::Running) {
        ASSERT_TRUE(SUCCEEDED(control->Run()));
    }
    ASSERT_TRUE(Flowing(10, kBackWithinMs + 2000)) << "no frames after the camera came back";
    const std::vector<Frame> frames = S(0).Log().Frames();
    if (c.state != StateAtLoss::Stopped) {
        EXPECT_TRUE(DiscontinuityAt(frames, gapAt)) << "first sample after the gap";
        EXPECT_EQ(std::count(m_lostEvents.begin(), m_lostEvents.end(), 0), 1);
    }
    const int after = HandleOf(m_filters[0].Get());
    EXPECT_NE(after, before);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1) << "the old handle was not given back";
    int restored = 0;
    EXPECT_EQ(getGain(after, &restored), 0);
    EXPECT_EQ(restored, gain + 3) << "the gain was not put back";
    EXPECT_FALSE(m_aborted);
    EXPECT_EQ(control->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Unplug, UnplugStateTest, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return std::string(info.param.name);
                         });

// Stop, Pause and Run are answered within one frame wait while the camera is away, and a stop
// right as it goes away too.
TEST_F(UnplugTest, StateChangesStayPromptWhileAway)
{
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    IMediaControl* control = Control(0);
    kvtest::SimUnplugged away(m_sim, kSerial);
    ULONGLONG t = GetTickCount64();
    EXPECT_EQ(control->Stop(), S_OK);  // during the loss
    EXPECT_LE(GetTickCount64() - t, kFrameWaitMs + kSlackMs) << "stop during the unplug";
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
    for (int i = 0; i < 2; ++i) {
        t = GetTickCount64();
        EXPECT_TRUE(SUCCEEDED(control->Pause()));
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        EXPECT_EQ(control->Stop(), S_OK);
        EXPECT_LE(GetTickCount64() - t, kFrameWaitMs + kSlackMs) << "round " << i;
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        Sleep(200);
    }
    EXPECT_EQ(m_boxes->Count(), 0);
    ASSERT_EQ(away.Replug(), 0);
    EXPECT_TRUE(Flowing(10, kBackWithinMs + 2000));
    EXPECT_FALSE(m_aborted);
}

// Two filters of the slot, each in a graph of its own: both are told, both go on.
TEST_F(UnplugTest, TwoFiltersOfTheSlotBothGoOn)
{
    ASSERT_NO_FATAL_FAILURE(BuildStreams(2, false, {Downstream::Grabber, Downstream::Sink}));
    for (auto& g : m_graphs)
        ASSERT_TRUE(SUCCEEDED(g->control->Run()));
    ASSERT_TRUE(Flowing(10, 5000));
    {
        kvtest::SimUnplugged away(m_sim, kSerial);
        ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
        Sleep(500);
    }
    for (size_t i = 0; i < m_graphs.size(); ++i)
        EXPECT_TRUE(WaitLost(*m_graphs[i], 1, kBackWithinMs)) << "graph " << i;
    EXPECT_TRUE(Flowing(10, kBackWithinMs + 2000));
    EXPECT_FALSE(m_aborted);
}

// Two filters of the slot, each setting a property of the camera through its own
// IAMVideoProcAmp just before the camera goes away: both are put back when it is back.
TEST_F(UnplugTest, SettingsEachFilterSetJustBeforeTheLossArePutBack)
{
    ASSERT_NO_FATAL_FAILURE(BuildStreams(2, false, {Downstream::Grabber, Downstream::Sink}));
    for (auto& g : m_graphs)
        ASSERT_TRUE(SUCCEEDED(g->control->Run()));
    ASSERT_TRUE(Flowing(45, 5000));  // long enough for the settings to be read once while streaming
    const LONG properties[] = {VideoProcAmp_Contrast, VideoProcAmp_Gain};
    LONG wanted[2] = {};
    for (int f = 0; f < 2; ++f) {
        ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(m_filters[f].Get(), IID_IAMVideoProcAmp);
        ASSERT_TRUE(amp);
        long min = 0, max = 0, step = 0, def = 0, flags = 0, now = 0;
        ASSERT_EQ(amp->GetRange(properties[f], &min, &max, &step, &def, &flags), S_OK);
        ASSERT_EQ(amp->Get(properties[f], &now, &flags), S_OK);
        wanted[f] = now < max ? now + 1 : now - 1;
        ASSERT_EQ(amp->Set(properties[f], wanted[f], VideoProcAmp_Flags_Manual), S_OK);
    }
    {
        kvtest::SimUnplugged away(m_sim, kSerial);
        ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
    }
    for (auto& g : m_graphs)
        ASSERT_TRUE(WaitLost(*g, 1, kBackWithinMs));
    for (int f = 0; f < 2; ++f) {
        for (int of = 0; of < 2; ++of) {
            ComPtr<IAMVideoProcAmp> amp =
                Query<IAMVideoProcAmp>(m_filters[of].Get(), IID_IAMVideoProcAmp);
            long value = 0, flags = 0;
            ASSERT_EQ(amp->Get(properties[f], &value, &flags), S_OK);
            EXPECT_EQ(value, wanted[f]) << "property " << properties[f] << " set by filter " << f
                                        << ", read by filter " << of;
        }
    }
    EXPECT_TRUE(Flowing(10, kBackWithinMs));
    EXPECT_FALSE(m_aborted);
}

// A camera back at another size is not resumed: its stream ends with EC_ERRORABORT.
TEST_F(UnplugTest, CameraBackAtAnotherSizeEndsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    {
        kvtest::SimUnplugged away(m_sim, kSerial);
        ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
        UseIni(kSmallerIni);
    }
    EXPECT_TRUE(m_graphs[0]->WaitEvent(EC_ERRORABORT, kBackWithinMs + 1000));
    const size_t count = S(0).Log().Count();
    Sleep(300);
    EXPECT_EQ(S(0).Log().Count(), count);
    EXPECT_EQ(Control(0)->Stop(), S_OK);
}

// A replug that never comes: the device keeps looking, and the filter is released cleanly.
TEST_F(UnplugTest, ReplugThatNeverComesReleasesCleanly)
{
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    kvtest::SimUnplugged away(m_sim, kSerial);
    ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
    const int tries = m_sim.KvSimCountCalls(0, "CameraInit");
    Sleep(2500);
    EXPECT_GE(m_sim.KvSimCountCalls(0, "CameraInit") - tries, 2) << "not looked for";
    EXPECT_LE(m_sim.KvSimCountCalls(0, "CameraInit") - tries, 4) << "looked for too often";
    const ULONGLONG t = GetTickCount64();
    for (auto& g : m_graphs)
        g->TearDown();
    m_streams.clear();
    m_filters.clear();
    EXPECT_LE(GetTickCount64() - t, kFrameWaitMs + kSlackMs);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
}

// A failing frame wait of a camera that is there is a failure, as before: the stream ends.
TEST_F(UnplugTest, FailureOfACameraThatIsThereEndsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    const int h = HandleOf(m_filters[0].Get());
    ASSERT_EQ(m_sim.KvSimInjectFault("CameraGetImageBufferPriority", h, -1, KVSIM_ALWAYS), 0);
    EXPECT_TRUE(m_graphs[0]->WaitEvent(EC_ERRORABORT, kFrameWaitMs + kSlackMs));
    EXPECT_FALSE(WaitLost(*m_graphs[0], 0, 300));
    EXPECT_TRUE(m_lostEvents.empty());
    EXPECT_EQ(HandleOf(m_filters[0].Get()), h);
    EXPECT_EQ(Control(0)->Stop(), S_OK);
}

// At a fixed rate the time stamps after the gap go on from the graph's clock, not from the count
// of samples before it.
TEST_F(UnplugTest, FixedRateStampsGoOnFromTheClock)
{
    constexpr REFERENCE_TIME kInterval = 500000;  // 20 fps, below the camera's 30
    ASSERT_NO_FATAL_FAILURE(BuildStreams(1, false, {Downstream::Grabber}));
    // The command channel's fixed rate: 0x04000000 + frames per second.
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(m_filters[0].Get(), IID_IAMVideoProcAmp);
    ASSERT_TRUE(amp);
    ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 0x04000000 + 20, VideoProcAmp_Flags_Manual), S_OK);
    ASSERT_TRUE(SUCCEEDED(Control(0)->Run()));
    ASSERT_TRUE(Flowing(10, 5000));
    size_t before = 0;
    ULONGLONG awayMs = 0;
    {
        kvtest::SimUnplugged away(m_sim, kSerial);
        const ULONGLONG t = GetTickCount64();
        ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
        before = S(0).Log().Count();
        Sleep(1500);
        awayMs = GetTickCount64() - t;
    }
    ASSERT_TRUE(Flowing(5, kBackWithinMs + 2000));
    const std::vector<Frame> frames = S(0).Log().Frames();
    ASSERT_GT(frames.size(), before + 1);
    const Frame& last = frames[before - 1];
    const Frame& next = frames[before];
    ASSERT_EQ(last.timeResult, S_OK);
    ASSERT_EQ(next.timeResult, S_OK);
    EXPECT_GE(next.start - last.start, static_cast<REFERENCE_TIME>(awayMs) * 10000 * 8 / 10)
        << "stamps after the gap follow on from the samples before it";
    EXPECT_EQ(last.stop - last.start, kInterval);
    EXPECT_EQ(frames[before + 1].start - next.start, kInterval);
    EXPECT_EQ(Control(0)->Stop(), S_OK);
}

// A stall shorter than the limit is not a loss.
TEST_F(UnplugTest, ShortStallIsNoLoss)
{
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    const int h = HandleOf(m_filters[0].Get());
    ASSERT_EQ(m_sim.KvSimStall(h, 2000), 0);
    EXPECT_FALSE(WaitLost(*m_graphs[0], 0, 2500));
    EXPECT_TRUE(Flowing(10, 3000));
    EXPECT_TRUE(m_lostEvents.empty());
    EXPECT_EQ(HandleOf(m_filters[0].Get()), h);
    EXPECT_FALSE(m_aborted);
}

// 200 unplug and replug cycles of a running graph, the camera looked for every 20 ms (the
// integrator's setting): each unplug is told as a loss and nothing else, each replug opens the
// camera under a new handle, is told as its return, and the stream goes on with a discontinuity.
// Handles, threads and heap stay flat. The figures of the sim's own call log are left out.
TEST_F(UnplugTest, CyclesLeakNothing)
{
    constexpr int kCycles = 200;
    constexpr DWORD kCyclePeriodMs = 20;
    kvtest::ScopedRegKey company(kvtest::kCompanyKey);
    ASSERT_TRUE(company.SetDword(kvcam::kReopenPeriodValue, kCyclePeriodMs));
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    const ULONGLONG started = GetTickCount64();
    kvtest::ProcessFigures first;
    std::vector<ULONGLONG> backMs;
    backMs.reserve(kCycles);  // the test's own memory does not grow over the cycles
    LONG counted = 0;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const int handle = HandleOf(m_filters[0].Get());
        const LONG droppedBefore = S(0).Dropped();
        size_t gapAt = 0;
        ULONGLONG replugAt = 0;
        {
            kvtest::SimUnplugged away(m_sim, kSerial);
            ASSERT_EQ(away.Status(), 0);
            ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
            ASSERT_EQ(m_lostEvents, std::vector<LONG_PTR>{0});
            gapAt = S(0).Log().Count();
            Sleep(i % 3 * 15);  // replugs at several phases of the search
            ASSERT_EQ(S(0).Log().Count(), gapAt) << "a frame while the camera is away";
            replugAt = GetTickCount64();
            ASSERT_EQ(away.Replug(), 0);
        }
        ASSERT_TRUE(WaitLost(*m_graphs[0], 1, kBackWithinMs)) << "return not told";
        ASSERT_TRUE(S(0).Log().WaitFor(gapAt + 1, kBackWithinMs)) << "no frame after the replug";
        backMs.push_back(GetTickCount64() - replugAt);
        {
            const std::vector<Frame> frames = S(0).Log().Frames();
            ASSERT_TRUE(DiscontinuityAt(frames, gapAt)) << "first sample after the gap";
        }
        EXPECT_EQ(m_lostEvents, (std::vector<LONG_PTR>{0, 1}));
        EXPECT_NE(HandleOf(m_filters[0].Get()), handle) << "not opened again";
        counted += S(0).Dropped() - droppedBefore;
        m_lostEvents.clear();
        S(0).Log().Clear();  // the log's growth is the test's, not the module's
        if (i == 1) {
            m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
            first = kvtest::MeasureProcess();  // the search thread exists, the log has room
        }
    }
    ASSERT_TRUE(Flowing(5, kBackWithinMs));
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    const kvtest::ProcessFigures last = kvtest::MeasureProcess();
    EXPECT_FALSE(WaitLost(*m_graphs[0], 0, 200)) << "a loss told after the last cycle";
    EXPECT_TRUE(m_lostEvents.empty());
    EXPECT_LE(last.threads, first.threads);
    EXPECT_LE(last.handles, first.handles + 4);
    // A frame of 640x480 kept once would not pass, nor 256 bytes kept a cycle.
    EXPECT_LE(last.heapBytes, first.heapBytes + 40 * 1024);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);
    EXPECT_FALSE(m_aborted);
    std::sort(backMs.begin(), backMs.end());
    printf("[unplug] %d cycles in %llu ms; replug to first frame median %llu ms, worst %llu ms "
           "(looked for every %lu ms); %ld frames counted missed; handles %lu -> %lu, threads "
           "%lu -> %lu, heap %zu -> %zu bytes\n",
           kCycles, static_cast<unsigned long long>(GetTickCount64() - started),
           static_cast<unsigned long long>(backMs[backMs.size() / 2]),
           static_cast<unsigned long long>(backMs.back()), kCyclePeriodMs,
           static_cast<long>(counted), static_cast<unsigned long>(first.handles),
           static_cast<unsigned long>(last.handles), static_cast<unsigned long>(first.threads),
           static_cast<unsigned long>(last.threads), first.heapBytes, last.heapBytes);
}

// The camera is looked for at the loss and then every period: the registry value, kept between
// its limits, or once a second for none, 0 or a value of another type. Read at each loss, so
// one stream goes through the cases.
struct PeriodCase {
    const char* name;
    DWORD type;  // REG_NONE: no value
    DWORD value;
    DWORD periodMs;
};
const PeriodCase kPeriodCases[] = {
    {"none", REG_NONE, 0, 1000},
    {"0", REG_DWORD, 0, 1000},
    {"the text 100", REG_SZ, 100, 1000},
    {"100", REG_DWORD, 100, 100},
    {"1, below the shortest", REG_DWORD, 1, 10},
};

TEST_F(UnplugTest, LookedForAtTheLossThenEachPeriod)
{
    constexpr DWORD kWindowMs = 1200;
    ASSERT_NO_FATAL_FAILURE(RunOneStream());
    for (const PeriodCase& c : kPeriodCases) {
        SCOPED_TRACE(c.name);
        kvtest::ScopedRegKey company(kvtest::kCompanyKey);
        if (c.type == REG_DWORD) {
            ASSERT_TRUE(company.SetDword(kvcam::kReopenPeriodValue, c.value));
        } else if (c.type == REG_SZ) {
            ASSERT_TRUE(company.SetString(kvcam::kReopenPeriodValue, std::to_string(c.value)));
        }
        const int tries = m_sim.KvSimCountCalls(0, "CameraInit");
        {
            kvtest::SimUnplugged away(m_sim, kSerial);
            ASSERT_NO_FATAL_FAILURE(ExpectToldLost());
            const ULONGLONG lostAt = GetTickCount64();
            Sleep(300);
            EXPECT_GE(m_sim.KvSimCountCalls(0, "CameraInit") - tries, 1) << "not at the loss";
            const ULONGLONG now = GetTickCount64();
            if (now < lostAt + kWindowMs)
                Sleep(static_cast<DWORD>(lostAt + kWindowMs - now));
            // One at the loss and one each period after it.
            const int expected = 1 + static_cast<int>(kWindowMs / c.periodMs);
            const int seen = m_sim.KvSimCountCalls(0, "CameraInit") - tries;
            EXPECT_GE(seen, expected / 2) << "looked for too rarely";
            EXPECT_LE(seen, expected + 1) << "looked for too often";
        }
        ASSERT_TRUE(WaitLost(*m_graphs[0], 1, kBackWithinMs));
        ASSERT_TRUE(Flowing(3, kBackWithinMs));
        m_lostEvents.clear();
    }
    EXPECT_FALSE(m_aborted);
}

}  // namespace
}  // namespace captest
