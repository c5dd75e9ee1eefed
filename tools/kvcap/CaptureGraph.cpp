// The capture graph and its frame sink, shared by capture and preview.
#include "tools/kvcap/CaptureGraph.h"
#include "tools/kvcap/OutputPath.h"

#include <stdio.h>
#include <stdlib.h>

namespace kvcap {

namespace {

// The sample grabber and null renderer of qedit.dll; their CLSIDs are not in the SDK headers.
const CLSID kClsidSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Creates an in-process COM object, which needs COM initialised on the calling thread; what names
// the object in the error text.
template <class T>
ComPtr<T> Create(const CLSID& clsid, const char* what)
{
    ComPtr<T> object;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
          std::string("cannot create the ") + what);
    return object;
}

// The AVI mux and file writer for path, as SetOutputFileName sets them up; where the capture
// graph builder does not implement that (Wine's), the same two filters are added and joined here.
ComPtr<IBaseFilter> OpenAviFile(IGraphBuilder* graph, ICaptureGraphBuilder2* builder,
                                const std::string& path)
{
    // Returns the mux, which is what the capture stream is rendered into; the file writer stays in
    // the graph behind it.
    const std::wstring file = Widen(path);
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    HRESULT hr = builder->SetOutputFileName(&MEDIASUBTYPE_Avi, file.c_str(), &mux, &sink);
    // Just E_NOTIMPL leads to the manual set-up; another failure, such as a path that cannot be
    // opened, is reported as it is.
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
    // Stops at the first output pin that is connected: ConnectedTo leaves peer null for an
    // unconnected one, and the loop goes on. ReleaseAndGetAddressOf lets go of the previous pin
    // before Next stores another.
    while (!peer && pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT)
            pin->ConnectedTo(&peer);
    }
    // A type of its own lets CmdCapture tell this case apart and fall back to writing the AVI
    // itself.
    if (!peer || FAILED(peer.As(&stream)))
        throw AviMuxUnusable("the system's file writer gives the AVI mux no IStream to write to");

    // Capture interleaving, as capture applications set it (Wine's mux refuses its default).
    ComPtr<IConfigInterleaving> interleaving;
    if (SUCCEEDED(mux->QueryInterface(IID_IConfigInterleaving,
                                      reinterpret_cast<void**>(interleaving.GetAddressOf()))))
        interleaving->put_Mode(INTERLEAVE_FULL);
    return mux;
}

// Atomic because Windows calls the console handler on a separate thread while the capture loop
// reads the flag.
std::atomic<bool> g_breakPressed(false);

BOOL WINAPI OnConsoleBreak(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_breakPressed = true;
        // TRUE keeps the default handler from ending the process, so the loop can see the flag,
        // stop the graph and finish the file. Other events, such as closing the console, get FALSE
        // and pass on.
        return TRUE;
    }
    return FALSE;
}

}  // namespace

ConsoleBreak::ConsoleBreak()
{
    // Cleared before the handler goes in, so that a press from an earlier run does not end this
    // one at once.
    g_breakPressed = false;
    m_installed = SetConsoleCtrlHandler(OnConsoleBreak, TRUE) != FALSE;
}

void ConsoleBreak::End()
{
    if (m_installed)
        SetConsoleCtrlHandler(OnConsoleBreak, FALSE);
    // A second End does nothing, and after the first Ctrl+C has its usual effect again.
    m_installed = false;
}

bool ConsoleBreak::Pressed() const { return g_breakPressed; }

double Seconds(LONGLONG ticks)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // Ticks over ticks per second: 5,000,000 ticks at a frequency of 10,000,000 make 0.5 s.
    return static_cast<double>(ticks) / static_cast<double>(f.QuadPart);
}

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double FrameStats::Span() const
{
    // One frame has no interval to measure. Sample time stamps are in 100 ns units, so a
    // difference of 20,000,000 is 2 s; without stamps the performance counter values serve
    // instead.
    if (frames < 2)
        return 0.0;
    if (stamped)
        return static_cast<double>(lastStamp - firstStamp) / 1e7;
    return Seconds(lastTick - firstTick);
}

