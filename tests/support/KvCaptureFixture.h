// What the capture, stream-configuration and reliability tests share: the module loaded from
// its path and asked for filters through its class factory, a simulator configuration per test,
// Wine's filter graph with the sample grabber, null renderer and the test sink, and a frame log
// that reads the simulator's sequence numbers back from the delivered pixels.
#pragma once

#include "KvCameraSetup.h"
#include "KvQedit.h"
#include "KvTestSink.h"
#include "KvTestSupport.h"
#include "KvModuleObjects.h"
#include "KvPins.h"
#include "KvSimFixture.h"
#include "KvSimTest.h"

#include "baseclasses/ComPtr.h"
#include "filter/kvcam_dshow.h"
#include "sdk/CameraSdk.h"
#include "sim/KvSimControl.h"
#include "sim/KvSimFrame.h"

#include <dvdmedia.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace captest {

using kvbase::ComPtr;

// A colour camera whose presets include an odd width; it starts at 640x480 (preset 1).
constexpr const char kColourIni[] =
    "[Colour]\n"
    "SN=SIM00001\n"
    "FriendlyName=Capture Colour\n"
    "Presets=1280x960,640x480,641x480,320x240,642x480\n"
    "Current=1\n"
    "SensorWidth=2592\n"
    "SensorHeight=1944\n";

constexpr REFERENCE_TIME kSecond = 10000000;

using kvtest::SimPath;

// The module loaded from the build's bin folder, reached through its class objects.
class KvModule {
public:
    static KvModule& Get()
    {
        static KvModule module;
        return module;
    }
    bool Loaded() const { return kvtest::ModuleHandle() != nullptr; }

    // CreateInstance of the slot's class object, asking for IBaseFilter.
    HRESULT CreateFilter(const CLSID& clsid, IBaseFilter** filter)
    {
        return kvtest::CreateModuleObject(clsid, IID_IBaseFilter, reinterpret_cast<void**>(filter));
    }

    HRESULT CanUnloadNow() { return kvtest::ModuleCanUnloadNow(); }
};

using kvtest::DeleteMediaTypeLocal;
using kvtest::FindPin;
using kvtest::OwnedType;
using kvtest::Vih;

template <class T>
ComPtr<T> Query(IUnknown* object, REFIID iid)
{
    ComPtr<T> result;
    if (object)
        object->QueryInterface(iid, result.PutVoid());
    return result;
}

inline VIDEOINFOHEADER* VihOf(AM_MEDIA_TYPE* mt)
{
    return const_cast<VIDEOINFOHEADER*>(Vih(*mt));
}

// A video type of the given subtype and size, as an application writes one: VIDEOINFOHEADER
// (with a gray palette for RGB8), sample size as the bits say.
inline void MakeVideoType(AM_MEDIA_TYPE* mt, const GUID& subtype, LONG width, LONG height)
{
    memset(mt, 0, sizeof *mt);
    const bool gray = IsEqualGUID(subtype, MEDIASUBTYPE_RGB8);
    const ULONG size = sizeof(VIDEOINFOHEADER) + (gray ? 256 * sizeof(RGBQUAD) : 0);
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = subtype;
    mt->formattype = FORMAT_VideoInfo;
    mt->bFixedSizeSamples = TRUE;
    mt->cbFormat = size;
    mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    memset(mt->pbFormat, 0, size);
    VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->AvgTimePerFrame = kSecond / 30;
    BITMAPINFOHEADER& bmi = vih->bmiHeader;
    bmi.biSize = sizeof bmi;
    bmi.biWidth = width;
    bmi.biHeight = height;
    bmi.biPlanes = 1;
    bmi.biBitCount = gray ? 8 : 24;
    bmi.biCompression = BI_RGB;
    const LONG rows = height < 0 ? -height : height;
    bmi.biSizeImage = ((width * bmi.biBitCount + 31) / 32) * 4 * rows;
    mt->lSampleSize = bmi.biSizeImage;
    if (gray) {
        RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(mt->pbFormat + sizeof(VIDEOINFOHEADER));
        for (int i = 0; i < 256; ++i)
            palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = static_cast<BYTE>(i);
    }
}

