// The host process is never at risk: format queries from inside a sample callback while the
// graph stops, a clock taken away while the pin streams, and media types from outside that are
// partial or broken, in every place a type enters the pin.
#include "RelFixture.h"

#include <atomic>
#include <functional>
#include <thread>

namespace reltest {
namespace {

// The QueryInterface of a test object with one interface: IUnknown and iid give the object
// with a reference added, anything else E_NOINTERFACE.
template <class I>
HRESULT QueryOwn(I* object, REFIID iid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
        *ppv = object;
        object->AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// A test object on the heap that goes with its last reference.
template <class I>
class Counted : public I {
public:
    virtual ~Counted() = default;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG count = --m_refs;
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

private:
    std::atomic<LONG> m_refs{1};
};

// A stop waits at most one frame wait (1000 ms) for the worker; the rest is slack for Wine.
constexpr DWORD kStopLimitMs = 1000 + 2000;
constexpr int kRounds = 20;

struct StopCall {
    IMediaControl* control;
    HRESULT hr;
};

DWORD WINAPI StopThread(void* param)
{
    kvtest::ComScope com(COINIT_MULTITHREADED);
    StopCall* call = static_cast<StopCall*>(param);
    call->hr = call->control->Stop();
    return 0;
}

// Stops the graph on a thread of its own. A stop that does not return within the limit is a
// deadlock: the process is ended at once, since nothing can free the threads it holds.
HRESULT StopWithinLimit(IMediaControl* control, const char* what)
{
    StopCall call = {control, E_PENDING};
    HANDLE thread = CreateThread(nullptr, 0, StopThread, &call, 0, nullptr);
    if (!thread)
        return HRESULT_FROM_WIN32(GetLastError());
    const DWORD waited = WaitForSingleObject(thread, kStopLimitMs);
    CloseHandle(thread);
    if (waited != WAIT_OBJECT_0) {
        printf("[reliability] DEADLOCK: IMediaControl::Stop did not return within %lu ms (%s)\n",
               static_cast<unsigned long>(kStopLimitMs), what);
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return call.hr;
}

// What a sample callback asks of the camera's filter.
struct FormatQuery {
    const char* name;
    std::function<HRESULT(IBaseFilter*)> call;
};

HRESULT AskGetFormat(IBaseFilter* filter)
{
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter);
    AM_MEDIA_TYPE* mt = nullptr;
    const HRESULT hr = config ? config->GetFormat(&mt) : E_NOINTERFACE;
    captest::DeleteMediaTypeLocal(mt);
    return hr;
}

HRESULT AskGetStreamCaps(IBaseFilter* filter)
{
    ComPtr<IAMStreamConfig> config = StreamConfigOf(filter);
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    const HRESULT hr =
        config ? config->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&caps)) : E_NOINTERFACE;
    captest::DeleteMediaTypeLocal(mt);
    return hr;
}

HRESULT AskGetCurrentResolution(IBaseFilter* filter)
{
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(filter, IID_IKVCAM_DSHOW);
    ResolutionRecord record = {};
    return kv ? kv->GetCurrentResolution(&record) : E_NOINTERFACE;
}

HRESULT AskConnectionMediaType(IBaseFilter* filter)
{
    ComPtr<IPin> out = FindPin(filter, PINDIR_OUTPUT);
    OwnedType mt;
    return out ? out->ConnectionMediaType(mt.Ptr()) : E_NOINTERFACE;
}

HRESULT AskQueryFilterInfo(IBaseFilter* filter)
{
    FILTER_INFO info = {};
    const HRESULT hr = filter->QueryFilterInfo(&info);
    if (info.pGraph)
        info.pGraph->Release();
    return hr;
}

const FormatQuery kQueries[] = {
    {"IAMStreamConfig::GetFormat", AskGetFormat},
    {"IAMStreamConfig::GetStreamCaps", AskGetStreamCaps},
    {"IKVCAM_DSHOW::GetCurrentResolution", AskGetCurrentResolution},
    {"IPin::ConnectionMediaType", AskConnectionMediaType},
    {"IBaseFilter::QueryFilterInfo", AskQueryFilterInfo},
};

// Runs inside the sample callback. Once the test is about to stop, the first callback after
// that says so and waits before it asks, so the stop is under way (holding what it holds) when
// the query is made, as when an application's callback is busy as the user presses stop.
class CallbackQuery {
public:
    CallbackQuery(IBaseFilter* filter, const FormatQuery& query)
        : m_filter(filter), m_query(query), m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CallbackQuery() { CloseHandle(m_entered); }
    void OnSample()
    {
        if (m_stopping.load() && !m_held.exchange(true)) {
            SetEvent(m_entered);
            Sleep(100);
        }
        const HRESULT hr = m_query.call(m_filter);
        if (hr != S_OK)
            m_failed.fetch_add(1);
        m_calls.fetch_add(1);
    }
    // The next callback holds on; true once it has begun to.
    bool HoldNextCallback()
    {
        ResetEvent(m_entered);
        m_held = false;
        m_stopping = true;
        return WaitForSingleObject(m_entered, 5000) == WAIT_OBJECT_0;
    }
    void Release() { m_stopping = false; }
    long Calls() const { return m_calls.load(); }
    long Failed() const { return m_failed.load(); }

private:
    IBaseFilter* m_filter;
    const FormatQuery& m_query;
    HANDLE m_entered;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_held{false};
    std::atomic<long> m_calls{0};
    std::atomic<long> m_failed{0};
};

// A sample grabber callback that makes the query.
class QueryingGrabberCallback : public ISampleGrabberCB {
public:
    explicit QueryingGrabberCallback(CallbackQuery& query) : m_query(query) {}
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
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override
    {
        m_query.OnSample();
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }

private:
    CallbackQuery& m_query;
};

class HostTest : public RelTest {
protected:
    // Runs the graph kRounds times; each time, once the callback has run, the stop is made
    // while callbacks keep asking. Each stop must return within the limit.
    void RoundsOfStopAgainstCallbacks(CallbackQuery& query, const char* what)
    {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
            query.Release();
            const long before = query.Calls();
            ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
            const ULONGLONG end = GetTickCount64() + 5000;
            while (query.Calls() < before + 2 && GetTickCount64() < end)
                Sleep(5);
            ASSERT_GE(query.Calls(), before + 2) << "the callback never ran";
            ASSERT_TRUE(query.HoldNextCallback()) << "no callback after the first ones";
            EXPECT_EQ(StopWithinLimit(m_graph.control.Get(), what), S_OK);
        }
        EXPECT_EQ(query.Failed(), 0) << "a query from the callback failed";
    }
};

