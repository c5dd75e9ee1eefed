// The layer in Wine's filter graph: a push source streaming through Wine's sample grabber into
// its null renderer, and into the test sink; errors and end of stream as the graph sees them;
// object counts over thousands of samples and many restarts.
#include "baseclasses/streams.h"

#include "KvPins.h"
#include "KvQedit.h"
#include "KvTestSink.h"
#include "KvTestSupport.h"
#include "TestPushSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using kvbase::ComPtr;
using kvtest::CKvTestSink;
using kvtest::CTestPushSource;
using kvtest::kFrameTime;

namespace {

// What the sample grabber hands us: the source's frame counter and the sample's times.
struct Grabbed {
    // Is -1 when the sample had no readable data of at least four bytes; a real counter starts at
    // 0.
    LONG counter;
    HRESULT timeResult;
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    bool syncPoint;
};

// Runs on the streaming thread while the test reads from its own, so the list is guarded by
// m_lock. It copies the few values it needs and keeps no reference to the sample, so the buffer
// can return to its allocator.
class GrabberCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack; the count only guards against a leaked reference.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    // Never deletes, since the object is not on the heap.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&m_refs)); }

    STDMETHODIMP SampleCB(double /*time*/, IMediaSample* pSample) override
    {
        Grabbed g = {};
        BYTE* p = nullptr;
        if (SUCCEEDED(pSample->GetPointer(&p)) && p && pSample->GetActualDataLength() >= 4) {
            std::memcpy(&g.counter, p, sizeof(g.counter));
        } else {
            g.counter = -1;
        }
        g.timeResult = pSample->GetTime(&g.start, &g.stop);
        g.syncPoint = pSample->IsSyncPoint() == S_OK;
        {
            // The inner block ends the lock before the event is set, so a woken test does not run
            // straight into it.
            CAutoLock lock(&m_lock);
            m_grabbed.push_back(g);
        }
        SetEvent(m_event);
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // Swapping empties the list in the same locked step that reads it, so no sample is lost or
    // returned twice, and Count starts from zero again.
    std::vector<Grabbed> Take()
    {
        CAutoLock lock(&m_lock);
        std::vector<Grabbed> out;
        out.swap(m_grabbed);
        return out;
    }
    size_t Count()
    {
        CAutoLock lock(&m_lock);
        return m_grabbed.size();
    }
    // Waits until n samples have gathered since the last Take, not for n further ones. One wake
    // may stand for several samples or for one already counted, so the count is tested again each
    // time. The time limit covers the whole wait: after 1200 ms of 5000, the next wait gets 3800.
    // The unsigned difference stays right when the tick count wraps.
    bool WaitFor(size_t n, DWORD timeoutMs)
    {
        DWORD t0 = GetTickCount();
        while (Count() < n) {
            DWORD elapsed = GetTickCount() - t0;
            if (elapsed >= timeoutMs) return false;
            WaitForSingleObject(m_event, timeoutMs - elapsed);
        }
        return true;
    }
    LONG Refs() const { return m_refs; }

    ~GrabberCallback() { CloseHandle(m_event); }

private:
    volatile LONG m_refs = 0;
    CCritSec m_lock;
    std::vector<Grabbed> m_grabbed;
    // Auto-reset: each successful wait consumes the signal, so the loop in WaitFor sleeps again if
    // too few samples have come.
    HANDLE m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

using kvtest::FindPin;

class GraphTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        // Taken before the source exists, so the source and its pin must also be gone when
        // TearDown compares.
        m_baseline = CBaseObject::ObjectsActive();
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   m_graph.PutVoid()),
                  S_OK);
        ASSERT_EQ(m_graph->QueryInterface(IID_IMediaControl, m_control.PutVoid()), S_OK);
        ASSERT_EQ(m_graph->QueryInterface(IID_IMediaEvent, m_events.PutVoid()), S_OK);
        // The fixture keeps this reference beside the graph's own, which lets TearDown release
        // last and check for a count of zero.
        m_source = CTestPushSource::Create();
        ASSERT_NE(m_source, nullptr);
        ASSERT_EQ(m_graph->AddFilter(m_source->Filter(), L"Push source"), S_OK);
    }
    void TearDown() override
    {
        // Streaming ends first, so that no worker is still pushing samples while the graph is
        // taken apart.
        if (m_control) m_control->Stop();
        // The event and control interfaces belong to the graph object and keep it alive, so they
        // are dropped before the graph's own pointer.
        m_events = {};
        m_control = {};
        m_graph = {};  // releases the filters it holds
        if (m_source) {
            EXPECT_EQ(m_source->Release(), 0u);
        }
        if (m_sink) {
            EXPECT_EQ(m_sink->Release(), 0u);
        }
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline);
        kvtest::ComTest::TearDown();
    }

    // Runs without a reference clock, so the renderers take samples as fast as they come.
    void NoClock()
    {
        ComPtr<IMediaFilter> mf;
        ASSERT_EQ(m_graph->QueryInterface(IID_IMediaFilter, mf.PutVoid()), S_OK);
        ASSERT_EQ(mf->SetSyncSource(nullptr), S_OK);
    }
    // cb must outlive its use by the grabber. Tests keep it on the stack, so they call SetCallback
    // with null before they return.
    void AddGrabberAndRenderer(GrabberCallback* cb)
    {
        ASSERT_EQ(CoCreateInstance(kvtest::CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   m_grabberFilter.PutVoid()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(kvtest::CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   m_renderer.PutVoid()),
                  S_OK);
        ASSERT_EQ(m_graph->AddFilter(m_grabberFilter.Get(), L"Grabber"), S_OK);
        ASSERT_EQ(m_graph->AddFilter(m_renderer.Get(), L"Null renderer"), S_OK);
        ASSERT_EQ(m_grabberFilter->QueryInterface(IID_ISampleGrabber, m_grabber.PutVoid()), S_OK);
        ASSERT_EQ(m_grabber->SetBufferSamples(FALSE), S_OK);
        // Method 0 selects SampleCB, which sees the sample itself with its times; BufferCB is not
        // used.
        ASSERT_EQ(m_grabber->SetCallback(cb, 0), S_OK);

        ComPtr<IPin> grabIn = FindPin(m_grabberFilter.Get(), PINDIR_INPUT);
        ComPtr<IPin> grabOut = FindPin(m_grabberFilter.Get(), PINDIR_OUTPUT);
        ComPtr<IPin> rendIn = FindPin(m_renderer.Get(), PINDIR_INPUT);
        ASSERT_TRUE(grabIn && grabOut && rendIn);
        // ConnectDirect lets the two pins agree on a type but puts no other filter between them,
        // so the samples arrive as the source filled them.
        ASSERT_EQ(m_graph->ConnectDirect(m_source->OutputPin(), grabIn.Get(), nullptr), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(grabOut.Get(), rendIn.Get(), nullptr), S_OK);
    }
    void AddSink()
    {
        m_sink = CKvTestSink::Create();
        ASSERT_NE(m_sink, nullptr);
        ASSERT_EQ(m_graph->AddFilter(m_sink->Filter(), L"Test sink"), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(m_source->OutputPin(), m_sink->InputPin(), nullptr), S_OK);
    }
    OAFilterState WaitState()
    {
        OAFilterState s = -1;
        // Run and Pause may return S_FALSE while the change is still under way, which is why the
        // tests accept any result from S_OK up. This call waits up to five seconds for the change
        // to finish.
        EXPECT_EQ(m_control->GetState(5000, &s), S_OK);
        return s;
    }
    // The next event of this code within the time, with its first parameter; false if none.
    bool WaitEvent(long wanted, DWORD timeoutMs, LONG_PTR* param1)
    {
        // Events with other codes are taken from the queue and dropped, so a later call cannot
        // find them. They do not extend the time limit either.
        DWORD t0 = GetTickCount();
        for (;;) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            DWORD elapsed = GetTickCount() - t0;
            if (elapsed >= timeoutMs) return false;
            if (m_events->GetEvent(&code, &p1, &p2, timeoutMs - elapsed) != S_OK) return false;
            // p1 is still usable afterwards when it is a plain number, as with the HRESULT of
            // EC_ERRORABORT. For an event whose parameter is a string it would point to freed
            // memory.
            m_events->FreeEventParams(code, p1, p2);
            if (code == wanted) {
                if (param1) *param1 = p1;
                return true;
            }
        }
    }

    LONG m_baseline = 0;
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_control;
    ComPtr<IMediaEvent> m_events;
    ComPtr<IBaseFilter> m_grabberFilter;
    ComPtr<ISampleGrabber> m_grabber;
    ComPtr<IBaseFilter> m_renderer;
    CTestPushSource* m_source = nullptr;
    CKvTestSink* m_sink = nullptr;
};

