// What the load tests and the soak share: several simulated cameras on several slots, one
// stream rig per filter (its own graph, a test sink with guarded buffers), application threads
// that use a streaming filter's interfaces, and filters made and released on many threads.
#pragma once

#include "GuardedAllocator.h"
#include "RelFixture.h"

#include <atomic>
#include <thread>

namespace reltest {

// Three fast cameras, as fast as frames are taken.
constexpr const char kLoadIni[] =
    "[A]\nSN=SIM00001\nPresets=64x48,160x120,641x480\nCurrent=0\nSensorWidth=2592\n"
    "SensorHeight=1944\nMaxFps=0\n"
    "[B]\nSN=SIM00002\nSensor=mono\nPresets=64x48,160x120\nCurrent=1\nMaxFps=0\n"
    "[C]\nSN=SIM00003\nPortType=NET-1000M\nPresets=96x64,320x240\nCurrent=0\nMaxFps=0\n";

// Slots and the cameras bound to them: USB #1, USB #2 and GigE #1.
struct LoadSlot {
    int slot;
    const char* serial;
    const char* portType;
};
constexpr LoadSlot kLoadSlots[] = {
    {0, "SIM00001", "USB2.0"}, {1, "SIM00002", "USB2.0"}, {24, "SIM00003", "NET-1000M"}};

// A filter streaming into a test sink in its own graph, with guarded sample buffers.
class StreamRig {
public:
    StreamRig() : m_guard(GuardedAllocator::Create()) {}
    ~StreamRig()
    {
        Stop();
        m_graph.TearDown();
        m_filter.Reset();
        m_sink->SetAllocator(nullptr);
        if (m_guard)
            m_guard->Release();
    }
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;

    // Creates the slot's filter and connects it with its own type.
    HRESULT Build(int slot)
    {
        HRESULT hr = captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(slot), m_filter.Put());
        if (FAILED(hr))
            return hr;
        if (FAILED(hr = m_graph.Create()) || FAILED(hr = m_graph.Add(m_filter.Get(), L"camera")) ||
            FAILED(hr = m_graph.Add(m_sink->Filter(), L"sink")))
            return hr;
        m_sink->SetAllocator(m_guard);
        m_sink->SetCallback([this](IMediaSample* s, const kvtest::SampleRecord&) { m_log.Record(s); });
        ComPtr<IPin> out = FindPin(m_filter.Get(), PINDIR_OUTPUT);
        hr = m_graph.graph->ConnectDirect(out.Get(), m_sink->InputPin(), nullptr);
        if (FAILED(hr))
            return hr;
        AM_MEDIA_TYPE mt = {};
        if (SUCCEEDED(out->ConnectionMediaType(&mt))) {
            m_log.SetType(mt);
            OwnedType owned;
            owned.Get() = mt;
        }
        return S_OK;
    }
    // After a stop: when a format change met the graph's own start and left the camera's pin
    // unconnected, connects the pins again as an application that finds them so would (the
    // sink's pin first let go when it still holds the camera's). A change on another thread may
    // be reconnecting them meanwhile, so each try looks first. 0 when they were connected, 1
    // when they are again, 2 when the sink's pin had held the camera's, -1 when they could not be
    // connected again.
    int Reconnected()
    {
        ComPtr<IPin> out = FindPin(m_filter.Get(), PINDIR_OUTPUT);
        const auto connected = [&] {
            ComPtr<IPin> peer;
            return out->ConnectedTo(peer.Put()) == S_OK;
        };
        if (connected())
            return 0;
        ComPtr<IPin> held;
        const bool sinkHeld = m_sink->InputPin()->ConnectedTo(held.Put()) == S_OK;
        if (sinkHeld)
            m_graph.graph->Disconnect(m_sink->InputPin());
        for (int i = 0; i < 50; ++i) {
            if (connected() ||
                SUCCEEDED(m_graph.graph->ConnectDirect(out.Get(), m_sink->InputPin(), nullptr)))
                return sinkHeld ? 2 : 1;
            Sleep(2);
        }
        return connected() ? (sinkHeld ? 2 : 1) : -1;
    }
    HRESULT Run() { return m_graph.control->Run(); }
    HRESULT Stop() { return m_graph.control ? m_graph.control->Stop() : S_OK; }
    bool Aborted() { return m_graph.WaitEvent(EC_ERRORABORT, 0); }