TEST_F(HostTest, StopReturnsWhileSampleGrabberCallbacksQueryTheFormat)
{
    for (const FormatQuery& q : kQueries) {
        SCOPED_TRACE(q.name);
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        CallbackQuery query(camera, q);
        QueryingGrabberCallback callback(query);
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ASSERT_EQ(m_graph.AddGrabber(GUID_NULL, nullptr, true), S_OK);
        ASSERT_EQ(m_graph.grabber->SetCallback(&callback, 0), S_OK);
        ASSERT_EQ(m_graph.ConnectGrabber(camera, nullptr, nullptr), S_OK);
        RoundsOfStopAgainstCallbacks(query, q.name);
        DropFilters();
    }
}

TEST_F(HostTest, StopReturnsWhileSinkReceiveQueriesTheFormat)
{
    for (const FormatQuery& q : kQueries) {
        SCOPED_TRACE(q.name);
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        captest::Sink sink;
        ASSERT_NE(sink.Get(), nullptr);
        CallbackQuery query(camera, q);
        BuildSinkGraph(camera, sink.Get());
        sink->SetCallback([&query](IMediaSample*, const kvtest::SampleRecord&) { query.OnSample(); });
        RoundsOfStopAgainstCallbacks(query, q.name);
        DropFilters();
    }
}

// A reference clock of the test's own whose GetTime takes 20 ms. Its memory stays until the test
// ends, so a call after the last reference was given up is recorded, not a crash: a fault is a
// call that begins without a reference, or the last reference given up during a call.
class SlowClock : public IReferenceClock {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOwn<IReferenceClock>(this, IID_IReferenceClock, riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        const LONG count = m_refs.fetch_add(1) + 1;
        if (count == 1 && m_released.load())
            m_faults.fetch_add(1);  // revived after its end
        return static_cast<ULONG>(count);
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG count = m_refs.fetch_sub(1) - 1;
        if (count == 0) {
            m_released = true;
            if (m_inCall.load() > 0)
                m_faults.fetch_add(1);
        }
        return static_cast<ULONG>(count < 0 ? 0 : count);
    }
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override
    {
        if (m_refs.load() <= 0)
            m_faults.fetch_add(1);
        m_inCall.fetch_add(1);
        m_calls.fetch_add(1);
        Sleep(20);
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        if (pTime)
            *pTime = static_cast<REFERENCE_TIME>(static_cast<double>(now.QuadPart) * 1e7 /
                                                 static_cast<double>(frequency.QuadPart));
        m_inCall.fetch_sub(1);
        return pTime ? S_OK : E_POINTER;
    }
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Unadvise(DWORD_PTR) override { return S_OK; }

