// Fixed-rate pacing through Wine's graph and the test sink: a stop is honoured within the
// frame-wait limit whatever the rate and its history (a pause before Run, a rate changed while
// streaming, a start time far ahead), and the frame interval a format asks for paces the stream
// as the command channel's fixed rate does (one setting: the later call wins).
#include "CaptureFixture.h"

#include <algorithm>

namespace captest {
namespace {

// A stop waits at most for the frame being filled: one frame wait (1000 ms) and some slack for
// Wine's graph; never for a fixed-rate slot.
constexpr ULONGLONG kStopLimitMs = 1600;

class PacingTest : public CaptureTest {
protected:
    void FixRate(IBaseFilter* camera, LONG framesPerSecond)
    {
        ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
        ASSERT_TRUE(amp);
        ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 0x04000000 + framesPerSecond,
                           VideoProcAmp_Flags_Manual),
                  S_OK);
    }

    // Milliseconds the graph's Stop took.
    ULONGLONG TimedStop()
    {
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(m_graph.control->Stop(), S_OK);
        return GetTickCount64() - before;
    }

    static std::vector<Frame> Timed(const std::vector<Frame>& frames)
    {
        std::vector<Frame> timed;
        for (const Frame& f : frames)
            if (f.timeResult == S_OK)
                timed.push_back(f);
        return timed;
    }

    static double Seconds(LONGLONG qpcTicks)
    {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(qpcTicks) / static_cast<double>(f.QuadPart);
    }

    REFERENCE_TIME FormatInterval(IBaseFilter* camera)
    {
        AM_MEDIA_TYPE* mt = nullptr;
        ComPtr<IAMStreamConfig> config =
            Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
        if (!config || FAILED(config->GetFormat(&mt)) || !mt)
            return -1;
        const REFERENCE_TIME interval = Vih(*mt) ? Vih(*mt)->AvgTimePerFrame : -1;
        DeleteMediaTypeLocal(mt);
        return interval;
    }

};

// Paused for 2 s, then run and stopped 0.5 s later: the frames filled while paused keep the rate
// but use no slots, so the stream neither waits for them after Run nor holds up the stop.
TEST_F(PacingTest, StopAfterPauseAndRunIsPromptAtEveryRate)
{
    for (LONG fps : {1, 10, 30}) {
        SCOPED_TRACE(fps);
        Sink sink;
        IBaseFilter* camera = NewFilterWithSink(sink);
        ASSERT_NE(camera, nullptr);
        FixRate(camera, fps);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
        // Slept, not waited: the count over the time measures the rate.
        Sleep(2000);
        const size_t paused = m_log.Count();
        // Frames flow while paused, at the rate asked for (the camera makes 30 per second).
        EXPECT_GE(paused, static_cast<size_t>(fps)) << "frames flow while paused";
        EXPECT_LE(paused, static_cast<size_t>(2 * fps + 2)) << "at the rate asked for";
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        Sleep(500);
        EXPECT_LT(TimedStop(), kStopLimitMs);

        const std::vector<Frame> frames = m_log.Frames();
        for (size_t i = 0; i < paused; ++i)
            EXPECT_EQ(frames[i].timeResult, VFW_E_SAMPLE_TIME_NOT_SET) << "paused sample " << i;
        // After Run the slots start at stream time 0.
        const std::vector<Frame> timed = Timed(frames);
        const REFERENCE_TIME interval = kSecond / fps;
        for (size_t i = 0; i < timed.size(); ++i) {
            EXPECT_EQ(timed[i].start, static_cast<REFERENCE_TIME>(i) * interval) << i;
            EXPECT_EQ(timed[i].stop, static_cast<REFERENCE_TIME>(i + 1) * interval) << i;
        }
        if (fps == 10) {
            // 0.5 s after Run (the stream starts up to 0.2 s later): a few slots, not 20 more.
            EXPECT_GE(timed.size(), 1u);
            EXPECT_LE(timed.size(), 6u);
        }
        DropFilters();
        m_log.Clear();
    }
}