// Every sample carries the times the source set for its counter, and the counter restarts at
// 0 after each stop.
void ExpectTimesFollowCounter(const std::vector<Grabbed>& got, bool restarted)
{
    // A failed ASSERT leaves only this function, so the caller has to ask HasFatalFailure to stop
    // as well.
    ASSERT_FALSE(got.empty());
    if (restarted) {
        EXPECT_EQ(got.front().counter, 0);
    }
    for (size_t i = 0; i < got.size(); ++i) {
        const Grabbed& g = got[i];
        ASSERT_EQ(g.timeResult, S_OK) << i;
        // Counter 3 must start at 999999 and stop at 1333332. As the expected times come from the
        // counter in the buffer, a sample carrying another frame's times is caught.
        EXPECT_EQ(g.start, g.counter * kFrameTime) << i;
        EXPECT_EQ(g.stop, (g.counter + 1) * kFrameTime) << i;
        EXPECT_TRUE(g.syncPoint) << i;
        if (i > 0) {
            // A step of exactly one means no sample was lost, repeated or reordered.
            EXPECT_EQ(g.counter, got[i - 1].counter + 1) << i;
        }
    }
}

TEST_F(GraphTest, StreamsThroughWinesGrabberAcrossRunPauseStopCycles)
{
    GrabberCallback cb;
    AddGrabberAndRenderer(&cb);
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(m_grabber->GetConnectedMediaType(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24));
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth, 320);
    FreeMediaType(mt);
    NoClock();

    for (int cycle = 0; cycle < 15; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_GE(m_control->Run(), S_OK);
        EXPECT_EQ(WaitState(), State_Running);
        ASSERT_TRUE(cb.WaitFor(30, 5000));
        ASSERT_GE(m_control->Pause(), S_OK);
        EXPECT_EQ(WaitState(), State_Paused);
        ASSERT_GE(m_control->Run(), S_OK);
        EXPECT_EQ(WaitState(), State_Running);
        // Read after the second Run, so the next 30 samples must come from streaming that went on
        // after the pause.
        size_t before = cb.Count();
        ASSERT_TRUE(cb.WaitFor(before + 30, 5000));  // a pause does not end the stream
        ASSERT_EQ(m_control->Stop(), S_OK);
        EXPECT_EQ(WaitState(), State_Stopped);
        EXPECT_FALSE(m_source->Pin()->ThreadExists());
        // The list holds the whole cycle, both sides of the pause. One unbroken count from 0
        // therefore shows that the pause did not restart the stream, while the stop before it did.
        ExpectTimesFollowCounter(cb.Take(), true);
        if (HasFatalFailure()) return;
    }
    // One thread for each of the 15 cycles: the pause and the second Run within a cycle keep the
    // same worker.
    EXPECT_EQ(m_source->Pin()->ThreadCreates(), 15);
    EXPECT_EQ(m_source->Pin()->ThreadDestroys(), 15);
    // cb is destroyed when the test returns, before TearDown releases the grabber.
    m_grabber->SetCallback(nullptr, 0);
}