// What one delivered sample showed.
struct Frame {
    bool decoded = false;   // the simulator's data words were found in the layout of the type
    bool upright = false;
    uint32_t sequence = 0;
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool syncPoint = false;
    bool discontinuity = false;
    long actualLength = 0;
    LONGLONG arrivalQpc = 0;
    // The type the sample was read in (the one its downstream held then).
    LONG width = 0;
    LONG height = 0;  // negative: top-down rows
    int bits = 0;
    bool typeChange = false;  // the sample carried a type of its own
    // Pixels whose blue, green and red differ (0 in a gray type): colour in a colour stream.
    size_t colourPixels = 0;
};

// Decodes samples in the layout of their connection type: DIB rows padded to 4 bytes,
// bottom-up for a positive height; for Y800 and NV12's Y plane, rows of exactly the width,
// top-down. Thread safe;
// fed from the streaming thread.
class FrameLog {
public:
    void SetType(const AM_MEDIA_TYPE& mt)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        SetTypeLocked(mt);
    }

    void Record(IMediaSample* sample)
    {
        // A sample that carries a type of its own (a dynamic format change) is read by it, and
        // so is every later one.
        AM_MEDIA_TYPE* own = nullptr;
        bool changed = false;
        if (sample->GetMediaType(&own) == S_OK && own) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                SetTypeLocked(*own);
                ++m_typeChanges;
            }
            DeleteMediaTypeLocal(own);
            changed = true;
        }
        RecordInType(sample, changed);
    }

    size_t TypeChanges()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_typeChanges;
    }

private:
    void SetTypeLocked(const AM_MEDIA_TYPE& mt)
    {
        const VIDEOINFOHEADER* vih = Vih(mt);
        if (!vih)
            return;
        m_width = vih->bmiHeader.biWidth;
        m_height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
        m_bits = vih->bmiHeader.biBitCount;
        m_stride = ((m_width * m_bits + 31) / 32) * 4;
        m_bottomUp = vih->bmiHeader.biHeight > 0;
        m_typeHeight = vih->bmiHeader.biHeight;
        // Y800's rows, and NV12's Y plane (its data blocks as luma), are top-down rows of
        // exactly the width.
        if (IsEqualGUID(mt.subtype, KVCAM_MEDIASUBTYPE_Y800) ||
            IsEqualGUID(mt.subtype, MEDIASUBTYPE_NV12)) {
            m_bits = 8;
            m_stride = m_width;
            m_bottomUp = false;
        }
    }

    void RecordInType(IMediaSample* sample, bool changed)
    {
        Frame f;
        f.typeChange = changed;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        f.arrivalQpc = now.QuadPart;
        f.timeResult = sample->GetTime(&f.start, &f.stop);
        f.syncPoint = sample->IsSyncPoint() == S_OK;
        f.discontinuity = sample->IsDiscontinuity() == S_OK;
        f.actualLength = sample->GetActualDataLength();
        BYTE* data = nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        f.width = m_width;
        f.height = m_typeHeight;
        f.bits = m_bits;
        if (SUCCEEDED(sample->GetPointer(&data)) && data && m_width > 0 && m_bits == 24 &&
            static_cast<long long>(sample->GetSize()) >=
                static_cast<long long>(m_stride) * m_height) {
            for (LONG y = 0; y < m_height; ++y) {
                const BYTE* p = data + static_cast<size_t>(y) * m_stride;
                for (LONG x = 0; x < m_width; ++x, p += 3) {
                    const int b = p[0], g = p[1], r = p[2];
                    if (abs(b - g) > 16 || abs(g - r) > 16 || abs(b - r) > 16)
                        ++f.colourPixels;
                }
            }
        }
        if (SUCCEEDED(sample->GetPointer(&data)) && data && m_width > 0 &&
            static_cast<long long>(sample->GetSize()) >=
                static_cast<long long>(m_stride) * m_height) {
            KvSimFrameInfo info = {};
            if (KvSimDecodeFrame(data, m_width, m_height, m_bits, m_stride, m_bottomUp, &info)) {
                f.decoded = true;
                f.upright = info.upright;
                f.sequence = info.sequence;
            }
        }
        m_frames.push_back(f);
        SetEvent(m_arrived.get());
    }