    // True once some thread is inside GetTime.
    bool WaitForCall(DWORD timeoutMs)
    {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        while (m_inCall.load() == 0) {
            if (GetTickCount64() > end)
                return false;
            Sleep(1);
        }
        return true;
    }
    long Faults() const { return m_faults.load(); }
    long Calls() const { return m_calls.load(); }
    LONG References() const { return m_refs.load(); }

private:
    std::atomic<LONG> m_refs{1};  // the test's
    std::atomic<bool> m_released{false};
    std::atomic<long> m_inCall{0};
    std::atomic<long> m_calls{0};
    std::atomic<long> m_faults{0};
};

// The clock is taken away while the streaming thread is inside its GetTime, kRounds times,
// through the filter's own IMediaFilter and through Wine's graph. The thread must hold its own
// reference for the call.
TEST_F(HostTest, ClockTakenAwayWhileStreamingIsNeverCalledAfterItsEnd)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    captest::Sink sink;
    ASSERT_NE(sink.Get(), nullptr);
    BuildSinkGraph(camera, sink.Get());
    ComPtr<IMediaFilter> direct = Query<IMediaFilter>(camera, IID_IMediaFilter);
    ASSERT_TRUE(direct);

    struct Way {
        const char* name;
        IMediaFilter* target;
    };
    const Way ways[] = {{"the filter's SetSyncSource", direct.Get()},
                        {"the graph's SetSyncSource", m_graph.mediaFilter.Get()}};
    std::vector<std::unique_ptr<SlowClock>> clocks;  // kept until the graph is gone
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_EQ(m_graph.mediaFilter->SetSyncSource(nullptr), S_OK);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            clocks.emplace_back(new SlowClock());
            SlowClock* clock = clocks.back().get();
            ASSERT_EQ(way.target->SetSyncSource(clock), S_OK);
            clock->Release();  // the filter (and the graph) hold it now
            ASSERT_TRUE(clock->WaitForCall(3000)) << "the clock was never read";
            ASSERT_EQ(way.target->SetSyncSource(nullptr), S_OK);
            const ULONGLONG end = GetTickCount64() + 2000;
            while (clock->References() > 0 && GetTickCount64() < end)
                Sleep(5);
            EXPECT_EQ(clock->References(), 0) << "a reference to the clock was kept";
            EXPECT_EQ(clock->Faults(), 0) << "the clock was called after its last reference went";
        }
        EXPECT_EQ(StopWithinLimit(m_graph.control.Get(), way.name), S_OK);
    }
    EXPECT_TRUE(sink->WaitForSamples(1, 0));
    DropFilters();
}

// --- media types from outside ------------------------------------------------------------------