std::string FrameStats::Numbers() const
{
    std::string text;
    // Stretches 0 to 95 and 150 to 200 give "0..95, then 150..200 after the camera came back"; a
    // third is added after a plain comma. Without stretches the first and last sequence numbers
    // stand in.
    for (size_t i = 0; i < stretches.size(); ++i)
        text += (i == 0 ? "" : i == 1 ? ", then " : ", ") + std::to_string(stretches[i].first) +
                ".." + std::to_string(stretches[i].second);
    if (stretches.size() > 1)
        text += " after the camera came back";
    return text.empty() ? std::to_string(firstSequence) + ".." + std::to_string(lastSequence) : text;
}

bool FrameStats::Rate(double* fps) const
{
    // While the camera was away the stream had no rate.
    const double span = Span() - resumedSpan;
    // N frames have N - 1 intervals, and those across a return are taken off together with their
    // time: 62 frames, one resumed, over 5 s with a resumedSpan of 3 s make 60 / 2 = 30 fps.
    if (frames < 3 || !(span >= 0.25))
        return false;
    *fps = static_cast<double>(frames - 1 - resumed) / span;
    return true;
}

double ParseSeconds(const std::string& command, const Options& opt)
{
    const std::string s = opt.Get("seconds");
    char* end = nullptr;
    const double seconds = strtod(s.c_str(), &end);
    // The test on *end refuses trailing text such as "5s". Writing !(seconds > 0.0) also refuses
    // NaN, for which every ordered comparison is false, and the upper limit catches infinity.
    if (s.empty() || !end || *end || !(seconds > 0.0) || seconds > 86400.0)
        throw UsageError(command, "--seconds must be a number above 0, up to 86400");
    return seconds;
}

void ParseStreamFormat(const std::string& command, const Options& opt, CaptureRequest* request)
{
    CaptureRequest& r = *request;
    if (opt.Has("size")) {
        std::string s = Lower(opt.Get("size"));
        // The text is in lower case by now, so "1280X960" splits too.
        size_t x = s.find('x');
        if (x == std::string::npos)
            throw UsageError(command, "--size takes WxH, such as 1280x960");
        r.width = static_cast<int>(ParseNumber(command, "--size width", s.substr(0, x), 1, 65535));
        r.height = static_cast<int>(ParseNumber(command, "--size height", s.substr(x + 1), 1, 65535));
        r.sizeGiven = true;
    }
    if (opt.Has("format")) {
        std::string f = Lower(opt.Get("format"));
        if (f == "rgb24")
            r.subtype = MEDIASUBTYPE_RGB24;
        else if (f == "gray8" || f == "y800")  // kvcap takes the Y800 gray as its gray8
            r.subtype = MEDIASUBTYPE_RGB8;
        else
            throw UsageError(command, "--format must be rgb24, gray8 or y800 (y800 is captured "
                                      "as gray8)");
        r.formatGiven = true;
    }
}