public:
    std::vector<Frame> Frames()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frames.clear();
        m_typeChanges = 0;
    }
    // True once count frames are logged.
    bool WaitFor(size_t count, DWORD timeoutMs)
    {
        return WaitUntil([&] { return m_frames.size() >= count; }, timeoutMs);
    }

    // True once count frames with a time are logged (those before the stream's start have
    // none, and how many there are depends on when the graph starts the stream).
    bool WaitForTimed(size_t count, DWORD timeoutMs)
    {
        return WaitUntil(
            [&] {
                size_t timed = 0;
                for (const Frame& f : m_frames)
                    timed += f.timeResult == S_OK ? 1 : 0;
                return timed >= count;
            },
            timeoutMs);
    }

private:
    // Waits for each logged frame, not for a poll: done() is asked under the lock, and the
    // event, set under it after each frame, is reset under it before each wait, so no frame
    // goes by unseen; a manual-reset event wakes every waiter.
    template <typename Done>
    bool WaitUntil(Done done, DWORD timeoutMs)
    {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (done())
                    return true;
                ResetEvent(m_arrived.get());
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= end)
                return false;
            WaitForSingleObject(m_arrived.get(), static_cast<DWORD>(end - now));
        }
    }

    struct EventCloser {
        void operator()(HANDLE h) const { CloseHandle(h); }
    };
    std::unique_ptr<void, EventCloser> m_arrived{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex m_lock;
    LONG m_width = 0;
    LONG m_height = 0;
    int m_bits = 0;
    LONG m_stride = 0;
    bool m_bottomUp = true;
    LONG m_typeHeight = 0;
    size_t m_typeChanges = 0;
    std::vector<Frame> m_frames;
};

// The sample grabber's callback: logs every sample, in SampleCB mode; with keepLast, keeps a
// copy of the last sample's bytes too.
class GrabberCallback : public ISampleGrabberCB {
public:
    explicit GrabberCallback(FrameLog& log, bool keepLast = false) : m_log(log), m_keepLast(keepLast)
    {
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives as long as the graph that uses it (a member of the test).
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        if (!sample)
            return S_OK;
        m_log.Record(sample);
        BYTE* data = nullptr;
        if (m_keepLast && SUCCEEDED(sample->GetPointer(&data)) && data) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_last.assign(data, data + sample->GetActualDataLength());
        }
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
    std::vector<BYTE> Last()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_last;
    }

private:
    FrameLog& m_log;
    const bool m_keepLast;
    std::mutex m_lock;
    std::vector<BYTE> m_last;
};

// Checks of a run of frames.
struct FrameCheck {
    size_t frames = 0;
    size_t undecoded = 0;
    size_t notUpright = 0;
    size_t gaps = 0;  // a sequence number that is not the previous one + 1
    std::string first;  // description of the first fault
};

inline FrameCheck CheckFrames(const std::vector<Frame>& frames, size_t skipFirst = 0)
{
    FrameCheck c;
    bool havePrevious = false;
    uint32_t previous = 0;
    for (size_t i = skipFirst; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        ++c.frames;
        char where[96];
        if (!f.decoded) {
            ++c.undecoded;
            snprintf(where, sizeof where, "frame %u not decodable", static_cast<unsigned>(i));
            if (c.first.empty())
                c.first = where;
            havePrevious = false;
            continue;
        }
        if (!f.upright) {
            ++c.notUpright;
            snprintf(where, sizeof where, "frame %u not upright", static_cast<unsigned>(i));
            if (c.first.empty())
                c.first = where;
        }
        if (havePrevious && f.sequence != previous + 1) {
            ++c.gaps;
            snprintf(where, sizeof where, "frame %u: sequence %u after %u",
                     static_cast<unsigned>(i), f.sequence, previous);
            if (c.first.empty())
                c.first = where;
        }
        havePrevious = true;
        previous = f.sequence;
    }
    return c;
}