// 30 frames per second free, then a fixed 1 per second: the new rate's slots start when it
// takes effect, not at the frames already delivered times the new interval.
TEST_F(PacingTest, RateChangedWhileStreamingCountsFromTheChange)
{
    Sink sink;
    IBaseFilter* camera = NewFilterWithSink(sink);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(45, 5000));
    const size_t before = m_log.Count();
    const Frame last = m_log.Frames().back();
    FixRate(camera, 1);
    Sleep(2500);
    const size_t atOne = m_log.Count() - before;
    EXPECT_LT(TimedStop(), kStopLimitMs);

    // About one frame a second from the change on (the one being filled may follow the old rate).
    EXPECT_GE(atOne, 2u);
    EXPECT_LE(atOne, 4u);
    const std::vector<Frame> frames = m_log.Frames();
    std::vector<Frame> after(frames.begin() + static_cast<ptrdiff_t>(before), frames.end());
    after = Timed(after);
    ASSERT_GE(after.size(), 2u);
    // The slots after the change follow on from the stream time it took effect at.
    const Frame& second = after[after.size() - 1];
    const Frame& first = after[after.size() - 2];
    EXPECT_EQ(second.start, first.stop);
    EXPECT_EQ(second.stop - second.start, kSecond);
    EXPECT_GE(first.start, last.stop - kSecond);
    EXPECT_LT(first.start, last.stop + 2 * kSecond);
}

// Run with a start time a minute ahead: nothing is due, and the stop does not wait for it.
TEST_F(PacingTest, RunWithAStartTimeFarAheadStopsPromptly)
{
    Sink sink;
    IBaseFilter* camera = NewFilterWithSink(sink);
    ASSERT_NE(camera, nullptr);
    FixRate(camera, 30);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(m_graph.mediaFilter->GetSyncSource(clock.Put()), S_OK);
    ASSERT_TRUE(clock);
    REFERENCE_TIME now = 0;
    ASSERT_EQ(clock->GetTime(&now), S_OK);
    ASSERT_TRUE(SUCCEEDED(m_graph.mediaFilter->Run(now + 60 * kSecond)));
    Sleep(1500);
    EXPECT_LT(TimedStop(), kStopLimitMs);
    for (const Frame& f : m_log.Frames())
        EXPECT_EQ(f.timeResult, VFW_E_SAMPLE_TIME_NOT_SET) << "no sample is due before the start";
}

struct IntervalCase {
    const char* name;
    REFERENCE_TIME asked;   // AvgTimePerFrame given to SetFormat
    HRESULT result;
    REFERENCE_TIME paced;   // the interval the stream is paced at; 0: free
};