TEST_F(GraphTest, FillBufferOutcomesReachTheSinkAndTheGraph)
{
    struct Case {
        const char* name;
        HRESULT fillResult;
        bool errorAbort;
    } cases[] = {
        {"failure", E_FAIL, true},
        {"other failure", E_ACCESSDENIED, true},
        {"end of data", S_FALSE, false},
    };
    AddSink();
    NoClock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink->Clear();
        // Frames 0 to 9 are delivered and the eleventh call gives the result under test. The limit
        // holds for each case because every new run starts counting from 0.
        m_source->Pin()->FailFrom(10, c.fillResult);
        ASSERT_GE(m_control->Run(), S_OK);
        // Both kinds of failure and a plain end of data must reach the sink as an end of stream;
        // only the failures also raise an abort event.
        ASSERT_EQ(WaitForSingleObject(m_sink->EndOfStreamEvent(), 5000), WAIT_OBJECT_0);
        LONG_PTR param = 0;
        // Where no abort is expected the wait always runs its full length, so it is kept short.
        bool aborted = WaitEvent(EC_ERRORABORT, c.errorAbort ? 5000 : 300, &param);
        EXPECT_EQ(aborted, c.errorAbort);
        if (aborted) {
            EXPECT_EQ(static_cast<HRESULT>(param), c.fillResult);
        }
        // Leaves time for a stray sample to arrive, which the count of exactly 10 would then
        // reveal.
        Sleep(50);
        EXPECT_EQ(m_sink->Count(), 10u);  // nothing after the end
        EXPECT_EQ(m_sink->EndOfStreamCount(), 1);
        std::vector<kvtest::SampleRecord> samples = m_sink->Samples();
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_TRUE(samples[i].hasStart && samples[i].hasStop);
            EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * kFrameTime);
            EXPECT_EQ(samples[i].actualLength, 320 * 240 * 3);
            EXPECT_TRUE(samples[i].syncPoint);
        }
        ASSERT_EQ(m_control->Stop(), S_OK);
        EXPECT_FALSE(m_source->Pin()->ThreadExists());
    }
}

