// capture: the graph a capture application builds (capture graph builder, the capture pin, the
// sample grabber, then the null renderer or the AVI mux and file writer), a progress line, the
// last frame as PNG or BMP, and a summary.
#include "tools/kvcap/Camera.h"
#include "tools/kvcap/ImageFile.h"
#include "tools/kvcap/Kvcap.h"

#include "sim/KvSimFrame.h"

#include <qedit.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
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
// number when the picture carries one, and keeps a copy of the last frame when one is wanted.
class FrameSink : public ISampleGrabberCB {
public:
    FrameSink(const VideoFormat& format, bool keepLast) : m_format(format), m_keepLast(keepLast) {}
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
            long size = sample->GetSize();
            LONGLONG now = Now();
            KvSimFrameInfo info = {};
            int height = m_format.height < 0 ? -m_format.height : m_format.height;
            bool decoded = static_cast<size_t>(size) >= m_format.ImageBytes() &&
                           KvSimDecodeFrame(data, m_format.width, height, m_format.bits,
                                            static_cast<int>(m_format.Stride()),
                                            m_format.height > 0, &info);
            std::lock_guard<std::mutex> lock(m_lock);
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

    FrameStats Stats()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stats;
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
    std::mutex m_lock;  // guards m_stats and m_last
    FrameStats m_stats;
    std::vector<BYTE> m_last;
};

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
    OutputKind output = OutputKind::None;
    std::string outPath;
    bool quiet = false;
};