// A format block that ends where a page the process may not touch begins: a read past its
// length is an access violation at once.
class GuardedBlock {
public:
    GuardedBlock(const void* bytes, ULONG length) : m_length(length)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_page = info.dwPageSize;
        m_base = static_cast<BYTE*>(
            VirtualAlloc(nullptr, 2 * m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!m_base)
            return;
        DWORD old = 0;
        VirtualProtect(m_base + m_page, m_page, PAGE_NOACCESS, &old);
        if (bytes && length)
            memcpy(Data(), bytes, length);
    }
    ~GuardedBlock()
    {
        if (m_base)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    BYTE* Data() const { return m_base ? m_base + m_page - m_length : nullptr; }
    BYTE* Forbidden() const { return m_base ? m_base + m_page : nullptr; }  // no byte readable

private:
    ULONG m_length;
    DWORD m_page = 0;
    BYTE* m_base = nullptr;
};

// Each case as an application (or a downstream filter) might hand it over.
enum class Block { None, Guarded, Forbidden };
struct TypeCase {
    const char* name;
    GUID major, sub, format;
    ULONG cbFormat;
    Block block;  // None: pbFormat null; Guarded: cbFormat bytes before a guard page;
                  // Forbidden: a pointer to no readable byte
};

const TypeCase kTypeCases[] = {
    {"video, no subtype, VideoInfo of 88 bytes without a block", MEDIATYPE_Video, GUID_NULL,
     FORMAT_VideoInfo, 88, Block::None},
    {"RGB24 VideoInfo of 88 bytes without a block", MEDIATYPE_Video, MEDIASUBTYPE_RGB24,
     FORMAT_VideoInfo, 88, Block::None},
    {"RGB8 VideoInfo of 1112 bytes without a block", MEDIATYPE_Video, MEDIASUBTYPE_RGB8,
     FORMAT_VideoInfo, 1112, Block::None},
    {"no GUIDs, 88 bytes without a block", GUID_NULL, GUID_NULL, GUID_NULL, 88, Block::None},
    {"RGB24 VideoInfo whose block is 16 bytes", MEDIATYPE_Video, MEDIASUBTYPE_RGB24,
     FORMAT_VideoInfo, 16, Block::Guarded},
    {"video, no subtype, VideoInfo whose block is 40 bytes", MEDIATYPE_Video, GUID_NULL,
     FORMAT_VideoInfo, 40, Block::Guarded},
    {"RGB24 VideoInfo of 0 bytes pointing at no readable byte", MEDIATYPE_Video,
     MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 0, Block::Forbidden},
    {"video, no subtype, VideoInfo of 0 bytes pointing at no readable byte", MEDIATYPE_Video,
     GUID_NULL, FORMAT_VideoInfo, 0, Block::Forbidden},
    {"RGB24 640x480, a whole block of 88 bytes (control)", MEDIATYPE_Video, MEDIASUBTYPE_RGB24,
     FORMAT_VideoInfo, 88, Block::Guarded},
};

// The case's type, its block (if any) kept alive by the object.
class CaseType {
public:
    explicit CaseType(const TypeCase& c)
    {
        memset(&m_mt, 0, sizeof m_mt);
        m_mt.majortype = c.major;
        m_mt.subtype = c.sub;
        m_mt.formattype = c.format;
        m_mt.bFixedSizeSamples = TRUE;
        m_mt.lSampleSize = 640 * 480 * 3;
        m_mt.cbFormat = c.cbFormat;
        VIDEOINFOHEADER vih = {};
        vih.AvgTimePerFrame = captest::kSecond / 30;
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = 640;
        vih.bmiHeader.biHeight = 480;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = 24;
        vih.bmiHeader.biSizeImage = 640 * 480 * 3;
        const ULONG length = c.cbFormat < sizeof vih ? c.cbFormat : sizeof vih;
        if (c.block != Block::None) {
            m_block.reset(new GuardedBlock(&vih, c.block == Block::Guarded ? length : 0));
            m_mt.pbFormat = c.block == Block::Guarded ? m_block->Data() : m_block->Forbidden();
        }
    }
    AM_MEDIA_TYPE* Get() { return &m_mt; }

private:
    AM_MEDIA_TYPE m_mt;
    std::unique_ptr<GuardedBlock> m_block;
};

// An enumerator that hands out the given types as they are (length and block pointer
// unchanged; a block, if any, is a copy in task memory of exactly cbFormat bytes).
class RawTypeEnum final : public Counted<IEnumMediaTypes> {
public:
    explicit RawTypeEnum(std::vector<AM_MEDIA_TYPE> types) : m_types(std::move(types)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOwn<IEnumMediaTypes>(this, IID_IEnumMediaTypes, riid, ppv);
    }
    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override
    {
        if (!types)
            return E_POINTER;
        ULONG n = 0;
        while (n < count && m_next < m_types.size()) {
            AM_MEDIA_TYPE* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
            if (!mt)
                break;
            *mt = m_types[m_next++];
            if (mt->pbFormat && mt->cbFormat) {
                BYTE* copy = static_cast<BYTE*>(CoTaskMemAlloc(mt->cbFormat));
                memcpy(copy, mt->pbFormat, mt->cbFormat);
                mt->pbFormat = copy;
            }
            types[n++] = mt;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override
    {
        m_next += count;
        return m_next <= m_types.size() ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** out) override
    {
        if (!out)
            return E_POINTER;
        *out = new RawTypeEnum(m_types);
        return S_OK;
    }

private:
    std::vector<AM_MEDIA_TYPE> m_types;
    size_t m_next = 0;
};

// A downstream input pin: the test sink's, except that it enumerates raw types of its own.
class RawTypesPin : public IPin {
public:
    RawTypesPin(IPin* inner, std::vector<AM_MEDIA_TYPE> types)
        : m_inner(inner), m_types(std::move(types))
    {
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        return m_inner->QueryInterface(riid, ppv);  // IMemInputPin and the rest: the sink's
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin* p, const AM_MEDIA_TYPE* mt) override { return m_inner->Connect(p, mt); }
    STDMETHODIMP ReceiveConnection(IPin* p, const AM_MEDIA_TYPE* mt) override
    {
        return m_inner->ReceiveConnection(p, mt);
    }
    STDMETHODIMP Disconnect() override { return m_inner->Disconnect(); }
    STDMETHODIMP ConnectedTo(IPin** p) override { return m_inner->ConnectedTo(p); }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override
    {
        return m_inner->ConnectionMediaType(mt);
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override { return m_inner->QueryPinInfo(info); }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override { return m_inner->QueryDirection(dir); }
    STDMETHODIMP QueryId(LPWSTR* id) override { return m_inner->QueryId(id); }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override { return m_inner->QueryAccept(mt); }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** out) override
    {
        if (!out)
            return E_POINTER;
        *out = new RawTypeEnum(m_types);
        return S_OK;
    }
    STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* n) override
    {
        return m_inner->QueryInternalConnections(pins, n);
    }
    STDMETHODIMP EndOfStream() override { return m_inner->EndOfStream(); }
    STDMETHODIMP BeginFlush() override { return m_inner->BeginFlush(); }
    STDMETHODIMP EndFlush() override { return m_inner->EndFlush(); }
    STDMETHODIMP NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override
    {
        return m_inner->NewSegment(a, b, r);
    }

private:
    IPin* m_inner;
    std::vector<AM_MEDIA_TYPE> m_types;
};

// After a connection attempt: when it was made, both pins hold one whole type of a listed
// size; either way the pin is disconnected again and its table still answers sensibly.
void CheckAndDisconnect(HRESULT hr, IPin* out, IPin* in, IAMStreamConfig* config)
{
    if (SUCCEEDED(hr)) {
        OwnedType ours, theirs;
        ASSERT_EQ(out->ConnectionMediaType(ours.Ptr()), S_OK);
        ASSERT_EQ(in->ConnectionMediaType(theirs.Ptr()), S_OK);
        const VIDEOINFOHEADER* vih = ours.Vih();
        ASSERT_NE(vih, nullptr) << "the connection has no whole VIDEOINFOHEADER";
        ASSERT_NE(theirs.Vih(), nullptr) << "the peer holds no whole VIDEOINFOHEADER";
        EXPECT_TRUE(IsEqualGUID(ours.Get().subtype, theirs.Get().subtype));
        EXPECT_EQ(vih->bmiHeader.biWidth, theirs.Vih()->bmiHeader.biWidth);
        EXPECT_EQ(vih->bmiHeader.biHeight, theirs.Vih()->bmiHeader.biHeight);
        EXPECT_EQ(out->Disconnect(), S_OK);
        EXPECT_EQ(in->Disconnect(), S_OK);
    }
    EXPECT_TRUE(TableIsSane(config));
}

// Partial and broken types in every place a type enters the pin: IPin::Connect, the graph's
// ConnectDirect, QueryAccept, SetFormat, and a downstream pin's enumerated types. None is read
// through a null block or past its length; each gets an answer, and a connection made with one
// holds a whole type on both sides.
TEST_F(HostTest, PartialAndBrokenTypesFromOutsideAreNeverReadPastWhatTheyHold)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    captest::Sink sink;
    ASSERT_NE(sink.Get(), nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config = StreamConfigOf(camera);
    ASSERT_TRUE(out && config);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
    ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);

