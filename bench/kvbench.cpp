// kvbench: the capture pipeline against the physical limit of a frame copy.
//
//   kvbench [--quick] [--out file.md] [--cpu text] [--cores n] [--wine text] [--os text]
//           [--load text] [--command text]
//
// Measures, side by side in one process: memcpy of a frame (the limit), the module's filter
// streaming the simulated camera at full speed through Wine's filter graph into a sink that
// reads every byte, the same with a sink that does nothing and the SDK's frame calls alone (to
// tell where the time goes), latency from the moment the camera made a frame to the moment the
// sink has it, the time Run and Stop take, and all of it with 1, 2 and 4 slots at once.
// Prints one report (Markdown) and writes it to --out. It measures and reports; a missed target
// does not make it fail.
#include "bench/BenchPipeline.h"

#include "KvCameraSetup.h"
#include "KvTestSupport.h"

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

using namespace kvbench;

namespace {

struct Options {
    bool quick = false;
    std::string out;
    std::string cpu = "unknown";
    std::string cores = "unknown";
    std::string wine = "unknown";
    std::string os = "unknown";
    std::string load = "unknown";
    std::string command = "kvbench";
};

// Durations of one run, in seconds. Rates are the best of several windows.
struct Plan {
    double copyWindow;
    int copyWindows;
    double warmup;
    double window;
    int windows;
    double steadySeconds;  // the 30 fps run that must lose no frame
    double slotWindow30;
    int controlCycles;
};

const Plan kFullPlan = {0.4, 3, 0.5, 0.7, 3, 60.0, 8.0, 15};
const Plan kQuickPlan = {0.25, 2, 0.3, 0.4, 2, 10.0, 3.0, 6};

std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void Progress(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "kvbench: %s\n", text);
    fflush(stderr);
}

std::string SizeText(const FrameSize& s)
{
    return Format("%dx%d", s.width, s.height);
}

std::string Fixed(double v, int decimals = 1)
{
    return Format("%.*f", decimals, v);
}

std::string Ratio(double a, double b)
{
    return b > 0 && a > 0 ? Format("%.2f", a / b) : "-";
}

// A Markdown table with columns padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header) : m_header(std::move(header)) {}
    void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
    std::string Render() const
    {
        std::vector<size_t> width(m_header.size(), 3);
        auto measure = [&](const std::vector<std::string>& row) {
            for (size_t i = 0; i < row.size() && i < width.size(); ++i)
                width[i] = std::max(width[i], row[i].size());
        };
        measure(m_header);
        for (const auto& r : m_rows)
            measure(r);
        std::string text;
        auto line = [&](const std::vector<std::string>& row) {
            text += "|";
            for (size_t i = 0; i < width.size(); ++i) {
                const std::string cell = i < row.size() ? row[i] : "";
                text += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
            }
            text += "\n";
        };
        line(m_header);
        text += "|";
        for (size_t w : width)
            text += std::string(w + 2, '-') + "|";
        text += "\n";
        for (const auto& r : m_rows)
            line(r);
        return text;
    }

private:
    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_rows;
};

struct Case {
    FrameSize size;
    const PixelFormat* format;
};

struct CaseFigures {
    Case c;
    CopyFigures copy;       // memcpy of the frame
    CopyFigures copyRead;   // memcpy, then every byte read once
    StreamFigures pipeline; // sink that reads every byte inside Receive
    StreamFigures queued;   // sink that reads every byte on its own thread
    StreamFigures nullSink; // sink that does nothing
    CopyFigures sdk;        // SDK calls alone
    bool relayout = false;  // rows not whole 4-byte units: the pin copies them once more
};

struct ControlFigures {
    int maxFps = 0;
    Spread runMs;
    Spread firstFrameMs;
    Spread stopMs;
    std::string error;
};

struct SlotFigures {
    int slots = 0;
    CopyFigures copyRead;  // `slots` threads copying and reading at once
    StreamFigures full;
    StreamFigures at30;
};

class Bench {
public:
    explicit Bench(const Options& options)
        : m_options(options), m_plan(options.quick ? kQuickPlan : kFullPlan)
    {
    }

    int Run();

private:
    bool Setup();
    void MeasureCases();
    void MeasureSteady();
    void MeasureControl(int maxFps);
    void MeasureSlots();
    StreamFigures Stream(int slots, const Case& c, SinkWork work, double window, int windows);
    std::string Report() const;

