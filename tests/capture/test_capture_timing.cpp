// The streaming thread through the test sink: time stamps with and without a fixed rate and a
// clock, frame counters, camera stalls, oversize frames, a downstream that refuses samples,
// trigger modes, a camera that will not start, and how soon a stop is honoured.
#include "CaptureFixture.h"

namespace captest {
namespace {

constexpr REFERENCE_TIME kFrameDuration = 200000;  // 20 ms

class TimingTest : public CaptureTest {
protected:
    void SetWhiteBalance(IBaseFilter* camera, LONG code)
    {
        ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
        ASSERT_TRUE(amp);
        ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, code, VideoProcAmp_Flags_Manual), S_OK);
    }

    long NotDropped(IBaseFilter* camera)
    {
        ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(camera, IID_IAMDroppedFrames);
        long n = -1;
        EXPECT_EQ(dropped->GetNumNotDropped(&n), S_OK);
        return n;
    }

    bool AbortSeen()
    {
        for (const auto& e : m_graph.DrainEvents())
            if (e.first == EC_ERRORABORT)
                return true;
        return false;
    }

    static double Seconds(LONGLONG qpcTicks)
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(qpcTicks) / static_cast<double>(f.QuadPart);
    }

    Sink m_sink;
};

TEST_F(TimingTest, SamplesBeforeTheStreamStartsGoUntimedAndLaterOnesEndAtTheStreamTime)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    ASSERT_TRUE(m_log.WaitFor(4, 5000)) << "frames flow while paused";
    const size_t paused = m_log.Count();
    const ULONGLONG runAt = GetTickCount64();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(paused + 20, 5000));
    const ULONGLONG lastAt = GetTickCount64();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    const std::vector<Frame> frames = m_log.Frames();
    // Until the graph runs there is no stream start: no times, not the raw clock time, nor a
    // time a clocked renderer would wait for.
    for (size_t i = 0; i < paused; ++i)
        EXPECT_EQ(frames[i].timeResult, VFW_E_SAMPLE_TIME_NOT_SET) << "paused sample " << i;
    // Nor before the start time Run set; from then on, each sample ends at its stream time.
    size_t untimed = 0;
    ASSERT_TRUE(UntimedOnlyAtTheStart(frames, &untimed));
    ASSERT_LT(untimed, frames.size());
    REFERENCE_TIME previous = 0;
    for (size_t i = untimed; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        EXPECT_GE(f.stop, 0) << "sample " << i;
        EXPECT_GE(f.stop, previous) << "sample " << i;
        EXPECT_EQ(f.start, f.stop > kFrameDuration ? f.stop - kFrameDuration : 0) << "sample " << i;
        previous = f.stop;
    }
    // The last sample ended about when it arrived, measured from Run.
    const double lastSeconds = static_cast<double>(frames.back().stop) / kSecond;
    const double elapsed = static_cast<double>(lastAt - runAt) / 1000.0;
    EXPECT_GT(lastSeconds, 0.3);
    EXPECT_LT(lastSeconds, elapsed + 0.1);
}

TEST_F(TimingTest, WithoutAClockEverySampleIsZero)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(10, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    for (const Frame& f : m_log.Frames()) {
        ASSERT_EQ(f.timeResult, S_OK);
        EXPECT_EQ(f.start, 0);
        EXPECT_EQ(f.stop, 0);
    }
}