    for (const TypeCase& c : kTypeCases) {
        SCOPED_TRACE(c.name);
        CaseType type(c);
        const HRESULT accept = out->QueryAccept(type.Get());
        EXPECT_TRUE(accept == S_OK || accept == S_FALSE) << Hex(accept);
        const HRESULT set = config->SetFormat(type.Get());
        EXPECT_TRUE(set == S_OK || FAILED(set)) << Hex(set);
        EXPECT_TRUE(TableIsSane(config.Get()));
        CheckAndDisconnect(out->Connect(sink->InputPin(), type.Get()), out.Get(),
                           sink->InputPin(), config.Get());
        CheckAndDisconnect(m_graph.graph->ConnectDirect(out.Get(), sink->InputPin(), type.Get()),
                           out.Get(), sink->InputPin(), config.Get());
    }

    // A downstream that refuses the pin's own types and lists broken ones of its own, asked
    // with no type, and with partial types that give a block or a length without one.
    std::vector<AM_MEDIA_TYPE> offered;
    std::vector<std::unique_ptr<CaseType>> keep;
    for (const TypeCase& c : kTypeCases) {
        if (c.block != Block::None)
            continue;  // blocks of its own would be task memory the pin frees
        keep.emplace_back(new CaseType(c));
        offered.push_back(*keep.back()->Get());
    }
    BYTE shortBlock[16] = {};
    AM_MEDIA_TYPE shortType = *keep.front()->Get();
    shortType.subtype = MEDIASUBTYPE_RGB24;
    shortType.cbFormat = sizeof shortBlock;
    shortType.pbFormat = shortBlock;
    offered.push_back(shortType);
    sink->SetAcceptRules({{MEDIATYPE_Video, MEDIASUBTYPE_RGB32, GUID_NULL}});
    RawTypesPin downstream(sink->InputPin(), offered);
    CaseType zeroBlock(kTypeCases[5]);  // video, no subtype, with a block that matches nothing
    const AM_MEDIA_TYPE* partials[] = {nullptr, keep.front()->Get(), zeroBlock.Get()};
    for (const AM_MEDIA_TYPE* partial : partials) {
        SCOPED_TRACE(partial ? "with a partial type" : "without a type");
        const HRESULT hr = out->Connect(&downstream, partial);
        EXPECT_TRUE(FAILED(hr)) << "the sink takes no type of these: " << Hex(hr);
        CheckAndDisconnect(hr, out.Get(), sink->InputPin(), config.Get());
    }
    sink->SetAcceptRules({});
    DropFilters();
}

// --- message boxes and the slot table ----------------------------------------------------------

constexpr const char kTwoCamerasIni[] =
    "[A]\nSN=SIM00001\nPresets=640x480,320x240\nCurrent=0\n"
    "[B]\nSN=SIM00002\nSensor=mono\nPresets=64x48,160x120\nCurrent=1\n";

BOOL CALLBACK FindDialog(HWND window, LPARAM found)
{
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (strcmp(name, "#32770") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// The message box a thread shows, once it is up; null after timeoutMs.
HWND WaitForBox(DWORD threadId, DWORD timeoutMs)
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        HWND box = nullptr;
        EnumThreadWindows(threadId, FindDialog, reinterpret_cast<LPARAM>(&box));
        if (box && IsWindowVisible(box))
            return box;
        if (GetTickCount64() > end)
            return nullptr;
        Sleep(10);
    }
}

// While "No device was found!" for an unbound slot waits for the user, a filter of another slot
// is released and filters of a third slot are made and released: none of it waits for the box.
TEST_F(HostTest, AMessageBoxWaitingForTheUserHoldsUpNoOtherSlot)
{
    UseIni(kTwoCamerasIni);
    m_setup->BindSlot(kvtest::SlotClsidOf(2), "SIM00002");
    constexpr int kUnboundSlot = 5;
    ComPtr<IBaseFilter> held;
    ASSERT_EQ(captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(0), held.Put()), S_OK);
    ASSERT_NE(HandleOf(held.Get()), 0);

