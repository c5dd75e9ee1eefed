// The graph kvcap streams through, as capture applications build it: the capture graph builder
// connects the camera's capture pin through the sample grabber to the null renderer, or to the
// AVI mux and file writer; a sink on the grabber counts, reads and keeps the frames. Used by
// capture and preview.
#pragma once

#include "tools/kvcap/AviWriter.h"
#include "tools/kvcap/Camera.h"
#include "tools/kvcap/CameraGaps.h"
#include "tools/kvcap/Kvcap.h"

#include "sim/KvSimFrame.h"

#include <qedit.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvcap {

// Without a frame for this long the camera counts as stalled.
constexpr DWORD kStallMs = 5000;

// The performance counter, and a span of it in seconds.
double Seconds(LONGLONG ticks);
LONGLONG Now();

struct FrameStats {
    unsigned frames = 0;
    unsigned decoded = 0;        // frames that carried the simulator's sequence number
    unsigned sequenceLost = 0;   // gaps between the sequence numbers of consecutive frames
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
    LONGLONG firstTick = 0;
    LONGLONG lastTick = 0;
    bool stamped = false;          // the frames carry the filter's stream times
    REFERENCE_TIME firstStamp = 0; // start times of the first and last frame, 100 ns
    REFERENCE_TIME lastStamp = 0;
    // Discontinuities after the first frame (the camera came back after a gap): the stream's
    // time across them, which is no part of its rate, and the camera's frame numbers of each
    // stretch between them (a camera opened again numbers its frames anew).
    unsigned resumed = 0;
    double resumedSpan = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stretches;  // first and last number of each
    // The span from the first to the last frame: their time stamps, else their arrival.
    double Span() const;
    // "7..96" or "7..96, then 1..60 after the camera came back".
    std::string Numbers() const;
    // Frames per second over that span; false below three frames or a quarter of a second, where a
    // few arrivals close together say nothing of the camera's rate.
    bool Rate(double* fps) const;
};

// Receives every sample on the streaming thread: counts it, reads the simulator's sequence
// number when the picture carries one, keeps a copy of the last frame when one is wanted and
// writes it to the AVI file when kvcap writes that itself. Only frames between Open and Close
// count, up to the limit, and with a graph clock only from the stream's start: Run gives the
// filters a start time a little ahead, and samples filled before it go untimed.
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
            REFERENCE_TIME start = 0, stop = 0;
            const bool timed = sample->GetTime(&start, &stop) == S_OK;
            const bool resumed = m_stats.frames > 0 && sample->IsDiscontinuity() == S_OK;
            if (m_awaitStreamStart) {
                // Filled before the stream's start time (stamped up to 0), or before the
                // stream had a start at all (untimed).
                if (!timed || stop <= 0)
                    return S_OK;
                m_awaitStreamStart = false;
            }
            if (m_avi) {
                // Once the file takes no more, no frame counts: the summary says what it holds.
                if (m_aviFailed)
                    return S_OK;
                if (!whole || !m_avi->WriteFrame(data)) {
                    m_aviFailed = true;  // the main loop ends the capture
                    return S_OK;
                }
            }
            if (m_stats.frames == 0) {
                m_stats.firstTick = now;
                m_stats.stamped = timed;
                m_stats.firstStamp = start;
            }
            else {
                const double gap = m_stats.stamped && timed
                                       ? static_cast<double>(start - m_stats.lastStamp) / 1e7
                                       : Seconds(now - m_stats.lastTick);
                if (resumed) {
                    ++m_stats.resumed;
                    m_stats.resumedSpan += gap;
                } else if (m_gaps.size() < kMaxGaps) {
                    m_gaps.push_back(gap);
                }
            }
            m_stats.lastTick = now;
            if (timed)
                m_stats.lastStamp = start;
            ++m_stats.frames;
            if (decoded) {
                if (m_stats.decoded == 0) {
                    m_stats.firstSequence = info.sequence;
                    m_stats.stretches.emplace_back(info.sequence, info.sequence);
                } else if (resumed && info.sequence <= m_stats.lastSequence) {
                    m_stats.stretches.emplace_back(info.sequence, info.sequence);
                } else if (info.sequence > m_stats.lastSequence) {
                    m_stats.sequenceLost += info.sequence - m_stats.lastSequence - 1;
                }
                m_stats.lastSequence = info.sequence;
                m_stats.stretches.back().second = info.sequence;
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
    // The median spacing of the frames in seconds (0 below two frames): no rate can be above
    // what it allows, however bunched the first frames came.
    double TypicalGap()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_gaps.empty())
            return 0.0;
        std::vector<double> gaps = m_gaps;
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        return gaps[gaps.size() / 2];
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
    static constexpr size_t kMaxGaps = 1u << 20;
    std::vector<double> m_gaps;  // between consecutive frames, seconds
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
    double waitBack = kDefaultWaitBackSeconds;  // for a camera that went away
    std::vector<Setting> settings;
    long fixedRate = 0;  // --set fps: frames per second the filter paces the stream to
    OutputKind output = OutputKind::None;
    bool keepLast = false;  // the newest frame is kept (a PNG or BMP, the preview's picture)
    std::string outPath;
    bool quiet = false;
};

// --size WxH and --format rgb24|gray8 into the request; throws a usage error of the command.
void ParseStreamFormat(const std::string& command, const Options& opt, CaptureRequest* request);
// --seconds: a number above 0, up to a day; throws a usage error of the command.
double ParseSeconds(const std::string& command, const Options& opt);

// Sets the requested size and output format through IAMStreamConfig::SetFormat; a size must be
// one of the pin's capabilities.
void SelectFormat(Camera& c, const CaptureRequest& r);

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

// Ctrl+C and Ctrl+Break while a stream runs: caught from construction until End (or the
// destructor), so that the command stops the graph, saves and summarises.
class ConsoleBreak {
public:
    ConsoleBreak();
    ~ConsoleBreak() { End(); }
    ConsoleBreak(const ConsoleBreak&) = delete;
    ConsoleBreak& operator=(const ConsoleBreak&) = delete;
    void End();
    bool Pressed() const;

private:
    bool m_installed = false;
};

// The graph's events since the last look: the first error (EC_ERRORABORT and the like, its code
// in codeOut), and the camera's going and coming, told to gaps with the lines that say so
// (EC_DEVICE_LOST is no error: the stream goes on when the camera is back).
HRESULT TakeGraphEvents(IMediaEventEx* events, long* codeOut, CameraGaps* gaps, unsigned frames,
                        std::vector<std::string>* lines);

// The platform's AVI mux and file writer cannot write the file here; kvcap writes it itself.
class AviMuxUnusable : public Failure {
public:
    using Failure::Failure;
};

enum class SinkKind { NullRenderer, AviMux, OwnAvi };

// One capture graph: camera -> sample grabber -> null renderer or AVI mux.
struct CaptureGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<FrameSink> sink;
    std::unique_ptr<AviWriter> avi;  // when kvcap writes the AVI itself
    std::string muxPath;             // where the AVI mux writes, until the capture ends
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

// Builds the graph for the camera's current format; throws Failure (AviMuxUnusable for a mux
// that cannot write here).
std::unique_ptr<CaptureGraph> BuildGraph(Camera& camera, const CaptureRequest& request,
                                         SinkKind kind);

// Whether the running graph has a reference clock (it takes the system clock unless told not to).
bool HasClock(IGraphBuilder* graph);

// Runs the graph; the failure code when it does not reach the running state.
HRESULT StartGraph(CaptureGraph& g);

}  // namespace kvcap