TEST_F(GraphTest, ARefusingSinkEndsThePushWithoutHangingTheStop)
{
    const HRESULT refusals[] = {S_FALSE, E_FAIL, VFW_E_WRONG_STATE};
    AddSink();
    NoClock();
    for (HRESULT r : refusals) {
        SCOPED_TRACE(r);
        m_sink->Clear();
        // Set before Run, so the very first sample is refused. Clear has emptied the sink, so the
        // count of 1 belongs to this case alone.
        m_sink->SetReceiveResult(r);
        ASSERT_GE(m_control->Run(), S_OK);
        ASSERT_TRUE(m_sink->WaitForSamples(1, 5000));
        Sleep(100);
        EXPECT_EQ(m_sink->Count(), 1u);  // the base loop stops pushing after a refusal
        // Must return although the worker's push ended early; the thread has to be gone
        // afterwards.
        ASSERT_EQ(m_control->Stop(), S_OK);
        EXPECT_FALSE(m_source->Pin()->ThreadExists());
    }
    // The same connection must stream again once the sink accepts, so a refusal leaves no lasting
    // state behind.
    m_sink->SetReceiveResult(S_OK);
    ASSERT_GE(m_control->Run(), S_OK);
    EXPECT_TRUE(m_sink->WaitForSamples(20, 5000));
    ASSERT_EQ(m_control->Stop(), S_OK);
}

TEST_F(GraphTest, ThousandsOfSamplesAndRestartsLeakNoObject)
{
    GrabberCallback cb;
    AddGrabberAndRenderer(&cb);
    NoClock();
    LONG afterFirst = -1;
    size_t total = 0;
    for (int cycle = 0; cycle < 25; ++cycle) {
        ASSERT_GE(m_control->Run(), S_OK);
        ASSERT_TRUE(cb.WaitFor(200, 10000)) << cycle;
        ASSERT_EQ(m_control->Stop(), S_OK);
        // Take also empties the list, so each cycle waits for 200 new samples; 25 cycles give the
        // 5000 checked below.
        total += cb.Take().size();
        // Enumerators and pins handed out by the graph come and go; none may pile up.
        LONG now = CBaseObject::ObjectsActive();
        // The first cycle sets the mark, since objects that live as long as the connection are
        // already counted by then. Growth in any later cycle is a leak.
        if (afterFirst < 0) afterFirst = now;
        EXPECT_EQ(now, afterFirst) << cycle;
    }
    EXPECT_GE(total, 5000u);
    // Detaches cb before it leaves the stack, then drops the test's own references to the two
    // filters, leaving the graph's for TearDown.
    m_grabber->SetCallback(nullptr, 0);
    m_grabber = {};
    m_grabberFilter = {};
    m_renderer = {};
    // TearDown checks that the count returns to where it started once all is released.
}

}  // namespace