    HRESULT unboundResult = E_PENDING;
    bool unboundHasCamera = true;
    std::atomic<DWORD> unboundId{0};
    std::thread unbound([&] {
        unboundId = GetCurrentThreadId();
        kvtest::ComScope com(COINIT_MULTITHREADED);
        ComPtr<IBaseFilter> filter;
        unboundResult =
            captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(kUnboundSlot), filter.Put());
        unboundHasCamera = HandleOf(filter.Get()) != 0;
    });
    while (unboundId.load() == 0)
        Sleep(1);
    const HWND box = WaitForBox(unboundId.load(), 10000);
    EXPECT_NE(box, nullptr) << "the unbound slot showed no box";

    // Meanwhile, on another thread: the held filter goes, and a third slot's come and go.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int opened = 0;
    std::thread others([&] {
        kvtest::ComScope com(COINIT_MULTITHREADED);
        held.Reset();
        for (int i = 0; i < 3; ++i) {
            ComPtr<IBaseFilter> filter;
            if (captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(2), filter.Put()) == S_OK &&
                HandleOf(filter.Get()) != 0)
                ++opened;
        }
        SetEvent(done);
    });
    const bool finished = WaitForSingleObject(done, 3000) == WAIT_OBJECT_0;
    const bool boxStillUp = box && IsWindow(box) && IsWindowVisible(box);
    EXPECT_TRUE(finished) << "other slots waited for the message box";
    EXPECT_TRUE(boxStillUp) << "the box went before the other slots were done";

    if (box)
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    unbound.join();
    others.join();
    CloseHandle(done);
    EXPECT_EQ(unboundResult, S_OK);
    EXPECT_FALSE(unboundHasCamera);
    EXPECT_EQ(opened, 3);
}

