// capture: the graph a capture application builds (capture graph builder, the capture pin, the
// sample grabber, then the null renderer or the AVI mux and file writer), a progress line, the
// last frame as PNG or BMP, and a summary.
#include "tools/kvcap/AviWriter.h"
#include "tools/kvcap/Camera.h"
#include "tools/kvcap/ImageFile.h"
#include "tools/kvcap/Kvcap.h"

#include "sim/KvSimFrame.h"

#include <qedit.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kvcap {

namespace {

// The sample grabber and null renderer of qedit.dll; their CLSIDs are not in the SDK headers.
const CLSID kClsidSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Without a frame for this long the camera counts as stalled.
constexpr DWORD kStallMs = 5000;
constexpr int kDefaultFrames = 30;

std::atomic<bool> g_interrupted(false);

BOOL WINAPI OnConsoleBreak(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_interrupted = true;
        return TRUE;
    }
    return FALSE;
}

double Seconds(LONGLONG ticks)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(ticks) / static_cast<double>(f.QuadPart);
}

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

struct FrameStats {
    unsigned frames = 0;
    unsigned decoded = 0;        // frames that carried the simulator's sequence number
    unsigned sequenceLost = 0;   // gaps between the sequence numbers of consecutive frames
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
    LONGLONG firstTick = 0;
    LONGLONG lastTick = 0;
};

// Receives every sample on the streaming thread: counts it, reads the simulator's sequence
// number when the picture carries one, keeps a copy of the last frame when one is wanted and
// writes it to the AVI file when kvcap writes that itself. Only frames between Open and Close
// count, up to the limit, and with a graph clock only from the stream's start: Run gives the
// filters a start time a little ahead, and samples filled before it carry the end time 0.
class FrameSink : public ISampleGrabberCB {
public:
    FrameSink(const VideoFormat& format, bool keepLast, unsigned limit, AviWriter* avi)
        : m_format(format), m_keepLast(keepLast), m_limit(limit), m_avi(avi)
    {
    }
    virtual ~FrameSink() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

    STDMETHODIMP SampleCB(double, IMediaSample* sample) override
    {
        if (!sample)
            return E_POINTER;
        try {
            BYTE* data = nullptr;
            if (FAILED(sample->GetPointer(&data)) || !data)
                return S_OK;
            const size_t size = static_cast<size_t>(sample->GetSize());
            const bool whole = size >= m_format.ImageBytes();
            LONGLONG now = Now();
            KvSimFrameInfo info = {};
            int height = m_format.height < 0 ? -m_format.height : m_format.height;
            bool decoded = whole && KvSimDecodeFrame(data, m_format.width, height, m_format.bits,
                                                     static_cast<int>(m_format.Stride()),
                                                     m_format.height > 0, &info);
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_open || (m_limit && m_stats.frames >= m_limit))
                return S_OK;
            if (m_awaitStreamStart) {
                REFERENCE_TIME start = 0, stop = 0;
                HRESULT timed = sample->GetTime(&start, &stop);
                if (timed == S_OK && stop <= 0)
                    return S_OK;  // filled before the stream's start time
                m_awaitStreamStart = false;
            }
            if (m_avi && !m_aviFailed) {
                if (!whole || !m_avi->WriteFrame(data)) {
                    m_aviFailed = true;  // the main loop ends the capture
                    return S_OK;
                }
            }
            if (m_stats.frames == 0)
                m_stats.firstTick = now;
            m_stats.lastTick = now;
            ++m_stats.frames;
            if (decoded) {
                if (m_stats.decoded == 0)
                    m_stats.firstSequence = info.sequence;
                else if (info.sequence > m_stats.lastSequence)
                    m_stats.sequenceLost += info.sequence - m_stats.lastSequence - 1;
                m_stats.lastSequence = info.sequence;
                ++m_stats.decoded;
            }
            if (m_keepLast)
                m_last.assign(data, data + size);
        } catch (...) {
            return E_FAIL;
        }
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // Frames are taken from Open (the graph runs) to Close; fromStreamStart when the graph has
    // a clock, so that the filter stamps its samples with stream times.
    void Open(bool fromStreamStart)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_awaitStreamStart = fromStreamStart;
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
    }
    FrameStats Stats()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stats;
    }
    bool AviFailed()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_aviFailed;
    }
    std::vector<BYTE> LastFrame()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_last;
    }

