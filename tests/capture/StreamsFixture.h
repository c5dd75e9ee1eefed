// Several streams of one camera: filters of one slot, each with its own downstream (the sample
// grabber and null renderer, or the test sink), in one graph or in graphs of their own.
#pragma once

#include "KvCaptureFixture.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace captest {

enum class Downstream { Grabber, Sink };

// One stream of the slot: a filter and what receives its frames, in a graph it may share.
class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { Release(); }

    // Adds the filter and its downstream to graph and connects them with type (null: the
    // pin's own).
    HRESULT Build(IGraphBuilder* graph, IBaseFilter* camera, Downstream kind,
                  const AM_MEDIA_TYPE* type, int n)
    {
        m_graph = graph;
        m_camera = camera;
        const std::wstring suffix = std::to_wstring(n);
        HRESULT hr = graph->AddFilter(camera, (L"camera" + suffix).c_str());
        if (FAILED(hr))
            return hr;
        ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
        if (kind == Downstream::Sink) {
            if (FAILED(hr = graph->AddFilter(m_sink->Filter(), (L"sink" + suffix).c_str())))
                return hr;
            m_sink->SetCallback([this](IMediaSample* s, const kvtest::SampleRecord&) {
                m_log.Record(s);
                while (m_blocked.load())
                    Sleep(1);  // a downstream that holds the streaming thread
            });
            if (FAILED(hr = graph->ConnectDirect(out.Get(), m_sink->InputPin(), type)))
                return hr;
        } else {
            if (FAILED(hr = CoCreateInstance(kvtest::CLSID_SampleGrabber, nullptr,
                                             CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             m_grabberFilter.PutVoid())) ||
                FAILED(hr = CoCreateInstance(kvtest::CLSID_NullRenderer, nullptr,
                                             CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             m_renderer.PutVoid())))
                return hr;
            ComPtr<ISampleGrabber> grabber =
                Query<ISampleGrabber>(m_grabberFilter.Get(), IID_ISampleGrabber);
            if (!grabber)
                return E_NOINTERFACE;
            AM_MEDIA_TYPE want = {};
            want.majortype = MEDIATYPE_Video;
            grabber->SetMediaType(&want);
            grabber->SetBufferSamples(FALSE);
            m_callback.reset(new GrabberCallback(m_log));
            grabber->SetCallback(m_callback.get(), 0);
            if (FAILED(hr = graph->AddFilter(m_grabberFilter.Get(), (L"grabber" + suffix).c_str())) ||
                FAILED(hr = graph->AddFilter(m_renderer.Get(), (L"renderer" + suffix).c_str())))
                return hr;
            ComPtr<IPin> in = FindPin(m_grabberFilter.Get(), PINDIR_INPUT);
            if (FAILED(hr = graph->ConnectDirect(out.Get(), in.Get(), type)))
                return hr;
            ComPtr<IPin> grabberOut = FindPin(m_grabberFilter.Get(), PINDIR_OUTPUT);
            ComPtr<IPin> rendererIn = FindPin(m_renderer.Get(), PINDIR_INPUT);
            if (FAILED(hr = graph->ConnectDirect(grabberOut.Get(), rendererIn.Get(), nullptr)))
                return hr;
        }
        // The type the receiving side holds, read after every connection is made.
        OwnedType mt;
        if (FAILED(hr = out->ConnectionMediaType(mt.Ptr())))
            return hr;
        m_log.SetType(mt.Get());
        return S_OK;
    }

    void Release()
    {
        m_blocked = false;
        if (m_sink.Get())
            m_sink->SetCallback(nullptr);
        m_grabberFilter.Reset();
        m_renderer.Reset();
    }

    FrameLog& Log() { return m_log; }
    IBaseFilter* Camera() { return m_camera; }
    ComPtr<IPin> Out() { return FindPin(m_camera, PINDIR_OUTPUT); }
    // The downstream pin the camera's pin is to be connected to.
    ComPtr<IPin> In()
    {
        return m_sink.Get() && !m_grabberFilter ? ComPtr<IPin>(m_sink->InputPin())
                                                : FindPin(m_grabberFilter.Get(), PINDIR_INPUT);
    }
    void Block(bool blocked) { m_blocked = blocked; }
    LONG Dropped()
    {
        ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(m_camera, IID_IAMDroppedFrames);
        long n = -1;
        if (!dropped || FAILED(dropped->GetNumDropped(&n)))
            return -1;
        return n;
    }

private:
    IGraphBuilder* m_graph = nullptr;
    IBaseFilter* m_camera = nullptr;
    Sink m_sink;
    ComPtr<IBaseFilter> m_grabberFilter;
    ComPtr<IBaseFilter> m_renderer;
    std::unique_ptr<GrabberCallback> m_callback;
    FrameLog m_log;
    std::atomic<bool> m_blocked{false};
};