// Samples filled before the stream has a start (paused, or before the start time that Run
// set) go untimed, so a clocked renderer shows them at once; every later one is timed. True
// when the frames of one run follow that: untimed ones only before the first timed one.
inline bool UntimedOnlyAtTheStart(const std::vector<Frame>& frames, size_t* untimed = nullptr)
{
    size_t n = 0;
    bool timedSeen = false;
    for (const Frame& f : frames) {
        if (f.timeResult == VFW_E_SAMPLE_TIME_NOT_SET) {
            if (timedSeen)
                return false;
            ++n;
        } else if (f.timeResult == S_OK) {
            timedSeen = true;
        } else {
            return false;
        }
    }
    if (untimed)
        *untimed = n;
    return true;
}

// Wine's filter graph with the camera filter and what it is connected to.
class Graph {
public:
    HRESULT Create()
    {
        HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGraphBuilder, graph.PutVoid());
        if (FAILED(hr))
            return hr;
        control = Query<IMediaControl>(graph.Get(), IID_IMediaControl);
        events = Query<IMediaEventEx>(graph.Get(), IID_IMediaEventEx);
        mediaFilter = Query<IMediaFilter>(graph.Get(), IID_IMediaFilter);
        return control && events && mediaFilter ? S_OK : E_NOINTERFACE;
    }

    HRESULT Add(IBaseFilter* filter, LPCWSTR name) { return graph->AddFilter(filter, name); }

    // The sample grabber, with the subtype it asks for (GUID_NULL: any), logging into log;
    // and a null renderer behind it when withRenderer.
    HRESULT AddGrabber(const GUID& subtype, FrameLog* log, bool withRenderer)
    {
        HRESULT hr = CoCreateInstance(kvtest::CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBaseFilter, grabberFilter.PutVoid());
        if (FAILED(hr))
            return hr;
        grabber = Query<ISampleGrabber>(grabberFilter.Get(), IID_ISampleGrabber);
        if (!grabber)
            return E_NOINTERFACE;
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = subtype;
        grabber->SetMediaType(&want);
        grabber->SetBufferSamples(FALSE);
        if (log) {
            m_callback.reset(new GrabberCallback(*log));
            grabber->SetCallback(m_callback.get(), 0);
        }
        hr = Add(grabberFilter.Get(), L"grabber");
        if (FAILED(hr) || !withRenderer)
            return hr;
        hr = CoCreateInstance(kvtest::CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IBaseFilter, renderer.PutVoid());
        if (FAILED(hr))
            return hr;
        return Add(renderer.Get(), L"renderer");
    }

    // camera Out -> grabber In (with the type, if given) [-> renderer].
    HRESULT ConnectGrabber(IBaseFilter* camera, const AM_MEDIA_TYPE* type, FrameLog* log)
    {
        ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
        ComPtr<IPin> in = FindPin(grabberFilter.Get(), PINDIR_INPUT);
        HRESULT hr = graph->ConnectDirect(out.Get(), in.Get(), type);
        if (FAILED(hr))
            return hr;
        if (renderer) {
            ComPtr<IPin> grabberOut = FindPin(grabberFilter.Get(), PINDIR_OUTPUT);
            ComPtr<IPin> rendererIn = FindPin(renderer.Get(), PINDIR_INPUT);
            hr = graph->ConnectDirect(grabberOut.Get(), rendererIn.Get(), nullptr);
            if (FAILED(hr))
                return hr;
        }
        // Read last: connecting the grabber's output may reconnect its input. The frames are
        // read in the type the receiving pin holds.
        if (log) {
            OwnedType mt;
            hr = in->ConnectionMediaType(mt.Ptr());
            if (FAILED(hr))
                return hr;
            log->SetType(mt.Get());
        }
        return S_OK;
    }

    // The events waiting in the graph's queue.
    std::vector<std::pair<long, LONG_PTR>> DrainEvents()
    {
        std::vector<std::pair<long, LONG_PTR>> got;
        long code;
        LONG_PTR p1, p2;
        while (events && events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            got.emplace_back(code, p1);
            events->FreeEventParams(code, p1, p2);
        }
        return got;
    }

    // Waits up to timeoutMs for the event; its first parameter in *param.
    bool WaitEvent(long wanted, DWORD timeoutMs, LONG_PTR* param = nullptr)
    {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        for (;;) {
            long code;
            LONG_PTR p1, p2;
            const ULONGLONG now = GetTickCount64();
            const DWORD wait = now >= end ? 0 : static_cast<DWORD>(end - now);
            if (events->GetEvent(&code, &p1, &p2, wait > 50 ? 50 : wait) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                if (code == wanted) {
                    if (param)
                        *param = p1;
                    return true;
                }
                continue;
            }
            if (GetTickCount64() >= end)
                return false;
        }
    }

    // Stops the graph and takes every filter out of it.
    void TearDown()
    {
        if (control)
            control->Stop();
        if (graph) {
            std::vector<ComPtr<IBaseFilter>> filters;
            ComPtr<IEnumFilters> all;
            if (SUCCEEDED(graph->EnumFilters(all.Put()))) {
                ComPtr<IBaseFilter> f;
                while (all->Next(1, f.Put(), nullptr) == S_OK)
                    filters.push_back(f);
            }
            for (auto& f : filters)
                graph->RemoveFilter(f.Get());
        }
        grabber.Reset();
        grabberFilter.Reset();
        renderer.Reset();
        mediaFilter.Reset();
        events.Reset();
        control.Reset();
        graph.Reset();
        m_callback.reset();
    }

    ~Graph() { TearDown(); }

    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaFilter> mediaFilter;
    ComPtr<IBaseFilter> grabberFilter;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IBaseFilter> renderer;