private:
    std::atomic<ULONG> m_refs{1};
    const VideoFormat m_format;
    const bool m_keepLast;
    const unsigned m_limit;  // 0: none
    AviWriter* const m_avi;  // null unless kvcap writes the AVI; used under m_lock only
    std::mutex m_lock;       // guards everything below and the writer
    bool m_open = false;
    bool m_awaitStreamStart = false;
    bool m_aviFailed = false;
    FrameStats m_stats;
    std::vector<BYTE> m_last;
};

// Frames the stream should have delivered but did not, from the camera's sequence numbers. At a
// fixed rate below the camera's the filter takes one frame per time slot and the numbers skip
// the frames between slots by design: then a loss is a slot without a frame, though never more
// than the numbers show.
struct SequenceLoss {
    unsigned count = 0;
    std::string how;
};
SequenceLoss LossFromSequence(const FrameStats& stats, long fixedRate)
{
    SequenceLoss loss;
    loss.count = stats.sequenceLost;
    const std::string numbers = "the camera's frame numbers " + std::to_string(stats.firstSequence) +
                                ".." + std::to_string(stats.lastSequence);
    loss.how = "gaps in " + numbers;
    if (fixedRate > 0 && stats.frames > 1) {
        // The filter's slot: a whole number of 100 ns units.
        const double slot = static_cast<double>(10000000 / fixedRate) / 1e7;
        const double span = Seconds(stats.lastTick - stats.firstTick);
        const unsigned slots = static_cast<unsigned>(span / slot + 0.5) + 1;
        const unsigned empty = slots > stats.frames ? slots - stats.frames : 0;
        if (empty < loss.count) {
            loss.count = empty;
            loss.how = "time slots of the fixed " + std::to_string(fixedRate) +
                       " fps without a frame; " + numbers + " skip the frames between slots";
        } else {
            loss.how += ", at the fixed " + std::to_string(fixedRate) + " fps";
        }
    }
    return loss;
}

enum class OutputKind { None, Png, Bmp, Avi };

struct CaptureRequest {
    bool sizeGiven = false;
    int width = 0;
    int height = 0;
    bool formatGiven = false;
    GUID subtype = GUID_NULL;
    int frames = 0;        // 0: by time
    double seconds = 0.0;  // 0: by count
    std::vector<Setting> settings;
    long fixedRate = 0;  // --set fps: frames per second the filter paces the stream to
    OutputKind output = OutputKind::None;
    std::string outPath;
    bool quiet = false;
};

CaptureRequest ParseRequest(const Options& opt)
{
    CaptureRequest r;
    // The progress line rewrites itself: only on a console, never into a log.
    r.quiet = opt.Has("quiet") || GetFileType(GetStdHandle(STD_ERROR_HANDLE)) != FILE_TYPE_CHAR;
    if (opt.Has("size")) {
        std::string s = Lower(opt.Get("size"));
        size_t x = s.find('x');
        if (x == std::string::npos)
            throw UsageError("capture", "--size takes WxH, such as 1280x960");
        r.width = static_cast<int>(ParseNumber("capture", "--size width", s.substr(0, x), 1, 65535));
        r.height = static_cast<int>(ParseNumber("capture", "--size height", s.substr(x + 1), 1, 65535));
        r.sizeGiven = true;
    }
    if (opt.Has("format")) {
        std::string f = Lower(opt.Get("format"));
        if (f == "rgb24")
            r.subtype = MEDIASUBTYPE_RGB24;
        else if (f == "gray8")
            r.subtype = MEDIASUBTYPE_RGB8;
        else
            throw UsageError("capture", "--format must be rgb24 or gray8");
        r.formatGiven = true;
    }
    if (opt.Has("frames") && opt.Has("seconds"))
        throw UsageError("capture", "give --frames or --seconds, not both");
    if (opt.Has("seconds")) {
        std::string s = opt.Get("seconds");
        char* end = nullptr;
        r.seconds = strtod(s.c_str(), &end);
        if (s.empty() || !end || *end || !(r.seconds > 0.0) || r.seconds > 86400.0)
            throw UsageError("capture", "--seconds must be a number above 0, up to 86400");
    } else {
        r.frames = static_cast<int>(ParseNumber("capture", "--frames",
                                                opt.Get("frames", std::to_string(kDefaultFrames)),
                                                1, 100000000));
    }
    for (const std::string& s : opt.GetAll("set")) {
        r.settings.push_back(ParseSetting(s));
        if (r.settings.back().name == "fps")  // checked by ParseSetting
            r.fixedRate = strtol(r.settings.back().text.c_str(), nullptr, 10);
    }
    if (opt.Has("out")) {
        std::string path = opt.Get("out");
        size_t dot = path.find_last_of('.');
        std::string ext = dot == std::string::npos ? std::string() : Lower(path.substr(dot));
        if (ext == ".png")
            r.output = OutputKind::Png;
        else if (ext == ".bmp")
            r.output = OutputKind::Bmp;
        else if (ext == ".avi")
            r.output = OutputKind::Avi;
        else
            throw UsageError("capture", "--out must name a .png, .bmp or .avi file");
        char full[MAX_PATH * 2] = {};
        DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
        r.outPath = n > 0 && n < sizeof full ? std::string(full) : path;
    }
    return r;
}