    IBaseFilter* Filter() { return m_filter.Get(); }
    kvtest::CKvTestSink* Sink() { return m_sink.Get(); }
    GuardedAllocator* Guard() { return m_guard; }
    captest::FrameLog& Log() { return m_log; }

private:
    captest::FrameLog m_log;  // before the sink, whose callback writes into it
    captest::Sink m_sink;
    GuardedAllocator* m_guard;
    ComPtr<IBaseFilter> m_filter;
    captest::Graph m_graph;
};

// Counts of what the application threads did and what went wrong.
struct CallTally {
    std::atomic<long> calls{0};
    std::atomic<long> unexpected{0};
    std::atomic<long> firstBad{0};  // the HRESULT of the first unexpected answer
    void Check(bool ok, HRESULT hr)
    {
        ++calls;
        if (!ok && unexpected++ == 0)
            firstBad = hr;
    }
};

// One round of what an application does with a streaming filter from another thread: reads
// and sets properties within their ranges, reads the formats and capabilities, applies the
// connected format again, and uses the custom interface (whose SetResolution is refused while
// connected). Nothing here changes what the stream delivers.
inline void UseStreamingFilter(IBaseFilter* filter, Random& rnd, CallTally& tally)
{
    ComPtr<IPin> pin = FindPin(filter, PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config = Query<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(filter, IID_IAMVideoProcAmp);
    ComPtr<IAMCameraControl> cc = Query<IAMCameraControl>(filter, IID_IAMCameraControl);
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(rnd.Chance(50) ? static_cast<IUnknown*>(filter)
                                                                  : pin.Get(), IID_IKVCAM_DSHOW);
    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(filter, IID_IAMDroppedFrames);
    ComPtr<IKsPropertySet> ks = Query<IKsPropertySet>(pin.Get(), IID_IKsPropertySet);
    if (!pin || !config || !amp || !cc || !kv || !dropped || !ks) {
        tally.Check(false, E_NOINTERFACE);
        return;
    }
    HRESULT hr;
    LONG a = 0, b = 0, s = 0, d = 0, f = 0;
    switch (rnd.Below(9)) {
    case 0: {
        // A property other than the command channel, set to a value of its range.
        LONG p = static_cast<LONG>(rnd.Below(10));
        if (p == VideoProcAmp_WhiteBalance || p == VideoProcAmp_Brightness)
            p = VideoProcAmp_Contrast;
        hr = amp->GetRange(p, &a, &b, &s, &d, &f);
        tally.Check(hr == S_OK, hr);
        hr = amp->Set(p, a + static_cast<LONG>(rnd.Below(static_cast<uint32_t>(b - a) + 1)), 2);
        tally.Check(hr == S_OK, hr);
        hr = amp->Get(p, &a, &f);
        tally.Check(hr == S_OK, hr);
        break;
    }
    case 1:
        hr = cc->Get(CameraControl_Exposure, &a, &f);
        tally.Check(hr == S_OK, hr);
        hr = cc->GetRange(CameraControl_Exposure, &a, &b, &s, &d, &f);
        tally.Check(hr == S_OK, hr);
        // The command that reads an input line back.
        hr = amp->Set(VideoProcAmp_WhiteBalance, 30 + static_cast<LONG>(rnd.Below(8)), 2);
        tally.Check(hr == S_OK, hr);
        break;
    case 2: {
        AM_MEDIA_TYPE* mt = nullptr;
        hr = config->GetFormat(&mt);
        tally.Check(hr == S_OK && mt, hr);
        if (mt)
            captest::DeleteMediaTypeLocal(mt);
        int count = 0, size = 0;
        hr = config->GetNumberOfCapabilities(&count, &size);
        tally.Check(hr == S_OK, hr);
        VIDEO_STREAM_CONFIG_CAPS caps;
        mt = nullptr;
        hr = config->GetStreamCaps(static_cast<int>(rnd.Below(static_cast<uint32_t>(count) + 1)), &mt,
                                   reinterpret_cast<BYTE*>(&caps));
        tally.Check(hr == S_OK || hr == S_FALSE, hr);
        if (mt)
            captest::DeleteMediaTypeLocal(mt);
        break;
    }
    case 3: {
        // The connected type, applied again.
        AM_MEDIA_TYPE mt = {};
        hr = pin->ConnectionMediaType(&mt);
        if (hr == S_OK) {
            OwnedType owned;
            owned.Get() = mt;
            hr = config->SetFormat(owned.Ptr());
            tally.Check(hr == S_OK, hr);
            hr = pin->QueryAccept(owned.Ptr());
            tally.Check(hr == S_OK, hr);
        }
        break;
    }
    case 4: {
        ResolutionRecord r = {};
        hr = kv->GetCurrentResolution(&r);
        tally.Check(hr == S_OK, hr);
        hr = kv->SetResolution(&r);
        tally.Check(hr == VFW_E_ALREADY_CONNECTED, hr);
        char name[32];
        hr = kv->GetFriendlyName(name);
        tally.Check(hr == S_OK, hr);
        int32_t handle = 0;
        hr = kv->GetCameraHandle(&handle);
        tally.Check(hr == S_OK && handle != 0, hr);
        break;
    }
    case 5: {
        int32_t format = -1;
        hr = kv->GetOutputFormat(&format);
        tally.Check(hr == S_OK && (format == 0 || format == 1), hr);
        hr = kv->SetOutputFormat(format);  // the same one again
        tally.Check(hr == S_OK, hr);
        break;
    }
    case 6:
        hr = dropped->GetNumNotDropped(&a);
        tally.Check(hr == S_OK && a >= 0, hr);
        hr = dropped->GetNumDropped(&a);
        tally.Check(hr == S_OK, hr);
        break;
    case 7: {
        GUID category = GUID_NULL;
        DWORD returned = 0;
        hr = ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                     sizeof category, &returned);
        tally.Check(hr == S_OK && IsEqualGUID(category, PIN_CATEGORY_CAPTURE), hr);
        ComPtr<ISpecifyPropertyPages> pages =
            Query<ISpecifyPropertyPages>(filter, IID_ISpecifyPropertyPages);
        CAUUID list = {};
        hr = pages ? pages->GetPages(&list) : E_NOINTERFACE;
        tally.Check(hr == S_OK, hr);
        CoTaskMemFree(list.pElems);
        break;
    }
    default: {
        ComPtr<IEnumMediaTypes> types;
        hr = pin->EnumMediaTypes(types.Put());
        tally.Check(hr == S_OK, hr);
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG got = 0;
        if (types && types->Next(1, &mt, &got) == S_OK && mt)
            captest::DeleteMediaTypeLocal(mt);
        FILTER_STATE state;
        hr = filter->GetState(0, &state);
        tally.Check(SUCCEEDED(hr), hr);
        break;
    }
    }
}

// One filter of a bound slot made, asked for its interfaces and capabilities, and released.
inline bool CreateUseRelease(int slot, Random& rnd)
{
    ComPtr<IBaseFilter> filter;
    if (captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(slot), filter.Put()) != S_OK)
        return false;
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter.Get());
    int count = 0, size = 0;
    if (!config || config->GetNumberOfCapabilities(&count, &size) != S_OK)
        return false;
    AM_MEDIA_TYPE* mt = nullptr;
    if (config->GetStreamCaps(static_cast<int>(rnd.Below(static_cast<uint32_t>(count))), &mt,
                              nullptr) != S_OK)
        return false;
    captest::DeleteMediaTypeLocal(mt);
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(filter.Get(), IID_IKVCAM_DSHOW);
    int32_t handle = 0;
    return kv && kv->GetCameraHandle(&handle) == S_OK && handle != 0;
}

}  // namespace reltest