    const Options& m_options;
    const Plan m_plan;
    KvModule m_module;
    SimCameras m_sim;
    std::unique_ptr<kvtest::CameraSetup> m_registry;
    std::vector<std::string> m_errors;

    std::vector<CaseFigures> m_cases;
    StreamFigures m_steady;  // 30 fps, one stream
    CopyFigures m_steadySdk; // 30 fps, the SDK calls alone
    Case m_steadyCase = {{1920, 1080}, &kRgb24};
    double m_steadyCopyMs = 0.0;
    std::vector<ControlFigures> m_control;
    std::vector<SlotFigures> m_slots;
    double m_seconds = 0.0;
};

bool Bench::Setup()
{
    std::string error;
    if (!m_sim.Bind(kvtest::BinPath("DOZIDARO_X64.dll"), &error) ||
        !m_module.Load(kvtest::BinPath("kvcam_dshow.ax"), &error)) {
        m_errors.push_back(error);
        return false;
    }
    // Slots usb1..usb4 on the benchmark's cameras; the module finds the SDK beside us.
    kvtest::DeleteRegTree(kvtest::kCompanyKey);
    kvtest::DeleteRegTree("Software\\" + std::string(kvtest::kDefaultTestCompany));
    m_registry.reset(new kvtest::CameraSetup());
    for (int slot = 0; slot < 4; ++slot)
        m_registry->BindSlot(kvtest::SlotClsidOf(slot), SimCameras::SerialOf(slot));
    return true;
}

StreamFigures Bench::Stream(int slots, const Case& c, SinkWork work, double window, int windows)
{
    std::string error;
    StreamGraph graph;
    StreamFigures f;
    if (SUCCEEDED(graph.Build(m_module, slots, c.size, *c.format, work, &error)))
        f = MeasureStream(graph, m_plan.warmup, window, windows, &error);
    if (!f.ok)
        m_errors.push_back(Format("%s %s, %d slot(s): %s", SizeText(c.size).c_str(),
                                  c.format->name, slots, error.c_str()));
    return f;
}

void Bench::MeasureCases()
{
    std::string error;
    if (!m_sim.Configure(4, 0, &error)) {
        m_errors.push_back(error);
        return;
    }
    for (const FrameSize& size : kPresets) {
        for (const PixelFormat* format : {&kRgb24, &kGray8}) {
            CaseFigures f;
            f.c = {size, format};
            const size_t bytes = PackedImageBytes(size, *format);
            f.relayout = DibImageBytes(size, *format) != bytes;
            Progress("%s %s: limit", SizeText(size).c_str(), format->name);
            f.copy = MeasureCopy(bytes, false, 1, m_plan.copyWindow, m_plan.copyWindows);
            f.copyRead = MeasureCopy(bytes, true, 1, m_plan.copyWindow, m_plan.copyWindows);
            Progress("%s %s: pipeline", SizeText(size).c_str(), format->name);
            f.pipeline = Stream(1, f.c, SinkWork::Touch, m_plan.window, m_plan.windows);
            f.queued = Stream(1, f.c, SinkWork::TouchQueued, m_plan.window, m_plan.windows);
            f.nullSink = Stream(1, f.c, SinkWork::Nothing, m_plan.window, m_plan.windows);
            Progress("%s %s: SDK alone", SizeText(size).c_str(), format->name);
            f.sdk = MeasureSdkAlone(m_sim, size, *format, m_plan.copyWindow, m_plan.copyWindows,
                                    &error);
            if (f.sdk.fps == 0)
                m_errors.push_back("SDK alone: " + error);
            m_cases.push_back(f);
        }
    }
}

void Bench::MeasureSteady()
{
    std::string error;
    if (!m_sim.Configure(4, 30, &error)) {
        m_errors.push_back(error);
        return;
    }
    Progress("30 fps for %.0f s", m_plan.steadySeconds);
    m_steadyCopyMs =
        1000.0 / MeasureCopy(PackedImageBytes(m_steadyCase.size, *m_steadyCase.format), false, 1,
                             m_plan.copyWindow, m_plan.copyWindows)
                     .fps;
    m_steady = Stream(1, m_steadyCase, SinkWork::Touch, m_plan.steadySeconds, 1);
    m_steadySdk = MeasureSdkAlone(m_sim, m_steadyCase.size, *m_steadyCase.format,
                                  m_plan.steadySeconds / 10, 1, &error);
    if (m_steadySdk.fps == 0)
        m_errors.push_back("SDK alone at 30 fps: " + error);
}