// The frame interval of a SetFormat type: inside the capabilities' range and not the camera's
// own, it paces the stream (slots, time stamps, the rate delivered); 0 or the camera's own asks
// for no rate (a free one stays free); outside the range it is refused and changes nothing. GetFormat and the
// connection type carry the interval in force.
TEST_F(PacingTest, FormatIntervalPacesTheStream)
{
    const IntervalCase cases[] = {
        {"10 fps", 1000000, S_OK, 1000000},
        {"15 fps", 666666, S_OK, 666666},
        {"the camera's own 30 fps", 333333, S_OK, 0},
        {"0", 0, S_OK, 0},
        {"40 fps, above the range", 250000, E_INVALIDARG, 0},
        {"0.5 fps, below the range", 20000000, E_INVALIDARG, 0},
        {"negative", -1000000, E_INVALIDARG, 0},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        ComPtr<IAMStreamConfig> config =
            Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(config);
        const REFERENCE_TIME own = FormatInterval(camera);
        ASSERT_EQ(own, 333333);
        AM_MEDIA_TYPE* capability = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(config->GetStreamCaps(0, &capability, reinterpret_cast<BYTE*>(&caps)), S_OK);
        VihOf(capability)->AvgTimePerFrame = c.asked;
        EXPECT_EQ(config->SetFormat(capability), c.result);
        DeleteMediaTypeLocal(capability);
        const REFERENCE_TIME inForce = c.paced ? c.paced : own;
        EXPECT_EQ(FormatInterval(camera), inForce);

        BuildSinkGraph(camera, sink.Get());
        OwnedType connected;
        ASSERT_EQ(FindPin(camera, PINDIR_OUTPUT)->ConnectionMediaType(connected.Ptr()), S_OK);
        EXPECT_EQ(connected.Vih()->AvgTimePerFrame, inForce);
        EXPECT_EQ(connected.Vih()->bmiHeader.biWidth, c.result == S_OK ? 1280 : 640);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        Sleep(2200);
        EXPECT_LT(TimedStop(), kStopLimitMs);

        const std::vector<Frame> timed = Timed(m_log.Frames());
        ASSERT_GE(timed.size(), 2u);
        if (c.paced) {
            for (size_t i = 0; i < timed.size(); ++i)
                EXPECT_EQ(timed[i].start, static_cast<REFERENCE_TIME>(i) * c.paced) << i;
            // About 2 s of stream at the rate asked for.
            const double expected = 2.0 * kSecond / static_cast<double>(c.paced);
            EXPECT_GE(static_cast<double>(timed.size()), expected - 2) << timed.size();
            EXPECT_LE(static_cast<double>(timed.size()), expected + 2) << timed.size();
            const double span = Seconds(timed.back().arrivalQpc - timed.front().arrivalQpc);
            const double paced = static_cast<double>(timed.size() - 1) * c.paced / kSecond;
            EXPECT_GT(span, paced - 0.2);
            EXPECT_LT(span, paced + 0.2);
        } else {
            EXPECT_GE(timed.size(), 40u) << "the camera's own 30 frames per second";
            for (const Frame& f : timed)
                EXPECT_EQ(f.stop - f.start, f.stop > 200000 ? 200000 : f.stop);
        }
        DropFilters();
        m_log.Clear();
    }
}

// The command channel's fixed rate and a format's interval are one setting: the later wins.
TEST_F(PacingTest, CommandRateAndFormatIntervalAreOneSetting)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMStreamConfig> config =
        Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    AM_MEDIA_TYPE* format = nullptr;
    ASSERT_EQ(config->GetFormat(&format), S_OK);

    FixRate(camera, 10);
    EXPECT_EQ(FormatInterval(camera), 1000000);
    VihOf(format)->AvgTimePerFrame = 666666;
    ASSERT_EQ(config->SetFormat(format), S_OK);
    EXPECT_EQ(FormatInterval(camera), 666666);
    FixRate(camera, 5);
    EXPECT_EQ(FormatInterval(camera), 2000000);
    // 0 and the camera's own interval ask for no rate: the one in force stays.
    for (REFERENCE_TIME none : {REFERENCE_TIME{0}, REFERENCE_TIME{333333}}) {
        VihOf(format)->AvgTimePerFrame = none;
        ASSERT_EQ(config->SetFormat(format), S_OK);
        EXPECT_EQ(FormatInterval(camera), 2000000);
    }
    // A refused interval leaves the command's rate.
    VihOf(format)->AvgTimePerFrame = 100;
    EXPECT_EQ(config->SetFormat(format), E_INVALIDARG);
    EXPECT_EQ(FormatInterval(camera), 2000000);
    DeleteMediaTypeLocal(format);

    // The stream follows the setting in force: 5 per second.
    Sink sink;
    BuildSinkGraph(camera, sink.Get());
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    EXPECT_TRUE(m_log.WaitForTimed(2, 10000));
    EXPECT_LT(TimedStop(), kStopLimitMs);
    const std::vector<Frame> timed = Timed(m_log.Frames());
    ASSERT_GE(timed.size(), 2u);
    EXPECT_EQ(timed[1].start, 2000000);
}

}  // namespace
}  // namespace captest