private:
    std::unique_ptr<GrabberCallback> m_callback;
};

// Owns a test sink (the sink's own reference).
class Sink {
public:
    Sink() : m_sink(kvtest::CKvTestSink::Create()) {}
    ~Sink()
    {
        if (m_sink)
            m_sink->Release();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    kvtest::CKvTestSink* operator->() { return m_sink; }
    kvtest::CKvTestSink* Get() { return m_sink; }

private:
    kvtest::CKvTestSink* m_sink;
};

// The SDK operations a test calls itself on the module's camera handle, as a page or an
// application holding the handle does.
struct SdkCalls {
    typedef int(__stdcall* SetResolutionFn)(int, ResolutionRecord*);
    typedef int(__stdcall* GetResolutionFn)(int, ResolutionRecord*);
    typedef int(__stdcall* SetIspOutFormatFn)(int, UINT);
    typedef int(__stdcall* GetCapabilityFn)(int, CameraCapability*);
    SetResolutionFn setResolution = nullptr;
    GetResolutionFn getResolution = nullptr;
    SetIspOutFormatFn setIspOutFormat = nullptr;
    GetCapabilityFn getCapability = nullptr;

    bool Bind()
    {
        HMODULE sdk = GetModuleHandleA("DOZIDARO_X64.dll");
        if (!sdk)
            return false;
        setResolution = reinterpret_cast<SetResolutionFn>(
            reinterpret_cast<void*>(GetProcAddress(sdk, "CameraSetImageResolution")));
        getResolution = reinterpret_cast<GetResolutionFn>(
            reinterpret_cast<void*>(GetProcAddress(sdk, "CameraGetImageResolution")));
        setIspOutFormat = reinterpret_cast<SetIspOutFormatFn>(
            reinterpret_cast<void*>(GetProcAddress(sdk, "CameraSetIspOutFormat")));
        getCapability = reinterpret_cast<GetCapabilityFn>(
            reinterpret_cast<void*>(GetProcAddress(sdk, "CameraGetCapability")));
        return setResolution && getResolution && setIspOutFormat && getCapability;
    }
};

// Each test: COM, the registry binding slot 0 to SIM00001, a clean simulator, and a catcher
// for message boxes (a slot without a camera shows one when it is created).
class CaptureTest : public ::testing::Test, protected kvtest::SimFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(m_com.Result()));
        ASSERT_NO_FATAL_FAILURE(StartSim());
        ASSERT_TRUE(KvModule::Get().Loaded()) << "kvcam_dshow.ax could not be loaded";
        BindSlot(0, "SIM00001");
        CatchBoxes();
        UseIni(kColourIni);
    }

    void TearDown() override
    {
        m_graph.TearDown();
        m_filters.clear();
        EndSim();
    }

    // The simulator's cameras for the next opens.
    void UseIni(const char* ini) { UseSimIni(ini); }

    // A filter of the slot, kept until the end of the test (or given back with Drop).
    IBaseFilter* NewFilter(int slot = 0)
    {
        ComPtr<IBaseFilter> filter;
        const HRESULT hr = KvModule::Get().CreateFilter(kvtest::SlotClsidOf(slot), filter.Put());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr))
            return nullptr;
        m_filters.push_back(filter);
        return filter.Get();
    }
    void DropFilters()
    {
        m_graph.TearDown();
        m_filters.clear();
    }

    // The SDK handle behind a filter.
    int HandleOf(IBaseFilter* filter)
    {
        ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(filter, IID_IKVCAM_DSHOW);
        int32_t h = 0;
        if (!kv || FAILED(kv->GetCameraHandle(&h)))
            return 0;
        return h;
    }

    // The simulator's log lines of a handle, oldest first.
    std::string CallLog(int handle) { return kvtest::SimCallLog(m_sim, handle); }

    // camera -> sample grabber -> null renderer, connected with the given type (null: the
    // camera's own).
    void BuildGrabberGraph(IBaseFilter* camera, const AM_MEDIA_TYPE* type, bool withRenderer = true,
                           const GUID& subtype = GUID_NULL)
    {
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ASSERT_EQ(m_graph.AddGrabber(subtype, &m_log, withRenderer), S_OK);
        ASSERT_EQ(m_graph.ConnectGrabber(camera, type, &m_log), S_OK);
    }

    // camera -> test sink, connected with the given type (null: the camera's own).
    void BuildSinkGraph(IBaseFilter* camera, kvtest::CKvTestSink* sink,
                        const AM_MEDIA_TYPE* type = nullptr)
    {
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);
        sink->SetCallback([this](IMediaSample* s, const kvtest::SampleRecord&) { m_log.Record(s); });
        ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
        ASSERT_EQ(m_graph.graph->ConnectDirect(out.Get(), sink->InputPin(), type), S_OK);
        OwnedType mt;
        ASSERT_EQ(sink->InputPin()->ConnectionMediaType(mt.Ptr()), S_OK);
        m_log.SetType(mt.Get());
    }

    // A new filter of slot 0 connected to the sink in the camera's own type (see NewFilter).
    IBaseFilter* NewFilterWithSink(Sink& sink)
    {
        IBaseFilter* camera = NewFilter();
        EXPECT_NE(camera, nullptr);
        if (camera)
            BuildSinkGraph(camera, sink.Get());
        return camera;
    }

    kvtest::ComScope m_com{COINIT_MULTITHREADED};
    std::vector<ComPtr<IBaseFilter>> m_filters;
    FrameLog m_log;  // before the graph, whose grabber callback writes into it
    Graph m_graph;
};

}  // namespace captest