// Sets the requested size and output format through IAMStreamConfig::SetFormat; a size must be
// one of the pin's capabilities.
void SelectFormat(Camera& c, const CaptureRequest& r)
{
    MediaTypePtr current;
    Check(c.streamConfig->GetFormat(current.Out()), "cannot read the format of " + c.slot.Label());
    if (!r.sizeGiven && !r.formatGiven)
        return;
    VideoFormat now = DescribeType(current.Get());
    int width = r.sizeGiven ? r.width : now.width;
    int height = r.sizeGiven ? r.height : (now.height < 0 ? -now.height : now.height);
    GUID subtype = r.formatGiven ? r.subtype : now.subtype;
    char wanted[64];
    snprintf(wanted, sizeof wanted, "%dx%d %s", width, height, FormatName(subtype));

    MediaTypePtr chosen;
    int count = 0, size = 0;
    Check(c.streamConfig->GetNumberOfCapabilities(&count, &size),
          "cannot read the capabilities of " + c.slot.Label());
    std::vector<BYTE> caps(size > 0 ? static_cast<size_t>(size) : sizeof(VIDEO_STREAM_CONFIG_CAPS));
    std::string offered;
    for (int i = 0; i < count; ++i) {
        MediaTypePtr mt;
        if (c.streamConfig->GetStreamCaps(i, mt.Out(), caps.data()) != S_OK)
            continue;
        VideoFormat f = DescribeType(mt.Get());
        int h = f.height < 0 ? -f.height : f.height;
        std::string text = std::to_string(f.width) + "x" + std::to_string(h);
        if (offered.find(text) == std::string::npos)
            offered += (offered.empty() ? "" : ", ") + text;
        if (!chosen.Get() && f.width == width && h == height)
            *chosen.Out() = mt.Detach();
    }
    if (!chosen.Get())
        throw Failure("the camera of " + c.slot.Label() + " does not offer " +
                      std::to_string(width) + "x" + std::to_string(height) + " (offered: " +
                      offered + ")");

    // The type as a capture application proposes it, with the gray palette for gray8.
    const bool gray = IsEqualGUID(subtype, MEDIASUBTYPE_RGB8);
    VIDEOINFOHEADER header = *reinterpret_cast<const VIDEOINFOHEADER*>(chosen->pbFormat);
    header.bmiHeader.biBitCount = gray ? 8 : 24;
    header.bmiHeader.biClrUsed = 0;
    std::vector<BYTE> block(sizeof header + (gray ? 256 * sizeof(RGBQUAD) : 0));
    VideoFormat target;
    target.valid = true;
    target.width = width;
    target.height = height;
    target.bits = header.bmiHeader.biBitCount;
    header.bmiHeader.biSizeImage = static_cast<DWORD>(target.ImageBytes());
    memcpy(block.data(), &header, sizeof header);
    for (int i = 0; gray && i < 256; ++i) {
        RGBQUAD q = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
        memcpy(&block[sizeof header + i * sizeof q], &q, sizeof q);
    }
    AM_MEDIA_TYPE mt = *chosen.Get();
    mt.subtype = subtype;
    mt.lSampleSize = header.bmiHeader.biSizeImage;
    mt.cbFormat = static_cast<ULONG>(block.size());
    mt.pbFormat = block.data();
    mt.pUnk = nullptr;
    HRESULT hr = c.streamConfig->SetFormat(&mt);
    if (FAILED(hr))
        throw Failure("the camera of " + c.slot.Label() + " refuses " + wanted + ": " + HrText(hr));

    MediaTypePtr after;
    Check(c.streamConfig->GetFormat(after.Out()), "cannot read the format of " + c.slot.Label());
    VideoFormat f = DescribeType(after.Get());
    int h = f.height < 0 ? -f.height : f.height;
    if (f.width != width || h != height || !IsEqualGUID(f.subtype, subtype))
        throw Failure("the camera of " + c.slot.Label() + " refuses " + wanted + ": it offers " +
                      f.Describe());
}