void Bench::MeasureControl(int maxFps)
{
    ControlFigures f;
    f.maxFps = maxFps;
    Progress("Run / Stop, camera at %s", maxFps ? "30 fps" : "full speed");
    std::string error;
    StreamGraph graph;
    if (!m_sim.Configure(4, maxFps, &error) ||
        FAILED(graph.Build(m_module, 1, m_steadyCase.size, *m_steadyCase.format, SinkWork::Touch,
                           &error))) {
        f.error = error;
        m_errors.push_back("control: " + error);
        m_control.push_back(f);
        return;
    }
    std::vector<double> run, first, stop;
    for (int i = 0; i < m_plan.controlCycles; ++i) {
        const std::vector<uint64_t> base = graph.FrameCounts();
        const int64_t t0 = QpcNow();
        HRESULT hr = graph.Control()->Run();
        const int64_t t1 = QpcNow();
        if (FAILED(hr)) {
            f.error = Format("Run failed: 0x%08lX", static_cast<unsigned long>(hr));
            break;
        }
        if (!graph.WaitAllAbove(base, 1, 10000)) {
            f.error = "no frame within 10 s of Run";
            graph.Control()->Stop();
            break;
        }
        const int64_t t2 = QpcNow();
        Sleep(50);
        const int64_t t3 = QpcNow();
        hr = graph.Control()->Stop();
        const int64_t t4 = QpcNow();
        if (FAILED(hr)) {
            f.error = Format("Stop failed: 0x%08lX", static_cast<unsigned long>(hr));
            break;
        }
        run.push_back(QpcToMicroseconds(t1 - t0) / 1000.0);
        first.push_back(QpcToMicroseconds(t2 - t0) / 1000.0);
        stop.push_back(QpcToMicroseconds(t4 - t3) / 1000.0);
    }
    if (!f.error.empty())
        m_errors.push_back("control: " + f.error);
    f.runMs = Summarise(run);
    f.firstFrameMs = Summarise(first);
    f.stopMs = Summarise(stop);
    m_control.push_back(f);
}

void Bench::MeasureSlots()
{
    const Case c = m_steadyCase;
    std::string error;
    for (int slots : {1, 2, 4}) {
        SlotFigures f;
        f.slots = slots;
        Progress("%d slot(s): limit and full speed", slots);
        f.copyRead = MeasureCopy(PackedImageBytes(c.size, *c.format), true, slots,
                                 m_plan.copyWindow, m_plan.copyWindows);
        if (!m_sim.Configure(4, 0, &error)) {
            m_errors.push_back(error);
            return;
        }
        f.full = Stream(slots, c, SinkWork::Touch, m_plan.window, m_plan.windows);
        Progress("%d slot(s): 30 fps", slots);
        if (!m_sim.Configure(4, 30, &error)) {
            m_errors.push_back(error);
            return;
        }
        f.at30 = Stream(slots, c, SinkWork::Touch, m_plan.slotWindow30, 1);
        m_slots.push_back(f);
    }
}

int Bench::Run()
{
    const int64_t started = QpcNow();
    kvtest::MessageBoxCatcher boxes;
    if (Setup()) {
        MeasureCases();
        MeasureSteady();
        MeasureControl(0);
        MeasureControl(30);
        MeasureSlots();
    }
    for (const kvtest::CaughtBox& box : boxes.Boxes())
        m_errors.push_back("message box: " + box.caption + ": " + box.text);
    m_sim.Clear();
    m_registry.reset();
    m_seconds = QpcToSeconds(QpcNow() - started);

    const std::string report = Report();
    fwrite(report.data(), 1, report.size(), stdout);
    fflush(stdout);
    if (!m_options.out.empty()) {
        FILE* f = fopen(m_options.out.c_str(), "wb");
        if (f) {
            fwrite(report.data(), 1, report.size(), f);
            fclose(f);
        } else {
            fprintf(stderr, "kvbench: cannot write %s\n", m_options.out.c_str());
        }
    }
    return m_cases.empty() ? 1 : 0;
}

std::string LatencyText(const Spread& s, double scale = 1000.0)
{
    if (s.count == 0)
        return "-";
    return Format("%.2f / %.2f", s.median / scale, s.p99 / scale);
}

std::string Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