// RegisterPointer keeps each distinct value once, and at most 1024 of them: a value given again
// and again takes no room, and once 1024 distinct ones are held a new one is refused while the
// held ones are still answered S_OK.
TEST_F(HostTest, RegisterPointerKeepsDistinctValuesUpToItsBound)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
    ASSERT_TRUE(kv);
    constexpr UINT_PTR kBound = 1024;
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(kv->RegisterPointer(0x5000), S_OK) << "repeat " << i;
    for (UINT_PTR v = 1; v < kBound; ++v)
        ASSERT_EQ(kv->RegisterPointer(v * 16), S_OK) << "value " << v;
    EXPECT_EQ(kv->RegisterPointer(0xDEAD0), E_OUTOFMEMORY) << "a value past the bound";
    EXPECT_EQ(kv->RegisterPointer(0x5000), S_OK);
    EXPECT_EQ(kv->RegisterPointer(16 * (kBound - 1)), S_OK);
    // Each filter has its own list.
    IBaseFilter* other = NewFilter();
    ComPtr<IKVCAM_DSHOW> otherKv = Query<IKVCAM_DSHOW>(other, IID_IKVCAM_DSHOW);
    ASSERT_TRUE(otherKv);
    EXPECT_EQ(otherKv->RegisterPointer(0xDEAD0), S_OK);
}

// An allocator that grants half the buffer size it is asked for (Wine's memory allocator
// underneath).
class ShortAllocator final : public Counted<IMemAllocator> {
public:
    static ShortAllocator* Create()
    {
        ShortAllocator* a = new ShortAllocator();
        if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IMemAllocator, a->m_inner.PutVoid()))) {
            a->Release();
            return nullptr;
        }
        return a;
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOwn<IMemAllocator>(this, IID_IMemAllocator, riid, ppv);
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override
    {
        if (!request)
            return E_POINTER;
        ALLOCATOR_PROPERTIES less = *request;
        less.cbBuffer = request->cbBuffer / 2;
        return m_inner->SetProperties(&less, actual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override
    {
        return m_inner->GetProperties(props);
    }
    STDMETHODIMP Commit() override { return m_inner->Commit(); }
    STDMETHODIMP Decommit() override { return m_inner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                           DWORD flags) override
    {
        return m_inner->GetBuffer(sample, start, stop, flags);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* sample) override
    {
        return m_inner->ReleaseBuffer(sample);
    }

private:
    ShortAllocator() = default;
    ComPtr<IMemAllocator> m_inner;
};

// A downstream pin that insists on its own allocator, which grants less than a frame: the pin
// refuses the connection rather than stream into buffers a frame does not fit.
TEST_F(HostTest, AnAllocatorThatGrantsLessThanTheImageIsRefused)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    captest::Sink sink;
    ASSERT_NE(sink.Get(), nullptr);
    ShortAllocator* allocator = ShortAllocator::Create();
    ASSERT_NE(allocator, nullptr);
    sink->SetAllocator(allocator);
    allocator->Release();
    sink->InsistOnOwnAllocator(true);
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
    ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);
    const HRESULT hr = m_graph.graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr);
    EXPECT_TRUE(FAILED(hr)) << "connected into buffers smaller than a frame: " << Hex(hr);
    ComPtr<IPin> peer;
    EXPECT_EQ(out->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
    // The same sink with an allocator that grants what it is asked: connected.
    sink->SetAllocator(nullptr);
    sink->InsistOnOwnAllocator(false);
    ASSERT_EQ(m_graph.graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr), S_OK);
    DropFilters();
}

}  // namespace
}  // namespace reltest
