// The pin's own allocator in real graphs: Wine's sample grabber, null renderer and the test sink
// take it (and Wine's AVI mux connects with it), a sink that insists on its own allocator gets that one, the downstream
// pin's requirements are honoured, and samples held downstream survive a stop, a restart and
// the filter's release.
#include "CaptureFixture.h"

#include <mutex>

namespace captest {
namespace {

// Logs the samples the grabber hands over, and counts how many of them the module made.
class OriginCallback : public GrabberCallback {
public:
    explicit OriginCallback(FrameLog& log) : GrabberCallback(log) {}
    STDMETHODIMP SampleCB(double time, IMediaSample* sample) override
    {
        ++samples;
        if (kvtest::IsModuleObject(sample))
            ++fromModule;
        return GrabberCallback::SampleCB(time, sample);
    }

    std::atomic<long> samples{0};
    std::atomic<long> fromModule{0};
};

enum class Downstream { GrabberAndRenderer, NullRenderer, AviMux, TestSink, InsistingSink };

struct DownstreamCase {
    const char* name;
    Downstream kind;
    bool ownAllocator;  // the connection gets the pin's allocator
};

const DownstreamCase kDownstreamCases[] = {
    {"GrabberAndRenderer", Downstream::GrabberAndRenderer, true},
    {"NullRenderer", Downstream::NullRenderer, true},
    {"AviMuxConnects", Downstream::AviMux, true},
    {"TestSink", Downstream::TestSink, true},
    {"InsistingSink", Downstream::InsistingSink, false},
};

class AllocatorGraphTest : public CaptureTest,
                           public ::testing::WithParamInterface<DownstreamCase> {
protected:
    void TearDown() override
    {
        CaptureTest::TearDown();  // the graph goes before the callback
        if (!m_aviPath.empty())
            DeleteFileA(m_aviPath.c_str());
    }
    std::string m_aviPath;
    OriginCallback m_origin{m_log};
};

ComPtr<IBaseFilter> MakeFilter(const CLSID& clsid)
{
    ComPtr<IBaseFilter> filter;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid());
    return filter;
}

TEST_P(AllocatorGraphTest, ConnectionGetsTheAllocatorItCanTakeAndStreams)
{
    const DownstreamCase& c = GetParam();
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    Sink sink;
    OriginCallback& origin = m_origin;
    ComPtr<IPin> downstreamIn;

    switch (c.kind) {
    case Downstream::GrabberAndRenderer:
        BuildGrabberGraph(camera, nullptr, true, MEDIASUBTYPE_RGB24);
        m_graph.grabber->SetCallback(&origin, 0);
        downstreamIn = FindPin(m_graph.grabberFilter.Get(), PINDIR_INPUT);
        break;
    case Downstream::NullRenderer: {
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        m_graph.renderer = MakeFilter(kvtest::CLSID_NullRenderer);
        ASSERT_TRUE(m_graph.renderer);
        ASSERT_EQ(m_graph.Add(m_graph.renderer.Get(), L"renderer"), S_OK);
        downstreamIn = FindPin(m_graph.renderer.Get(), PINDIR_INPUT);
        ASSERT_EQ(m_graph.graph->ConnectDirect(out.Get(), downstreamIn.Get(), nullptr), S_OK);
        break;
    }
    case Downstream::AviMux: {
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ComPtr<IBaseFilter> mux = MakeFilter(CLSID_AviDest);
        ComPtr<IBaseFilter> writer = MakeFilter(CLSID_FileWriter);
        ASSERT_TRUE(mux && writer);
        ASSERT_EQ(m_graph.Add(mux.Get(), L"mux"), S_OK);
        ASSERT_EQ(m_graph.Add(writer.Get(), L"writer"), S_OK);
        m_aviPath = kvtest::NewTempFile("kva");
        ComPtr<IFileSinkFilter> file = Query<IFileSinkFilter>(writer.Get(), IID_IFileSinkFilter);
        ASSERT_TRUE(file);
        std::wstring wide(m_aviPath.begin(), m_aviPath.end());
        ASSERT_EQ(file->SetFileName(wide.c_str(), nullptr), S_OK);
        // The mux's output first, as the capture graph builder's SetOutputFileName does:
        // Wine's mux has no allocator of its own for an input before that.
        ASSERT_EQ(m_graph.graph->ConnectDirect(FindPin(mux.Get(), PINDIR_OUTPUT).Get(),
                                               FindPin(writer.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        downstreamIn = FindPin(mux.Get(), PINDIR_INPUT);
        ASSERT_EQ(m_graph.graph->ConnectDirect(out.Get(), downstreamIn.Get(), nullptr), S_OK);
        break;
    }
    case Downstream::TestSink:
    case Downstream::InsistingSink:
        sink->InsistOnOwnAllocator(c.kind == Downstream::InsistingSink);
        BuildSinkGraph(camera, sink.Get());
        downstreamIn = sink->InputPin();
        break;
    }

    // The allocator the downstream pin holds is the module's exactly when it could take it.
    // (Wine's AVI mux hands out an allocator of its own for the copies it writes, whatever
    // it was notified of.)
    ComPtr<IMemInputPin> memIn = Query<IMemInputPin>(downstreamIn.Get(), IID_IMemInputPin);
    ASSERT_TRUE(memIn);
    ComPtr<IMemAllocator> held;
    ASSERT_EQ(memIn->GetAllocator(held.Put()), S_OK);
    if (c.kind != Downstream::AviMux)
        EXPECT_EQ(kvtest::IsModuleObject(held.Get()), c.ownAllocator);
    if (c.kind == Downstream::TestSink || c.kind == Downstream::InsistingSink) {
        EXPECT_EQ(kvtest::IsModuleObject(sink->NotifiedAllocator()), c.ownAllocator);
        EXPECT_EQ(sink->RefusedAllocators(), c.ownAllocator ? 0 : 1);
    }
    held.Reset();
    // Wine's AVI mux connects, but its Run answers E_NOTIMPL with either allocator ("mode not
    // supported"), so it is not run.
    if (c.kind == Downstream::AviMux)
        return;

    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(camera, IID_IAMDroppedFrames);
    ASSERT_TRUE(dropped);
    const HRESULT run = m_graph.control->Run();
    ASSERT_TRUE(SUCCEEDED(run)) << std::hex << run;
    const ULONGLONG end = GetTickCount64() + 5000;
    long delivered = 0;
    while (GetTickCount64() < end && SUCCEEDED(dropped->GetNumNotDropped(&delivered)) &&
           delivered < 20)
        Sleep(10);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_GE(delivered, 20);
    for (const auto& event : m_graph.DrainEvents())
        EXPECT_NE(event.first, EC_ERRORABORT) << "the stream ended with an error";

    if (c.kind == Downstream::GrabberAndRenderer) {
        EXPECT_GE(origin.samples.load(), 20);
        EXPECT_EQ(origin.fromModule.load(), origin.samples.load()) << "the grabber got our samples";
    }
    if (c.kind == Downstream::TestSink || c.kind == Downstream::InsistingSink ||
        c.kind == Downstream::GrabberAndRenderer) {
        const FrameCheck check = CheckFrames(m_log.Frames(), 2);
        EXPECT_GE(check.frames, 15u);
        EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, AllocatorGraphTest, ::testing::ValuesIn(kDownstreamCases),
                         [](const ::testing::TestParamInfo<DownstreamCase>& info) {
                             return std::string(info.param.name);
                         });

// What the downstream pin asks for (count, alignment, prefix) is what its samples have.
TEST_F(CaptureTest, OwnAllocatorHonoursTheDownstreamRequirements)
{
    struct Want {
        long count, align, prefix;
        long expectCount, expectAlign, expectPrefix;
    };
    const Want wants[] = {
        {0, 0, 0, 3, 16, 32},      // nothing asked: the pin's own figures
        {6, 256, 64, 6, 256, 64},  // more than the pin's
        {2, 4, 8, 2, 16, 32},      // less alignment and prefix than the pin's: the pin's
    };
    for (const Want& w : wants) {
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        Sink sink;
        if (w.count || w.align || w.prefix) {
            ALLOCATOR_PROPERTIES req = {};
            req.cBuffers = w.count;
            req.cbAlign = w.align;
            req.cbPrefix = w.prefix;
            sink->SetAllocatorRequirements(req);
        }
        std::mutex lock;
        std::vector<uintptr_t> pointers;
        BuildSinkGraph(camera, sink.Get());
        sink->SetCallback([&](IMediaSample* s, const kvtest::SampleRecord&) {
            BYTE* p = nullptr;
            s->GetPointer(&p);
            std::lock_guard<std::mutex> guard(lock);
            pointers.push_back(reinterpret_cast<uintptr_t>(p));
        });
        IMemAllocator* alloc = sink->NotifiedAllocator();
        ASSERT_TRUE(kvtest::IsModuleObject(alloc));
        ALLOCATOR_PROPERTIES props = {};
        ASSERT_EQ(alloc->GetProperties(&props), S_OK);
        EXPECT_EQ(props.cBuffers, w.expectCount);
        EXPECT_EQ(props.cbAlign, w.expectAlign);
        EXPECT_EQ(props.cbPrefix, w.expectPrefix);
        EXPECT_GE(props.cbBuffer, 640 * 480 * 3);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(sink->WaitForSamples(10, 5000));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        std::lock_guard<std::mutex> guard(lock);
        for (uintptr_t p : pointers)
            EXPECT_EQ(p % static_cast<uintptr_t>(w.expectAlign), 0u);
        DropFilters();
    }
}

// A renderer that keeps samples (as a queueing one does) holds every buffer of the pin's
// allocator: the stop still ends the stream, the held frames stay intact and readable, the
// next run streams again, and samples held past the filter's release are freed with the last
// of them.
TEST_F(CaptureTest, SamplesHeldDownstreamSurviveStopRestartAndRelease)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    Sink sink;
    std::mutex lock;
    std::vector<ComPtr<IMediaSample>> heldSamples;
    std::atomic<bool> hold{true};
    BuildSinkGraph(camera, sink.Get());
    sink->SetCallback([&](IMediaSample* s, const kvtest::SampleRecord&) {
        if (!hold.load())
            return;
        std::lock_guard<std::mutex> guard(lock);
        heldSamples.emplace_back(s);  // one reference added
    });
    ASSERT_TRUE(kvtest::IsModuleObject(sink->NotifiedAllocator()));
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(sink->NotifiedAllocator()->GetProperties(&props), S_OK);

    const auto heldCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return heldSamples.size();
    };
    const auto checkHeld = [&](const char* when) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& s : heldSamples) {
            BYTE* data = nullptr;
            ASSERT_EQ(s->GetPointer(&data), S_OK);
            KvSimFrameInfo info = {};
            EXPECT_TRUE(KvSimDecodeFrame(data, 640, 480, 24, 640 * 3, true, &info)) << when;
        }
    };

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        const ULONGLONG end = GetTickCount64() + 5000;
        while (heldCount() < static_cast<size_t>(props.cBuffers) && GetTickCount64() < end)
            Sleep(5);
        ASSERT_EQ(heldCount(), static_cast<size_t>(props.cBuffers))
            << "the sink holds every buffer; the pin waits for one";
        Sleep(100);
        EXPECT_EQ(heldCount(), static_cast<size_t>(props.cBuffers));
        ASSERT_EQ(m_graph.control->Stop(), S_OK);  // the test's time-out guards a hang
        checkHeld("after the stop");
        std::lock_guard<std::mutex> guard(lock);
        heldSamples.clear();
    }

    // Held while the filter and the graph go away.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    const ULONGLONG end = GetTickCount64() + 5000;
    while (heldCount() < static_cast<size_t>(props.cBuffers) && GetTickCount64() < end)
        Sleep(5);
    ASSERT_EQ(heldCount(), static_cast<size_t>(props.cBuffers));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    hold = false;
    DropFilters();
    sink->InputPin()->Disconnect();
    checkHeld("after the release");
    EXPECT_EQ(KvModule::Get().CanUnloadNow(), S_FALSE) << "held samples keep the allocator";
    {
        std::lock_guard<std::mutex> guard(lock);
        heldSamples.clear();
    }
    EXPECT_EQ(KvModule::Get().CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace captest