// Settles the format before the graph is built: what the request leaves open comes from the format
// in force, the size must be among those offered, and the result is read back after setting.
// BuildGraph and the rate settings then work from what this leaves in the stream configuration.
void SelectFormat(Camera& c, const CaptureRequest& r)
{
    MediaTypePtr current;
    Check(c.streamConfig->GetFormat(current.Out()), "cannot read the format of " + c.slot.Label());
    VideoFormat now = DescribeType(current.Get());
    // kvcap's gray is the palette type: a Y800 type in force (all-formats mode) becomes gray8.
    const bool y800 = IsEqualGUID(now.subtype, KVCAM_MEDIASUBTYPE_Y800);
    // With nothing asked for and no Y800 in force, the filter's format is left untouched.
    if (!r.sizeGiven && !r.formatGiven && !y800)
        return;
    int width = r.sizeGiven ? r.width : now.width;
    int height = r.sizeGiven ? r.height : (now.height < 0 ? -now.height : now.height);
    GUID subtype = r.formatGiven ? r.subtype : (y800 ? MEDIASUBTYPE_RGB8 : now.subtype);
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
        // Compared with S_OK, not tested with SUCCEEDED, because S_FALSE, the answer for an index
        // out of range, counts as success there.
        if (c.streamConfig->GetStreamCaps(i, mt.Out(), caps.data()) != S_OK)
            continue;
        VideoFormat f = DescribeType(mt.Get());
        int h = f.height < 0 ? -f.height : f.height;
        std::string text = std::to_string(f.width) + "x" + std::to_string(h);
        if (offered.find(text) == std::string::npos)
            offered += (offered.empty() ? "" : ", ") + text;
        // The first type of the wanted size wins, whatever its subtype, since subtype and bit
        // depth are replaced below. Detach hands its memory to chosen, so that mt does not free it
        // at the end of the round.
        if (!chosen.Get() && f.width == width && h == height)
            *chosen.Out() = mt.Detach();
    }
    if (!chosen.Get())
        throw Failure("the camera of " + c.slot.Label() + " does not offer " +
                      std::to_string(width) + "x" + std::to_string(height) + " (offered: " +
                      offered + ")");

    // The type as a capture application proposes it, with the gray palette for gray8.
    const bool gray = IsEqualGUID(subtype, MEDIASUBTYPE_RGB8);
    // A copy, so the offered type stays as it was; its frame interval and the sign of its height
    // carry over into the proposal.
    VIDEOINFOHEADER header = *reinterpret_cast<const VIDEOINFOHEADER*>(chosen->pbFormat);
    header.bmiHeader.biBitCount = gray ? 8 : 24;
    header.bmiHeader.biClrUsed = 0;
    // For gray the 256 palette entries follow straight after the header, as an 8-bit format block
    // needs: with biClrUsed 0 the palette counts as full size.
    std::vector<BYTE> block(sizeof header + (gray ? 256 * sizeof(RGBQUAD) : 0));
    VideoFormat target;
    target.valid = true;
    target.width = width;
    target.height = height;
    target.bits = header.bmiHeader.biBitCount;
    header.bmiHeader.biSizeImage = static_cast<DWORD>(target.ImageBytes());
    memcpy(block.data(), &header, sizeof header);
    // Entry i is the gray of brightness i, so a pixel's value is its brightness.
    for (int i = 0; gray && i < 256; ++i) {
        RGBQUAD q = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
        memcpy(&block[sizeof header + i * sizeof q], &q, sizeof q);
    }
    // A shallow copy that borrows block as its format and owns nothing: it must not be freed, and
    // block has to outlive SetFormat. The offered format block still belongs to chosen.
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
    // A filter may accept a proposal and still settle on something else, so success is judged by
    // the format now in force.
    Check(c.streamConfig->GetFormat(after.Out()), "cannot read the format of " + c.slot.Label());
    VideoFormat f = DescribeType(after.Get());
    int h = f.height < 0 ? -f.height : f.height;
    if (f.width != width || h != height || !IsEqualGUID(f.subtype, subtype))
        throw Failure("the camera of " + c.slot.Label() + " refuses " + wanted + ": it offers " +
                      f.Describe());
}


// Empties the event queue without waiting and returns the first error found, S_OK if there is
// none. Camera losses and returns go to gaps and become lines; without gaps an EC_DEVICE_LOST
// event is an error like the others. Later errors are taken off the queue but do not replace the
// first.
HRESULT TakeGraphEvents(IMediaEventEx* events, long* codeOut, CameraGaps* gaps, unsigned frames,
                        std::vector<std::string>* lines)
{
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    HRESULT error = S_OK;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        std::string line;
        if (gaps && gaps->Take(code, p2, Now(), frames, &line)) {
            if (!line.empty())
                lines->push_back(line);
        } else if (SUCCEEDED(error) &&
                   (code == EC_ERRORABORT || code == EC_STREAM_ERROR_STOPPED ||
                    code == EC_ERRORABORTEX || code == EC_DEVICE_LOST)) {
            // EC_DEVICE_LOST carries no HRESULT, so one is supplied. For the others p1 is the
            // error code, and a p1 that is no failure becomes E_FAIL, or the caller's FAILED test
            // would miss the event.
            error = code == EC_DEVICE_LOST
                        ? HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)
                        : (FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL);
            *codeOut = code;
        }
        // Event parameters can hold strings or references, so they are released for handled and
        // ignored events alike.
        events->FreeEventParams(code, p1, p2);
    }
    return error;
}