template <class T>
ComPtr<T> Create(const CLSID& clsid, const char* what)
{
    ComPtr<T> object;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
          std::string("cannot create the ") + what);
    return object;
}

// Stops the graph on every way out of the capture. After a failed start some filters may be
// left paused while the graph counts as stopped; each filter is stopped as well, since a graph
// cannot remove a filter that still runs.
class GraphRun {
public:
    GraphRun(IGraphBuilder* graph, IMediaControl* control) : m_graph(graph), m_control(control) {}
    ~GraphRun() { Stop(); }
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;
    void Stop()
    {
        if (!m_control)
            return;
        m_control->Stop();
        m_control = nullptr;
        ComPtr<IEnumFilters> filters;
        if (FAILED(m_graph->EnumFilters(&filters)))
            return;
        ComPtr<IBaseFilter> filter;
        while (filters->Next(1, filter.ReleaseAndGetAddressOf(), nullptr) == S_OK)
            filter->Stop();
    }

private:
    IGraphBuilder* m_graph;
    IMediaControl* m_control;
};

void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// The first error event of the graph, if any.
HRESULT TakeGraphError(IMediaEventEx* events, long* codeOut)
{
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    HRESULT error = S_OK;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if (SUCCEEDED(error) && (code == EC_ERRORABORT || code == EC_STREAM_ERROR_STOPPED ||
                                 code == EC_DEVICE_LOST || code == EC_ERRORABORTEX)) {
            error = code == EC_DEVICE_LOST ? HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)
                                           : (FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL);
            *codeOut = code;
        }
        events->FreeEventParams(code, p1, p2);
    }
    return error;
}

// The platform's AVI mux and file writer cannot write the file here; kvcap writes it itself.
class AviMuxUnusable : public Failure {
public:
    using Failure::Failure;
};

// The AVI mux and file writer for path, as SetOutputFileName sets them up; where the capture
// graph builder does not implement that (Wine's), the same two filters are added and joined here.
ComPtr<IBaseFilter> OpenAviFile(IGraphBuilder* graph, ICaptureGraphBuilder2* builder,
                                const std::string& path)
{
    const std::wstring file = Widen(path);
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    HRESULT hr = builder->SetOutputFileName(&MEDIASUBTYPE_Avi, file.c_str(), &mux, &sink);
    if (hr != E_NOTIMPL) {
        Check(hr, "cannot set up the AVI file " + path);
    } else {
        mux = Create<IBaseFilter>(CLSID_AviDest, "AVI mux");
        Check(graph->AddFilter(mux.Get(), L"AVI Mux"), "cannot add the AVI mux");
        ComPtr<IBaseFilter> writer = Create<IBaseFilter>(CLSID_FileWriter, "file writer");
        Check(writer.As(&sink), "the file writer has no IFileSinkFilter");
        Check(sink->SetFileName(file.c_str(), nullptr), "cannot open " + path + " for writing");
        Check(graph->AddFilter(writer.Get(), L"File Writer"), "cannot add the file writer");
        Check(builder->RenderStream(nullptr, nullptr, mux.Get(), nullptr, writer.Get()),
              "cannot connect the AVI mux to the file writer");
    }
    // The mux writes its file through IStream on the pin it feeds; Wine's file writer has none,
    // and the mux would fail the graph's start with E_NOINTERFACE.
    ComPtr<IEnumPins> pins;
    ComPtr<IPin> pin, peer;
    ComPtr<IStream> stream;
    Check(mux->EnumPins(&pins), "cannot list the pins of the AVI mux");
    while (!peer && pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT)
            pin->ConnectedTo(&peer);
    }
    if (!peer || FAILED(peer.As(&stream)))
        throw AviMuxUnusable("the system's file writer gives the AVI mux no IStream to write to");

    // Capture interleaving, as capture applications set it (Wine's mux refuses its default).
    ComPtr<IConfigInterleaving> interleaving;
    if (SUCCEEDED(mux->QueryInterface(IID_IConfigInterleaving,
                                      reinterpret_cast<void**>(interleaving.GetAddressOf()))))
        interleaving->put_Mode(INTERLEAVE_FULL);
    return mux;
}