std::string Bench::Report() const
{
    std::string r;
    char date[64] = {};
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
    r += "# kvcam-dshow benchmark\n\n";
    r += Format("- Run: %s, %s mode, %.0f s\n", date, m_options.quick ? "quick" : "full",
                m_seconds);
    r += "- Command: `" + m_options.command + "`\n";
    r += "- CPU: " + m_options.cpu + ", " + m_options.cores + " cores\n";
    r += "- System: " + m_options.os + ", " + m_options.wine + "\n";
    r += "- Load average before the run: " + m_options.load + "\n";
    r += "- Camera: the simulated SDK, sensor 5472x3648 colour, MaxFps 0 (a frame on every call)"
         " unless a rate is named; connection types bottom-up DIB.\n\n";

    r += "## Frame rate, one stream at full speed\n\n";
    r += "fps. limit = memcpy of the frame's bytes into 3 rotating buffers (the allocator's 3 "
         "samples); limit+read = the same, then every byte read once. The pipeline is the "
         "module's filter -> Wine's filter graph -> the bench sink: read = the sink reads every "
         "byte inside Receive (on the pin's thread, like the sample grabber); queued = it reads "
         "them on its own thread and gives the sample back after; null = it does nothing. "
         "SDK alone = the pin's SDK calls in a loop, no graph.\n\n";
    Table rate({"Frame", "Format", "MB", "limit", "read", "read/(limit+read)", "limit+read",
                "queued", "queued/limit", "null", "null/limit", "SDK alone", "SDK/limit"});
    for (const CaseFigures& f : m_cases) {
        const std::string frame = SizeText(f.c.size) + (f.relayout ? " (re-laid)" : "");
        rate.Add({frame, f.c.format->name,
                  Fixed(static_cast<double>(PackedImageBytes(f.c.size, *f.c.format)) / 1e6, 2),
                  Fixed(f.copy.fps), Fixed(f.pipeline.fpsPerChain),
                  Ratio(f.pipeline.fpsPerChain, f.copyRead.fps), Fixed(f.copyRead.fps),
                  Fixed(f.queued.fpsPerChain), Ratio(f.queued.fpsPerChain, f.copy.fps),
                  Fixed(f.nullSink.fpsPerChain), Ratio(f.nullSink.fpsPerChain, f.copy.fps),
                  Fixed(f.sdk.fps), Ratio(f.sdk.fps, f.copy.fps)});
    }
    r += rate.Render() + "\n";

    r += "## CPU time per frame, one stream at full speed\n\n";
    r += "ms: process CPU time (GetProcessTimes) over a window / its frames. worker = the pin's "
         "streaming thread alone (GetThreadTimes); it runs the read sink's Receive too.\n\n";
    Table cpu({"Frame", "Format", "limit", "limit+read", "read", "read/(limit+read)", "worker",
               "queued", "queued/(limit+read)", "null", "null/limit", "SDK alone",
               "SDK/limit"});
    for (const CaseFigures& f : m_cases) {
        cpu.Add({SizeText(f.c.size) + (f.relayout ? " (re-laid)" : ""), f.c.format->name,
                 Fixed(f.copy.cpuMsPerFrame, 3), Fixed(f.copyRead.cpuMsPerFrame, 3),
                 Fixed(f.pipeline.cpuMsPerFrame, 3),
                 Ratio(f.pipeline.cpuMsPerFrame, f.copyRead.cpuMsPerFrame),
                 Fixed(f.pipeline.threadCpuMsPerFrame, 3), Fixed(f.queued.cpuMsPerFrame, 3),
                 Ratio(f.queued.cpuMsPerFrame, f.copyRead.cpuMsPerFrame),
                 Fixed(f.nullSink.cpuMsPerFrame, 3),
                 Ratio(f.nullSink.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                 Fixed(f.sdk.cpuMsPerFrame, 3), Ratio(f.sdk.cpuMsPerFrame, f.copy.cpuMsPerFrame)});
    }
    r += cpu.Render() + "\n";

    r += "## Latency: camera made the frame -> the sink has the sample\n\n";
    r += "ms, median / 99th percentile, sink with the read inside Receive; one copy = the limit's "
         "time for one frame. At full speed the simulator makes each frame when the pin asks for "
         "it, so the latency holds the copy itself. SDK alone = made -> copied into the buffer by "
         "the SDK calls alone, no graph.\n\n";
    Table latency({"Camera", "Frame", "Format", "frames", "lost", "median / p99", "worst",
                   "one copy", "median - copy"});
    if (m_steady.ok)
        latency.Add({"30 fps", SizeText(m_steadyCase.size), m_steadyCase.format->name,
                     std::to_string(m_steady.frames), std::to_string(m_steady.lost),
                     LatencyText(m_steady.latencyUs), Fixed(m_steady.latencyUs.worst / 1000.0, 2),
                     Fixed(m_steadyCopyMs, 2),
                     Fixed(m_steady.latencyUs.median / 1000.0 - m_steadyCopyMs, 2)});
    if (m_steadySdk.latencyUs.count)
        latency.Add({"30 fps, SDK alone", SizeText(m_steadyCase.size), m_steadyCase.format->name,
                     std::to_string(m_steadySdk.latencyUs.count), "-",
                     LatencyText(m_steadySdk.latencyUs),
                     Fixed(m_steadySdk.latencyUs.worst / 1000.0, 2), Fixed(m_steadyCopyMs, 2),
                     Fixed(m_steadySdk.latencyUs.median / 1000.0 - m_steadyCopyMs, 2)});
    for (const CaseFigures& f : m_cases) {
        if (!f.pipeline.ok)
            continue;
        const double copyMs = f.copy.fps > 0 ? 1000.0 / f.copy.fps : 0.0;
        latency.Add({"full speed", SizeText(f.c.size), f.c.format->name,
                     std::to_string(f.pipeline.frames), std::to_string(f.pipeline.lost),
                     LatencyText(f.pipeline.latencyUs),
                     Fixed(f.pipeline.latencyUs.worst / 1000.0, 2), Fixed(copyMs, 2),
                     Fixed(f.pipeline.latencyUs.median / 1000.0 - copyMs, 2)});
    }
    r += latency.Render() + "\n";

    r += "## Control: IMediaControl on a graph with one camera, 1920x1080 RGB24\n\n";
    r += "ms, median / worst. first frame = from the Run call to the sink's first sample.\n\n";
    Table control({"Camera", "cycles", "Run", "first frame", "Stop"});
    for (const ControlFigures& f : m_control) {
        auto mw = [](const Spread& s) {
            return s.count ? Format("%.1f / %.1f", s.median, s.worst) : std::string("-");
        };
        control.Add({f.maxFps ? "30 fps" : "full speed", std::to_string(f.runMs.count),
                     mw(f.runMs), mw(f.firstFrameMs), mw(f.stopMs)});
    }
    r += control.Render() + "\n";

    r += "## Several slots at once: usb1..usbN, one graph, 1920x1080 RGB24, sinks that read\n\n";
    r += "limit+read = N threads each copying and reading a frame at once; fps per stream; CPU "
         "= process time / all frames.\n\n";
    Table slots({"Slots", "limit+read fps", "pipeline fps", "ratio", "limit+read CPU ms",
                 "pipeline CPU ms", "CPU ratio", "latency full speed", "30 fps: fps",
                 "30 fps: lost", "30 fps: latency"});
    for (const SlotFigures& f : m_slots) {
        const double limitPerStream = f.copyRead.fps / f.slots;
        slots.Add({std::to_string(f.slots), Fixed(limitPerStream), Fixed(f.full.fpsPerChain),
                   Ratio(f.full.fpsPerChain, limitPerStream), Fixed(f.copyRead.cpuMsPerFrame, 3),
                   Fixed(f.full.cpuMsPerFrame, 3),
                   Ratio(f.full.cpuMsPerFrame, f.copyRead.cpuMsPerFrame),
                   LatencyText(f.full.latencyUs), Fixed(f.at30.fpsPerChain),
                   f.at30.ok ? std::to_string(f.at30.lost) : "-", LatencyText(f.at30.latencyUs)});
    }
    r += slots.Render() + "\n";

    // Targets.
    r += "## Targets\n\n";
    {
        struct Worst {
            double value;
            std::string at;
            void Low(double v, const std::string& where)
            {
                if (v > 0 && (at.empty() || v < value)) {
                    value = v;
                    at = where;
                }
            }
            void High(double v, const std::string& where)
            {
                if (v > 0 && (at.empty() || v > value)) {
                    value = v;
                    at = where;
                }
            }
            std::string Text(const char* fmt) const
            {
                return at.empty() ? std::string("-") : Format(fmt, value) + " (" + at + ")";
            }
        };
        Worst queuedRate{0, ""}, nullRate{0, ""}, readRate{0, ""}, readVsLimit{0, ""};
        Worst readCpu{0, ""}, queuedCpu{0, ""}, nullCpu{0, ""};
        for (const CaseFigures& f : m_cases) {
            if (f.relayout)
                continue;
            const std::string at = SizeText(f.c.size) + " " + f.c.format->name;
            if (f.c.size.width >= 1920 && f.copy.fps > 0) {
                queuedRate.Low(f.queued.fpsPerChain / f.copy.fps, at);
                nullRate.Low(f.nullSink.fpsPerChain / f.copy.fps, at);
                readVsLimit.Low(f.pipeline.fpsPerChain / f.copy.fps, at);
                readRate.Low(f.pipeline.fpsPerChain / f.copyRead.fps, at);
            }
            if (f.copyRead.cpuMsPerFrame > 0) {
                readCpu.High(f.pipeline.cpuMsPerFrame / f.copyRead.cpuMsPerFrame, at);
                queuedCpu.High(f.queued.cpuMsPerFrame / f.copyRead.cpuMsPerFrame, at);
            }
            if (f.copy.cpuMsPerFrame > 0)
                nullCpu.High(f.nullSink.cpuMsPerFrame / f.copy.cpuMsPerFrame, at);
        }
        r += "- Frame rate >= 0.9 x limit at 1920x1080 and above (lowest ratio): queued sink " +
             queuedRate.Text("%.2f") + ": " + Verdict(queuedRate.value >= 0.9) + "; null sink " +
             nullRate.Text("%.2f") + ": " + Verdict(nullRate.value >= 0.9) +
             ". A sink that reads inside Receive adds its read to every frame on the pin's "
             "thread: read/limit " + readVsLimit.Text("%.2f") + ", read/(limit+read) " +
             readRate.Text("%.2f") + ": " + Verdict(readRate.value >= 0.9) + ".\n";
        r += "- CPU per frame <= 1.2 x the copy (highest ratio, all sizes): null sink / limit " +
             nullCpu.Text("%.2f") + ": " + Verdict(nullCpu.value <= 1.2) +
             "; read sink / (limit+read) " + readCpu.Text("%.2f") + ": " +
             Verdict(readCpu.value <= 1.2) + "; queued sink / (limit+read) " +
             queuedCpu.Text("%.2f") + ": " + Verdict(queuedCpu.value <= 1.2) + ".\n";
        if (m_steady.ok) {
            const double limitMs = 1.0 + m_steadyCopyMs;
            r += Format("- Median latency < 1 ms + one copy at 30 fps: %.2f ms against %.2f ms: "
                        "%s.\n",
                        m_steady.latencyUs.median / 1000.0, limitMs,
                        Verdict(m_steady.latencyUs.median / 1000.0 < limitMs).c_str());
            r += Format("- No frame lost at 30 fps over %.0f s: %llu frames, %llu lost, %llu "
                        "unreadable: %s.\n",
                        m_steady.seconds, static_cast<unsigned long long>(m_steady.frames),
                        static_cast<unsigned long long>(m_steady.lost),
                        static_cast<unsigned long long>(m_steady.undecoded),
                        Verdict(m_steady.lost == 0 && m_steady.undecoded == 0).c_str());
        }
        Worst excess{0, ""};
        bool fullMet = true;
        for (const CaseFigures& f : m_cases) {
            if (!f.pipeline.ok || f.copy.fps <= 0 || f.relayout)
                continue;
            const double e = f.pipeline.latencyUs.median / 1000.0 - 1000.0 / f.copy.fps;
            if (excess.at.empty() || e > excess.value) {
                excess.value = e;
                excess.at = SizeText(f.c.size) + " " + f.c.format->name;
            }
            fullMet = fullMet && e < 1.0;
        }
        if (!excess.at.empty())
            r += Format("- Median latency < 1 ms + one copy at full speed: largest excess over "
                        "the copy %.2f ms (%s): %s.\n",
                        excess.value, excess.at.c_str(), Verdict(fullMet).c_str());
    }
    r += "\n";
    if (!m_errors.empty()) {
        r += "## Errors\n\n";
        for (const std::string& e : m_errors)
            r += "- " + e + "\n";
        r += "\n";
    }
    return r;
}

bool ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--quick")
            o->quick = true;
        else if (a == "--out")
            ok = value(&o->out);
        else if (a == "--cpu")
            ok = value(&o->cpu);
        else if (a == "--cores")
            ok = value(&o->cores);
        else if (a == "--wine")
            ok = value(&o->wine);
        else if (a == "--os")
            ok = value(&o->os);
        else if (a == "--load")
            ok = value(&o->load);
        else if (a == "--command")
            ok = value(&o->command);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "kvbench: bad argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return 2;
    kvtest::ComScope com(COINIT_MULTITHREADED);
    if (FAILED(com.Result())) {
        fprintf(stderr, "kvbench: CoInitializeEx failed\n");
        return 1;
    }
    Bench bench(options);
    return bench.Run();
}