CaptureRequest ParseRequest(const Options& opt)
{
    CaptureRequest r;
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
    for (const std::string& s : opt.GetAll("set"))
        r.settings.push_back(ParseSetting(s));
    r.quiet = opt.Has("quiet");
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

// Stops the graph on every way out of the capture.
class GraphRun {
public:
    explicit GraphRun(IMediaControl* control) : m_control(control) {}
    ~GraphRun() { Stop(); }
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;
    void Stop()
    {
        if (m_control)
            m_control->Stop();
        m_control = nullptr;
    }

private:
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

    ComPtr<IGraphBuilder> graph = Create<IGraphBuilder>(CLSID_FilterGraph, "filter graph");
    ComPtr<ICaptureGraphBuilder2> builder =
        Create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, "capture graph builder");
    Check(builder->SetFiltergraph(graph.Get()), "cannot set up the capture graph builder");
    Check(graph->AddFilter(camera.filter.Get(), Widen(slot.name).c_str()),
          "cannot add the camera's filter to the graph");

    ComPtr<IBaseFilter> grabberFilter = Create<IBaseFilter>(kClsidSampleGrabber, "sample grabber");
    Check(graph->AddFilter(grabberFilter.Get(), L"Sample Grabber"), "cannot add the sample grabber");
    ComPtr<ISampleGrabber> grabber;
    Check(grabberFilter.As(&grabber), "the sample grabber has no ISampleGrabber");
    {
        MediaTypePtr current;
        Check(camera.streamConfig->GetFormat(current.Out()), "cannot read the format of " + slot.Label());
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = current->subtype;
        Check(grabber->SetMediaType(&want), "cannot set the sample grabber's type");
    }
    Check(grabber->SetBufferSamples(FALSE), "cannot set up the sample grabber");
    Check(grabber->SetOneShot(FALSE), "cannot set up the sample grabber");

    ComPtr<IBaseFilter> renderer;
    if (request.output == OutputKind::Avi) {
        DeleteFileA(request.outPath.c_str());
        ComPtr<IFileSinkFilter> fileSink;
        HRESULT hr = builder->SetOutputFileName(&MEDIASUBTYPE_Avi, Widen(request.outPath).c_str(),
                                                &renderer, &fileSink);
        Check(hr, "cannot set up the AVI file " + request.outPath);
    } else {
        renderer = Create<IBaseFilter>(kClsidNullRenderer, "null renderer");
        Check(graph->AddFilter(renderer.Get(), L"Null Renderer"), "cannot add the null renderer");
    }
    HRESULT hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.filter.Get(),
                                       grabberFilter.Get(), renderer.Get());
    if (FAILED(hr))
        throw Failure("cannot connect the capture pin of " + slot.Label() + ": " + HrText(hr));

    AM_MEDIA_TYPE connected = {};
    Check(grabber->GetConnectedMediaType(&connected), "cannot read the connected format");
    VideoFormat format = DescribeType(&connected);
    FreeMediaTypeContents(connected);
    if (!format.valid)
        throw Failure("the capture pin of " + slot.Label() + " connected without a video format");

    bool keepLast = request.output == OutputKind::Png || request.output == OutputKind::Bmp;
    ComPtr<FrameSink> sink;
    sink.Attach(new FrameSink(format, keepLast));
    Check(grabber->SetCallback(sink.Get(), 0), "cannot set the sample grabber's callback");

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    Check(graph.As(&control), "the filter graph has no IMediaControl");
    Check(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(events.GetAddressOf())),
          "the filter graph has no IMediaEventEx");

    g_interrupted = false;
    SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
    GraphRun run(control.Get());
    hr = control->Run();
    if (SUCCEEDED(hr)) {
        OAFilterState state = State_Stopped;
        hr = control->GetState(kStallMs, &state);
        if (SUCCEEDED(hr) && hr != VFW_S_STATE_INTERMEDIATE && state != State_Running)
            hr = E_FAIL;
    }
    if (FAILED(hr))
        throw Failure("the camera of " + slot.Label() + " did not start: " + HrText(hr));

    enum class End { Done, Interrupted, StreamError, Stalled } end = End::Done;
    LONGLONG lastProgress = 0;
    unsigned seenFrames = 0;
    LONGLONG lastFrameAt = Now();
    HRESULT streamError = S_OK;
    long errorCode = 0;
    FrameStats stats;
    while (true) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        PumpMessages();
        streamError = TakeGraphError(events.Get(), &errorCode);
        stats = sink->Stats();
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
                    elapsed > 0 ? (stats.frames - 1) / elapsed : 0.0, stats.sequenceLost);
            fflush(stderr);
        }
    }
    run.Stop();
    SetConsoleCtrlHandler(OnConsoleBreak, FALSE);
    stats = sink->Stats();
    if (!request.quiet && lastProgress)
        fprintf(stderr, "\r%78s\r", "");

    if (end == End::StreamError)
        throw Failure("the stream of " + slot.Label() + " stopped with an error after " +
                      std::to_string(stats.frames) + " frames: " + HrText(streamError));
    if (stats.frames == 0)
        throw Failure("the camera of " + slot.Label() + " delivered no frame within " +
                      std::to_string(kStallMs / 1000) + " s");

    // Frames lost: the simulator numbers its frames; other cameras only have the stream's counts.
    std::string lostText;
    if (stats.decoded == stats.frames) {
        lostText = std::to_string(stats.sequenceLost) + " (by the camera's frame sequence numbers " +
                   std::to_string(stats.firstSequence) + ".." + std::to_string(stats.lastSequence) + ")";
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
        SavePng(request.outPath, format, sink->LastFrame());
    else if (request.output == OutputKind::Bmp)
        SaveBmp(request.outPath, format, sink->LastFrame());

    double elapsed = Seconds(stats.lastTick - stats.firstTick);
    printf("capture %s: camera \"%s\", SN %s\n", slot.Label().c_str(), camera.name.c_str(),
           camera.binding.text[FieldSerialNumber].c_str());
    printf("  frames:  %u in %.2f s (%.2f fps)%s\n", stats.frames, elapsed,
           stats.frames > 1 && elapsed > 0 ? (stats.frames - 1) / elapsed : 0.0,
           end == End::Interrupted ? ", interrupted" : "");
    printf("  lost:    %s\n", lostText.c_str());
    printf("  format:  %s, %d bits\n", format.Describe().c_str(), format.bits);
    if (request.output != OutputKind::None)
        printf("  saved:   %s\n", request.outPath.c_str());
    if (end == End::Stalled)
        throw Failure("the camera of " + slot.Label() + " stopped delivering frames after " +
                      std::to_string(stats.frames));
    return ExitOk;
}

}  // namespace kvcap