TEST_F(TimingTest, FixedRateStampsByCountAndPacesOnTheClock)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    SetWhiteBalance(camera, 0x0400000A);  // 10 frames per second
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForTimed(8, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    // The samples filled before the stream starts go untimed and use no slot; the slots count
    // from the stream's start.
    const std::vector<Frame> frames = m_log.Frames();
    size_t untimed = 0;
    ASSERT_TRUE(UntimedOnlyAtTheStart(frames, &untimed));
    ASSERT_GE(frames.size(), untimed + 8);
    for (size_t i = untimed; i < frames.size(); ++i) {
        const REFERENCE_TIME n = static_cast<REFERENCE_TIME>(i - untimed);
        EXPECT_EQ(frames[i].start, n * 1000000) << i;
        EXPECT_EQ(frames[i].stop, (n + 1) * 1000000) << i;
    }
    // Paced at 10 per second, where the camera makes 30.
    const double span = Seconds(frames[untimed + 7].arrivalQpc - frames[untimed + 2].arrivalQpc);
    EXPECT_GT(span, 0.4);
    // Restarting counts from 0 again.
    m_log.Clear();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitForTimed(2, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    const std::vector<Frame> again = m_log.Frames();
    ASSERT_TRUE(UntimedOnlyAtTheStart(again, &untimed));
    ASSERT_LT(untimed, again.size());
    EXPECT_EQ(again[untimed].start, 0);
}

TEST_F(TimingTest, FixedRateHoldsFromTheFirstSample)
{
    // Paused first, the samples go untimed until the graph runs; run at once, until the
    // stream's start (Wine's graph starts it 200 ms after Run).
    for (bool pauseFirst : {true, false}) {
        SCOPED_TRACE(pauseFirst ? "paused, then run" : "run at once");
        Sink sink;
        IBaseFilter* camera = NewFilterWithSink(sink);
        ASSERT_NE(camera, nullptr);
        SetWhiteBalance(camera, 0x0400000A);  // 10 frames per second, where the camera makes 30
        if (pauseFirst) {
            ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
            ASSERT_TRUE(m_log.WaitFor(4, 5000));
        }
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitForTimed(6, 5000));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        const std::vector<Frame> frames = m_log.Frames();
        size_t untimed = 0;
        ASSERT_TRUE(UntimedOnlyAtTheStart(frames, &untimed));
        ASSERT_GE(untimed, 1u);
        // From the first sample on, across the stream's start: 90 ms apart on arrival, and
        // newer camera frames each time.
        for (size_t i = 1; i < frames.size(); ++i) {
            const double apart = Seconds(frames[i].arrivalQpc - frames[i - 1].arrivalQpc);
            EXPECT_GE(apart, 0.09) << "samples " << i - 1 << " and " << i
                                   << (i == untimed ? " (the stream's start)" : "");
            ASSERT_TRUE(frames[i].decoded && frames[i - 1].decoded) << i;
            EXPECT_GT(frames[i].sequence, frames[i - 1].sequence) << i;
        }
        DropFilters();
        m_log.Clear();
    }
}

TEST_F(TimingTest, FixedRateWithoutAClockStampsByCountUnpaced)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    SetWhiteBalance(camera, 0x0400000A);
    ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(12, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    // Untimed while the graph pauses on its way to running; counted from the first timed one.
    std::vector<Frame> frames = m_log.Frames();
    size_t untimed = 0;
    ASSERT_TRUE(UntimedOnlyAtTheStart(frames, &untimed));
    ASSERT_LE(untimed, 2u);
    frames.erase(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(untimed));
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].start, static_cast<REFERENCE_TIME>(i) * 1000000) << i;
    // At the camera's 30 frames per second: 9 intervals take about 0.3 s, not 0.9 s.
    EXPECT_LT(Seconds(frames[9].arrivalQpc - frames[0].arrivalQpc), 0.7);
}

TEST_F(TimingTest, FrameCountRestartsWithEachStream)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(12, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    // Counts the samples filled; the last one may reach the sink after it stopped.
    const long first = NotDropped(camera);
    EXPECT_GE(static_cast<size_t>(first), m_log.Count());
    EXPECT_LE(static_cast<size_t>(first), m_log.Count() + 1);
    EXPECT_EQ(NotDropped(camera), first) << "kept while stopped";

    m_log.Clear();
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(3, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_LE(static_cast<size_t>(NotDropped(camera)), m_log.Count() + 1);
    EXPECT_LT(NotDropped(camera), first);
}

TEST_F(TimingTest, StalledCameraSkipsSamplesSilently)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(5, 5000));
    ASSERT_EQ(m_sim.KvSimStall(HandleOf(camera), 2500), 0);
    Sleep(300);
    const size_t during = m_log.Count();
    Sleep(1800);  // two frame waits time out meanwhile
    EXPECT_EQ(m_log.Count(), during) << "no sample while the camera delivers nothing";
    ASSERT_TRUE(m_log.WaitFor(during + 5, 5000)) << "streaming goes on after the stall";
    const long seen = static_cast<long>(m_log.Count());
    const long counted = NotDropped(camera);  // skipped samples are not counted
    EXPECT_GE(counted, seen);
    EXPECT_LE(counted, seen + 2);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_GE(m_sim.KvSimCountCalls(HandleOf(camera), "CameraGetImageBufferPriority"),
              static_cast<int>(m_log.Count()) + 2);
    EXPECT_FALSE(AbortSeen());
    EXPECT_EQ(m_sink->EndOfStreamCount(), 0);
}