// Builds camera, sample grabber and renderer or mux into a connected graph that is not yet
// running. SelectFormat has to come first, as the grabber is tied to the subtype in force here. A
// failed step throws, and the unique_ptr then lets go of what was built so far.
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
        // Major type and subtype alone are fixed; size and frame rate are left to the connection.
        want.subtype = current->subtype;
        Check(g->grabber->SetMediaType(&want), "cannot set the sample grabber's type");
    }
    // Frames arrive through the callback set below, so the grabber keeps no copy, and with
    // one-shot off it does not stop the graph after the first sample.
    Check(g->grabber->SetBufferSamples(FALSE), "cannot set up the sample grabber");
    Check(g->grabber->SetOneShot(FALSE), "cannot set up the sample grabber");

    ComPtr<IBaseFilter> renderer;
    if (kind == SinkKind::AviMux) {
        // The mux writes beside the file asked for; the capture puts it in place when done.
        g->muxPath = PendingPath(request.outPath);
        // Removes what an interrupted run may have left under this name, before the file writer
        // opens it.
        DeleteFileA(g->muxPath.c_str());
        renderer = OpenAviFile(g->graph.Get(), builder.Get(), g->muxPath);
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
        // Has to follow SetDefaultSyncSource, which hands the clock to the filters in the graph,
        // the renderer included.
        Check(renderer->SetSyncSource(nullptr), "cannot set up the null renderer");
    }

    // Read after connecting, since the sink and the AVI writer depend on the format really agreed
    // on. The format block belongs to the caller and is freed once DescribeType has taken what it
    // needs.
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
    // A still image is saved from the last frame after the stream has ended, so these two outputs
    // need it kept even when the request does not ask.
    bool keepLast = request.keepLast || request.output == OutputKind::Png ||
                    request.output == OutputKind::Bmp;
    // Attach takes over the reference the new object starts with; assigning the pointer would add
    // a second one and leak the sink. The sink gets a bare pointer to the writer, which g owns, so
    // the writer must outlive its use there.
    g->sink.Attach(new FrameSink(g->format, keepLast, static_cast<unsigned>(request.frames),
                                 g->avi.get()));
    // 0 selects SampleCB, which receives the media sample itself with its time stamps; 1 would
    // select BufferCB.
    Check(g->grabber->SetCallback(g->sink.Get(), 0), "cannot set the sample grabber's callback");

    Check(g->graph.As(&g->control), "the filter graph has no IMediaControl");
    Check(g->graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(g->events.GetAddressOf())),
          "the filter graph has no IMediaEventEx");
    g->run = std::make_unique<GraphRun>(g->graph.Get(), g->control.Get());
    return g;
}

bool HasClock(IGraphBuilder* graph)
{
    ComPtr<IMediaFilter> filter;
    ComPtr<IReferenceClock> clock;
    // GetSyncSource can succeed with a null clock, so the pointer is tested as well.
    return SUCCEEDED(graph->QueryInterface(IID_PPV_ARGS(&filter))) &&
           SUCCEEDED(filter->GetSyncSource(&clock)) && clock;
}

// Run may return before the filters have finished changing state, so GetState waits for them, up
// to kStallMs.
HRESULT StartGraph(CaptureGraph& g)
{
    HRESULT hr = g.control->Run();
    if (SUCCEEDED(hr)) {
        OAFilterState state = State_Stopped;
        hr = g.control->GetState(kStallMs, &state);
        // A change still in progress after the wait counts as started; the capture loop's own
        // stall check then deals with a camera that sends nothing. A settled state other than
        // running is a failure.
        if (SUCCEEDED(hr) && hr != VFW_S_STATE_INTERMEDIATE && state != State_Running)
            hr = E_FAIL;
    }
    // Some filters may already run when another refuses, so the graph is stopped before the error
    // goes back.
    if (FAILED(hr))
        g.run->Stop();
    return hr;
}

}  // namespace kvcap