// The camera frames a run of frames misses: the sequence numbers between neighbours that are
// not there.
inline uint32_t MissedFrames(const std::vector<Frame>& frames, size_t skipFirst = 0)
{
    uint32_t missed = 0;
    for (size_t i = skipFirst + 1; i < frames.size(); ++i)
        if (frames[i].decoded && frames[i - 1].decoded &&
            frames[i].sequence > frames[i - 1].sequence + 1)
            missed += frames[i].sequence - frames[i - 1].sequence - 1;
    return missed;
}

inline void ExpectEveryFrame(const std::vector<Frame>& frames, const char* who, size_t settle = 2)
{
    const FrameCheck check = CheckFrames(frames, settle);
    EXPECT_GT(check.frames, 10u) << who;
    EXPECT_EQ(check.undecoded, 0u) << who << ": " << check.first;
    EXPECT_EQ(check.notUpright, 0u) << who << ": " << check.first;
    EXPECT_EQ(check.gaps, 0u) << who << ": " << check.first;
}

class StreamsTest : public CaptureTest {
protected:
    void TearDown() override
    {
        for (auto& g : m_graphs)
            g->TearDown();
        m_streams.clear();
        m_graphs.clear();
        CaptureTest::TearDown();
    }

    // n streams of slot 0, in one graph or each in its own; types[i] is stream i's (null: the
    // pin's own).
    void BuildStreams(size_t n, bool oneGraph, const std::vector<Downstream>& kinds,
                      const std::vector<const AM_MEDIA_TYPE*>& types = {})
    {
        for (size_t i = 0; i < n; ++i) {
            if (i == 0 || !oneGraph) {
                m_graphs.emplace_back(new Graph);
                ASSERT_EQ(m_graphs.back()->Create(), S_OK);
            }
            IBaseFilter* camera = NewFilter(0);
            ASSERT_NE(camera, nullptr);
            m_streams.emplace_back(new Stream);
            const AM_MEDIA_TYPE* type = i < types.size() ? types[i] : nullptr;
            ASSERT_EQ(m_streams.back()->Build(m_graphs.back()->graph.Get(), camera,
                                              kinds[i % kinds.size()], type, static_cast<int>(i)),
                      S_OK)
                << "stream " << i;
        }
    }
    IMediaControl* Control(size_t stream)
    {
        return m_graphs.size() == 1 ? m_graphs[0]->control.Get() : m_graphs[stream]->control.Get();
    }
    Stream& S(size_t i) { return *m_streams[i]; }
    bool WaitAll(size_t frames, DWORD timeoutMs)
    {
        for (auto& s : m_streams)
            if (!s->Log().WaitFor(s->Log().Count() + frames, timeoutMs))
                return false;
        return true;
    }

    std::vector<std::unique_ptr<Graph>> m_graphs;
    std::vector<std::unique_ptr<Stream>> m_streams;
};

enum class Connection { Required, Either };

// The pins of a stream agree on whether they are connected, to each other, and in the same
// type (and are connected, unless Either); *type receives the camera pin's connection type.
inline void ExpectConnectionsAgree(Stream& s, const char* when,
                                   Connection expected = Connection::Required,
                                   OwnedType* type = nullptr)
{
    ComPtr<IPin> out = s.Out();
    ComPtr<IPin> in = s.In();
    ComPtr<IPin> outPeer, inPeer;
    const HRESULT outHr = out->ConnectedTo(outPeer.Put());
    const HRESULT inHr = in->ConnectedTo(inPeer.Put());
    EXPECT_EQ(outHr == S_OK, inHr == S_OK) << when << ": one pin connected, the other not";
    if (expected == Connection::Required) {
        EXPECT_EQ(outHr, S_OK) << when << ": not connected";
    }
    if (outHr != S_OK || inHr != S_OK)
        return;
    EXPECT_EQ(outPeer.Get(), in.Get()) << when;
    EXPECT_EQ(inPeer.Get(), out.Get()) << when;
    OwnedType a, b;
    ASSERT_EQ(out->ConnectionMediaType(a.Ptr()), S_OK) << when;
    ASSERT_EQ(in->ConnectionMediaType(b.Ptr()), S_OK) << when;
    EXPECT_TRUE(IsEqualGUID(a.Get().subtype, b.Get().subtype)) << when;
    ASSERT_NE(a.Vih(), nullptr);
    ASSERT_NE(b.Vih(), nullptr);
    EXPECT_EQ(a.Vih()->bmiHeader.biWidth, b.Vih()->bmiHeader.biWidth) << when;
    EXPECT_EQ(a.Vih()->bmiHeader.biHeight, b.Vih()->bmiHeader.biHeight) << when;
    EXPECT_EQ(a.Vih()->AvgTimePerFrame, b.Vih()->AvgTimePerFrame) << when;
    if (type) {
        type->Free();
        out->ConnectionMediaType(type->Ptr());
    }
}

}  // namespace captest