enum class SinkKind { NullRenderer, AviMux, OwnAvi };

// One capture graph: camera -> sample grabber -> null renderer or AVI mux.
struct CaptureGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<FrameSink> sink;
    std::unique_ptr<AviWriter> avi;  // when kvcap writes the AVI itself
    VideoFormat format;              // as connected
    std::unique_ptr<GraphRun> run;

    CaptureGraph() = default;
    CaptureGraph(const CaptureGraph&) = delete;
    CaptureGraph& operator=(const CaptureGraph&) = delete;
    ~CaptureGraph()
    {
        run.reset();
        if (grabber)
            grabber->SetCallback(nullptr, 0);
    }
};

std::unique_ptr<CaptureGraph> BuildGraph(Camera& camera, const CaptureRequest& request,
                                         SinkKind kind)
{
    const Slot& slot = camera.slot;
    auto g = std::make_unique<CaptureGraph>();
    g->graph = Create<IGraphBuilder>(CLSID_FilterGraph, "filter graph");
    ComPtr<ICaptureGraphBuilder2> builder =
        Create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, "capture graph builder");
    Check(builder->SetFiltergraph(g->graph.Get()), "cannot set up the capture graph builder");
    Check(g->graph->AddFilter(camera.filter.Get(), Widen(slot.name).c_str()),
          "cannot add the camera's filter to the graph");

    ComPtr<IBaseFilter> grabberFilter = Create<IBaseFilter>(kClsidSampleGrabber, "sample grabber");
    Check(g->graph->AddFilter(grabberFilter.Get(), L"Sample Grabber"),
          "cannot add the sample grabber");
    Check(grabberFilter.As(&g->grabber), "the sample grabber has no ISampleGrabber");
    {
        MediaTypePtr current;
        Check(camera.streamConfig->GetFormat(current.Out()),
              "cannot read the format of " + slot.Label());
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = current->subtype;
        Check(g->grabber->SetMediaType(&want), "cannot set the sample grabber's type");
    }
    Check(g->grabber->SetBufferSamples(FALSE), "cannot set up the sample grabber");
    Check(g->grabber->SetOneShot(FALSE), "cannot set up the sample grabber");

    ComPtr<IBaseFilter> renderer;
    if (kind == SinkKind::AviMux) {
        DeleteFileA(request.outPath.c_str());
        renderer = OpenAviFile(g->graph.Get(), builder.Get(), request.outPath);
    } else {
        renderer = Create<IBaseFilter>(kClsidNullRenderer, "null renderer");
        Check(g->graph->AddFilter(renderer.Get(), L"Null Renderer"), "cannot add the null renderer");
    }
    HRESULT hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                       camera.filter.Get(), grabberFilter.Get(), renderer.Get());
    if (FAILED(hr))
        throw Failure("cannot connect the capture pin of " + slot.Label() + ": " + HrText(hr));
    if (kind != SinkKind::AviMux) {
        // The graph keeps its clock for the filter's time stamps and fixed rate, but the null
        // renderer runs free: synchronised, it would hold the stream until each sample's start
        // time, and the camera's frames made meanwhile would never be delivered.
        Check(g->graph->SetDefaultSyncSource(), "cannot give the graph its clock");
        Check(renderer->SetSyncSource(nullptr), "cannot set up the null renderer");
    }

    AM_MEDIA_TYPE connected = {};
    Check(g->grabber->GetConnectedMediaType(&connected), "cannot read the connected format");
    g->format = DescribeType(&connected);
    FreeMediaTypeContents(connected);
    if (!g->format.valid)
        throw Failure("the capture pin of " + slot.Label() + " connected without a video format");

    if (kind == SinkKind::OwnAvi) {
        g->avi = std::make_unique<AviWriter>();
        g->avi->Open(request.outPath, g->format, g->format.frameInterval);
    }
    bool keepLast = request.output == OutputKind::Png || request.output == OutputKind::Bmp;
    g->sink.Attach(new FrameSink(g->format, keepLast, static_cast<unsigned>(request.frames),
                                 g->avi.get()));
    Check(g->grabber->SetCallback(g->sink.Get(), 0), "cannot set the sample grabber's callback");

    Check(g->graph.As(&g->control), "the filter graph has no IMediaControl");
    Check(g->graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(g->events.GetAddressOf())),
          "the filter graph has no IMediaEventEx");
    g->run = std::make_unique<GraphRun>(g->graph.Get(), g->control.Get());
    return g;
}