TEST_F(TimingTest, OversizeFrameEndsTheStreamWithAnError)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(3, 5000));
    // The camera's size changes behind the pin: the next frame does not fit the sample.
    ASSERT_EQ(m_sim.KvSimOverrideFrameSize(HandleOf(camera), 1280, 960, 1), 0);
    LONG_PTR code = 0;
    ASSERT_TRUE(m_graph.WaitEvent(EC_ERRORABORT, 5000, &code));
    EXPECT_EQ(static_cast<HRESULT>(code), E_FAIL);
    EXPECT_EQ(WaitForSingleObject(m_sink->EndOfStreamEvent(), 1000), WAIT_OBJECT_0);
    EXPECT_EQ(m_sink->EndOfStreamCount(), 1);
    const size_t ended = m_log.Count();
    Sleep(300);
    EXPECT_EQ(m_log.Count(), ended) << "no frame after the end of the stream";
    ASSERT_EQ(m_graph.control->Stop(), S_OK);

    // A new start streams again.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(ended + 3, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
}

TEST_F(TimingTest, RefusedSamplesDoNotStopTheStream)
{
    for (HRESULT refusal : {S_FALSE, VFW_E_WRONG_STATE}) {
        m_sink->SetReceiveResult(refusal);
        IBaseFilter* camera = NewFilterWithSink(m_sink);
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitFor(10, 5000)) << std::hex << refusal;
        EXPECT_GE(NotDropped(camera), 10) << std::hex << refusal;
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        EXPECT_EQ(m_sink->EndOfStreamCount(), 0);
        EXPECT_FALSE(AbortSeen());
        DropFilters();
        m_sink->Clear();
        m_log.Clear();
    }
}

TEST_F(TimingTest, TriggerModesFireOrWaitForTheirTriggers)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    const int h = HandleOf(camera);

    SetWhiteBalance(camera, 1);  // software trigger: one CameraSoftTriggerEx per sample
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(5, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    const int triggers = m_sim.KvSimCountCalls(h, "CameraSoftTriggerEx");
    EXPECT_GE(triggers, static_cast<int>(m_log.Count()));
    EXPECT_LE(triggers, static_cast<int>(m_log.Count()) + 1);

    m_log.Clear();
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    SetWhiteBalance(camera, 2);  // external trigger: frames only when fired, taken oldest first
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    Sleep(300);
    EXPECT_EQ(m_log.Count(), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_sim.KvSimFireTrigger(h), 0);
    ASSERT_TRUE(m_log.WaitFor(3, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_EQ(m_log.Count(), 3u);
    const std::string log = CallLog(h);
    EXPECT_NE(log.find("CameraGetImageBufferPriority(" + std::to_string(h) + ", 1000, 0)"),
              std::string::npos)
        << log;
    EXPECT_EQ(m_sim.KvSimCountCalls(h, "CameraSoftTriggerEx"), 0);
}

TEST_F(TimingTest, CameraThatWillNotStartFailsThePause)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(m_sim.KvSimInjectFault("CameraPlay", 0, KvSimStatusFailed, KVSIM_ALWAYS), 0);
    EXPECT_TRUE(FAILED(camera->Pause()));
    FILTER_STATE state = State_Running;
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_GE(m_sim.KvSimCountCalls(HandleOf(camera), "CameraStop"), 1);
    EXPECT_EQ(m_sink->Count(), 0u);

    ASSERT_EQ(m_sim.KvSimInjectFault("CameraPlay", 0, 0, 0), 0);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    EXPECT_TRUE(m_log.WaitFor(3, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
}

TEST_F(TimingTest, StopIsHonouredWithinOneFrameWait)
{
    IBaseFilter* camera = NewFilterWithSink(m_sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(3, 5000));
    // The worker is inside a frame wait that nothing will end early.
    ASSERT_EQ(m_sim.KvSimStall(HandleOf(camera), 10000), 0);
    Sleep(100);
    const ULONGLONG before = GetTickCount64();
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_LT(GetTickCount64() - before, 2500u);
    EXPECT_GE(m_sim.KvSimCountCalls(HandleOf(camera), "CameraStop"), 1);
}

}  // namespace
}  // namespace captest