// Whether the running graph has a reference clock (it takes the system clock unless told not to).
bool HasClock(IGraphBuilder* graph)
{
    ComPtr<IMediaFilter> filter;
    ComPtr<IReferenceClock> clock;
    return SUCCEEDED(graph->QueryInterface(IID_PPV_ARGS(&filter))) &&
           SUCCEEDED(filter->GetSyncSource(&clock)) && clock;
}

// Runs the graph; the failure code when it does not reach the running state.
HRESULT StartGraph(CaptureGraph& g)
{
    HRESULT hr = g.control->Run();
    if (SUCCEEDED(hr)) {
        OAFilterState state = State_Stopped;
        hr = g.control->GetState(kStallMs, &state);
        if (SUCCEEDED(hr) && hr != VFW_S_STATE_INTERMEDIATE && state != State_Running)
            hr = E_FAIL;
    }
    if (FAILED(hr))
        g.run->Stop();
    return hr;
}

}  // namespace

int CmdCapture(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    CaptureRequest request = ParseRequest(opt);
    Camera camera = OpenCamera(slot);
    for (const Setting& s : request.settings)
        ApplySetting(camera, s);
    SelectFormat(camera, request);

    std::unique_ptr<CaptureGraph> g;
    HRESULT hr = S_OK;
    if (request.output == OutputKind::Avi) {
        // The AVI mux and file writer first, as capture applications use them; where they cannot
        // run (Wine's file writer offers the mux no IStream), kvcap writes the file from the
        // sample grabber.
        std::string why;
        try {
            g = BuildGraph(camera, request, SinkKind::AviMux);
            hr = StartGraph(*g);
            if (FAILED(hr))
                why = "the AVI mux did not start: " + HrText(hr);
        } catch (const AviMuxUnusable& f) {
            hr = E_FAIL;
            why = f.what();
        } catch (const Failure& f) {
            hr = E_FAIL;
            why = std::string("the AVI mux cannot be used: ") + f.what();
        }
        if (FAILED(hr)) {
            g.reset();
            printf("note: %s; kvcap writes the AVI file itself\n", why.c_str());
            fflush(stdout);
        }
    }
    if (!g) {
        g = BuildGraph(camera, request,
                       request.output == OutputKind::Avi ? SinkKind::OwnAvi : SinkKind::NullRenderer);
        hr = StartGraph(*g);
    }
    if (FAILED(hr))
        throw Failure("the camera of " + slot.Label() + " did not start: " + HrText(hr));

    g->sink->Open(HasClock(g->graph.Get()));
    g_interrupted = false;
    SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    enum class End { Done, Interrupted, StreamError, Stalled, FileFull } end = End::Done;
    LONGLONG lastProgress = 0;
    unsigned seenFrames = 0;
    LONGLONG lastFrameAt = Now();
    HRESULT streamError = S_OK;
    long errorCode = 0;
    FrameStats stats;
    while (true) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        PumpMessages();
        streamError = TakeGraphError(g->events.Get(), &errorCode);
        stats = g->sink->Stats();
        LONGLONG now = Now();
        if (stats.frames != seenFrames) {
            seenFrames = stats.frames;
            lastFrameAt = now;
        }
        if (FAILED(streamError)) {
            end = End::StreamError;
            break;
        }
        if (g_interrupted) {
            end = End::Interrupted;
            break;
        }
        if (g->sink->AviFailed()) {
            end = End::FileFull;
            break;
        }
        if (request.frames > 0 && stats.frames >= static_cast<unsigned>(request.frames))
            break;
        if (request.seconds > 0 && stats.frames > 0 &&
            Seconds(now - stats.firstTick) >= request.seconds)
            break;
        if (Seconds(now - lastFrameAt) * 1000.0 >= kStallMs) {
            end = End::Stalled;
            break;
        }
        if (!request.quiet && Seconds(now - lastProgress) >= 0.25) {
            lastProgress = now;
            double elapsed = stats.frames > 1 ? Seconds(stats.lastTick - stats.firstTick) : 0.0;
            fprintf(stderr, "\rcapturing %s: %u frames, %.1f fps, %u lost   ",
                    slot.shortName.c_str(), stats.frames,
                    elapsed > 0 ? (stats.frames - 1) / elapsed : 0.0,
                    stats.decoded == stats.frames ? LossFromSequence(stats, request.fixedRate).count : 0u);
            fflush(stderr);
        }
    }
    g->sink->Close();
    g->run->Stop();
    SetConsoleCtrlHandler(OnConsoleBreak, FALSE);
    stats = g->sink->Stats();
    if (!request.quiet && lastProgress)
        fprintf(stderr, "\r%78s\r", "");
    std::string fileError = g->avi ? g->avi->Error() : std::string();
    if (g->avi)
        g->avi->Close();

    if (end == End::StreamError)
        throw Failure("the stream of " + slot.Label() + " stopped with an error after " +
                      std::to_string(stats.frames) + " frames: " + HrText(streamError));
    if (stats.frames == 0)
        throw Failure("the camera of " + slot.Label() + " delivered no frame within " +
                      std::to_string(kStallMs / 1000) + " s");

    // Frames lost: the simulator numbers its frames; other cameras only have the stream's counts.
    std::string lostText;
    if (stats.decoded == stats.frames) {
        SequenceLoss loss = LossFromSequence(stats, request.fixedRate);
        lostText = std::to_string(loss.count) + " (" + loss.how + ")";
    } else {
        ComPtr<IAMDroppedFrames> dropped;
        long notDropped = 0, droppedCount = 0;
        if (SUCCEEDED(camera.filter.As(&dropped)) && SUCCEEDED(dropped->GetNumNotDropped(&notDropped)) &&
            SUCCEEDED(dropped->GetNumDropped(&droppedCount))) {
            long missing = notDropped > static_cast<long>(stats.frames) ? notDropped - static_cast<long>(stats.frames) : 0;
            lostText = std::to_string(droppedCount + missing) + " (by the stream's counts: " +
                       std::to_string(notDropped) + " delivered, " + std::to_string(droppedCount) +
                       " dropped)";
        } else {
            lostText = "unknown";
        }
    }

    if (request.output == OutputKind::Png)
        SavePng(request.outPath, g->format, g->sink->LastFrame());
    else if (request.output == OutputKind::Bmp)
        SaveBmp(request.outPath, g->format, g->sink->LastFrame());

    double elapsed = Seconds(stats.lastTick - stats.firstTick);
    printf("capture %s: camera \"%s\", SN %s\n", slot.Label().c_str(), camera.name.c_str(),
           camera.binding.text[FieldSerialNumber].c_str());
    printf("  frames:  %u in %.2f s (%.2f fps)%s\n", stats.frames, elapsed,
           stats.frames > 1 && elapsed > 0 ? (stats.frames - 1) / elapsed : 0.0,
           end == End::Interrupted ? ", interrupted" : "");
    printf("  lost:    %s\n", lostText.c_str());
    printf("  format:  %s, %d bits\n", g->format.Describe().c_str(), g->format.bits);
    if (request.output != OutputKind::None)
        printf("  saved:   %s\n", request.outPath.c_str());
    if (end == End::FileFull)
        throw Failure(fileError.empty() ? "the AVI file cannot take more frames" : fileError);
    if (end == End::Stalled)
        throw Failure("the camera of " + slot.Label() + " stopped delivering frames after " +
                      std::to_string(stats.frames));
    return ExitOk;
}

}  // namespace kvcap
