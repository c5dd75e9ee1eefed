// kvbench: the capture pipeline against the physical limit of a frame copy.
//
//   kvbench [--quick] [--out file.md] [--cpu text] [--cores n] [--wine text] [--os text]
//           [--load text] [--command text]
//           [--trace-frames n [--trace-streams k] [--trace-fps 30]]
//           [--section streams|unplug|own30] [--section against --against other.ax]
//
// Measures, side by side in one process: memcpy of a frame (the limit), the simulated SDK's
// frame calls alone (the camera's own cost), the module's filter streaming the simulated camera
// at full speed through Wine's filter graph into a sink that touches every sample, the same
// with a sink that reads every byte, latency from the moment the camera made a frame to the
// moment the sink has it, the time Run and Stop take, the pin's own allocator beside the system
// allocator, 1, 2, 4 and 8 slots at full speed against as many threads copying, and 1 to 48
// slots at 30 fps at once. The limit, the SDK alone and the pipeline are measured in alternating rounds, so load
// from elsewhere on the machine falls on all three alike; each figure is the best round.
// Prints one report (Markdown) and writes it to --out. It measures and reports; a missed target
// does not make it fail.
#include "bench/BenchOwnShare.h"
#include "bench/BenchPaired.h"
#include "bench/BenchPipeline.h"
#include "bench/BenchStreams.h"
#include "bench/BenchUnplug.h"

#include "KvCameraSetup.h"
#include "KvTestSupport.h"

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kvbench;

namespace {

// Filled by ParseOptions, then read for the whole run: Bench keeps a reference to it, not a copy,
// so the object in main has to outlive the Bench. An empty section means the full run, and an
// empty against or out means the option was not given.
struct Options {
    bool quick = false;
    std::string out;
    std::string cpu = "unknown";
    std::string cores = "unknown";
    std::string wine = "unknown";
    std::string os = "unknown";
    std::string load = "unknown";
    std::string command = "kvbench";
    // Above 0 this selects the trace run in main, ahead of any section. At 0 the two other trace
    // options have no effect.
    int traceFrames = 0;  // stream this many 640x480 Gray8 frames into the sink and stop
    int traceStreams = 0; // in as many filters of slot usb1 (one camera), 1920x1080 RGB24
    int traceFps = 0;     // the camera's clock while traced (0: a frame on every call); with a
                          // clock, one stream of 1920x1080 RGB24
    // Only one section: "streams", several streams of one camera; "unplug", the camera back;
    // "own30", the module's own share at 30 fps; "against", this build's module against the
    // module named by `against` (a file beside kvbench.exe, so both use this build's SDK).
    std::string section;
    std::string against;
};

// Durations of one run, in seconds.
struct Plan {
    // The fields are filled by position from the two plans below, so a field added, removed or
    // moved here needs the same change in both lists. Two neighbouring doubles that trade places
    // still compile and silently give each phase the other's duration.
    int rounds;            // alternating rounds of limit, SDK alone and pipeline per case
    double copyWindow;
    double warmup;
    double window;
    double steadySeconds;  // the 30 fps run that must lose no frame
    double slotWindow30;   // each 30 fps row of the scale table
    double headline30;     // its headline rows: 48 slots at 640x480, 16 at 1920x1080
    int controlCycles;
    int ownRounds;         // the own share at 30 fps: rounds of SDK alone and pipeline
    double ownWindow;      // and the window of each
    int pairs;             // one stream against the SDK alone, and builds against each other
};

const Plan kFullPlan = {6, 0.3, 0.25, 0.3, 60.0, 10.0, 60.0, 15, 30, 2.0, 15};
const Plan kQuickPlan = {2, 0.25, 0.3, 0.4, 10.0, 3.0, 10.0, 6, 10, 2.0, 4};

// The module's slots, and how many of them stream at once in the scale table.
constexpr int kSlots = 48;
// The 1 has to stay: its row is the base that the CPU columns and the scale targets divide by. 48
// and 16 have to stay too, since MeasureScale and TargetsReport name those counts outright. No
// entry may exceed kSlots, the number of slots Setup binds and of cameras MeasureScale configures.
const int kScaleSlots[] = {1, 4, 8, 16, 24, 48};
// The largest entry matches the 8 cameras that MeasureSlots configures, so a bigger entry needs a
// bigger number there as well.
const int kFullSpeedSlots[] = {1, 2, 4, 8};

std::string Format(const char* format, ...);

// The machine's load average now (Linux's, through Wine's Z: drive), "unknown" elsewhere.
std::string MachineLoad()
{
    // Where the path does not exist the open fails and the load reads "unknown", so the benchmark
    // still runs on a system without it.
    FILE* f = fopen("Z:\\proc\\loadavg", "rb");
    if (!f)
        return "unknown";
    // One byte is held back from fread, so writing the terminator at text[n] stays inside the
    // array even when the file fills the buffer.
    char text[128] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // The first three fields.
    std::string load;
    int fields = 0;
    // Copies characters until the third space, which ends the loop without being copied. For
    // example "0.52 0.58 0.61 2/310 4711" gives "0.52 0.58 0.61". The result has no trailing
    // blank, so the report can put a semicolon straight after it.
    for (const char* p = text; *p && fields < 3; ++p) {
        if (*p == ' ') {
            ++fields;
            if (fields < 3)
                load += ' ';
        } else {
            load += *p;
        }
    }
    return load;
}

// Formats into a fixed buffer and returns a copy, so the result is at most 511 characters and
// anything longer is cut without notice. Check the length when you extend a text that goes through
// here. Arguments are not type-checked as with streams, so a std::string has to be passed as
// c_str().
std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Goes to stderr because stdout carries the report itself; the flush makes the line appear while
// the measurement it announces is still running.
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

// A rate or time of 0 is how a failed or absent measurement looks here, so either operand at 0 or
// below prints "-" instead of a division by zero or a misleading 0.00. Ratio(450, 500) gives
// "0.90".
std::string Ratio(double a, double b)
{
    return b > 0 && a > 0 ? Format("%.2f", a / b) : "-";
}

// A Markdown table with columns padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header) : m_header(std::move(header)) {}
    void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
    // Works in two passes: first the width of each column over the header and all rows, then the
    // text. The header fixes the number of columns: cells beyond it are dropped and missing ones
    // are rendered blank. Widths are counted in bytes, so text outside ASCII would be padded
    // short.
    std::string Render() const
    {
        std::vector<size_t> width(m_header.size(), 3);
        auto measure = [&](const std::vector<std::string>& row) {
            for (size_t i = 0; i < row.size() && i < width.size(); ++i)
                width[i] = std::max(width[i], row[i].size());
        };
        // The header and every row have to be measured before any line is rendered. The padding in
        // line() is the unsigned difference width - cell size, which would wrap to a huge count
        // for a cell that was never measured.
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
        // The two extra dashes stand for the blanks line() puts on either side of a cell. A column
        // headed "MB" has the minimum width 3, so its cell "| MB  |" sits over "|-----|".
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

// The format is held as a pointer, and the reports compare it by address with &kRgb24 and &kNv12.
// It therefore has to point at those shared objects; a pointer to a copy with equal contents would
// not be recognised.
struct Case {
    FrameSize size;
    const PixelFormat* format;
};

// One row of the one-stream tables. The figures from copy to read are merged over the alternating
// rounds, while paired and the vectors come from a separate series that runs after them. Where
// that series was not run, paired.Count() is 0, and the reports use that to leave the case out.
struct CaseFigures {
    Case c;
    CopyFigures copy;       // memcpy of the frame: the limit
    CopyFigures copyRead;   // memcpy, then every byte read once
    CopyFigures sdk;        // the SDK's frame calls alone: the camera
    StreamFigures touch;    // pipeline, sink touching every sample
    StreamFigures system;   // the same, the sink insisting on the system allocator
    StreamFigures read;     // pipeline, sink reading every byte inside Receive
    bool relayout = false;  // rows not whole 4-byte units: the pin copies them once more
    PairedRatio paired;     // pipeline over the SDK alone, in pairs (1920x1080 and above)
    // Of the pairs' windows, microseconds per frame: the simulator's own copy into the buffer,
    // the rest of the frame's time (1 s / rate - copy), and the pipeline's time in the sink.
    std::vector<double> sdkCopyUs, sdkRestUs, pipelineCopyUs, pipelineRestUs, pipelineSinkUs;
};

// This build's module against another build's, one stream, in pairs.
struct AgainstFigures {
    Case c;
    PairedRatio ratio;  // this build's rate over the other's
};

// A colour type the module converts into, beside the RGB24 pipeline of the same size.
struct ColourFigures {
    Case c;
    CopyFigures copy;     // memcpy of the type's frame bytes: the limit
    StreamFigures touch;  // pipeline, sink touching every sample
};

// Holds the cycles that completed. If a cycle fails, error is set and the spreads still summarise
// those before it; with no completed cycle their count is 0 and the table prints "-".
struct ControlFigures {
    int maxFps = 0;
    Spread runMs;
    Spread firstFrameMs;
    Spread stopMs;
    std::string error;
};

struct SlotFigures {
    int slots = 0;
    CopyFigures copy;  // `slots` threads copying at once
    StreamFigures full;
};

// `slots` cameras streaming at 30 fps at once.
struct ScaleFigures {
    FrameSize size;
    int slots = 0;
    StreamFigures at30;
    CopyFigures copy;  // one copy of the frame, for the CPU ratio
};

// Holds the set-up and the results of one run. The Measure methods store figures in the members
// and append to m_errors instead of stopping, and the report methods only read them. An entry
// point therefore runs Setup, the measurements, Finish and the report, in that order. Trace is the
// exception: it writes counts to stderr and no report.
class Bench {
public:
    explicit Bench(const Options& options)
        : m_options(options), m_plan(options.quick ? kQuickPlan : kFullPlan)
    {
    }

    int Run();
    // A short stream for Wine's traces (WINEDEBUG=+server): marks before and after.
    int Trace(int frames, int streams, int fps);
    int RunStreams();
    int RunUnplug();
    int RunOwnShare();
    int RunAgainst();

private:
    bool Setup();
    void MeasureCases();
    void MeasureColour();
    void MeasureSteady();
    void MeasureControl(int maxFps);
    void MeasureSlots();
    StreamFigures Stream(int slots, const Case& c, SinkWork work, double window, int windows,
                         bool systemAllocator = false, const KvModule* module = nullptr);
    // Pipeline frames per second of one window, 0 when it failed.
    double PipelineFps(const Case& c, const KvModule* module = nullptr);
    void MeasureScale();
    std::string TargetsReport() const;
    std::string OneStreamAgainstSdkTarget() const;
    // A section run: set-up, the measure (which returns the section's report), the report
    // written with its title, the run's facts and errors.
    void RunSection(const char* title, const std::function<std::string()>& measure);
    // The end of a run: the boxes that came up are errors, the set-up is undone, the time kept.
    void Finish(const kvtest::MessageBoxCatcher& boxes, int64_t started);
    void WriteSection(const char* title, const std::string& body);
    double Ceiling(double limitFps) const;
    std::string Report() const;

    // A reference to the options in main, whereas the plan below is a copy chosen once from the
    // quick flag.
    const Options& m_options;
    const Plan m_plan;
    KvModule m_module;
    SimCameras m_sim;
    std::unique_ptr<kvtest::CameraSetup> m_registry;
    // Gathered from all phases in the order they happen and printed at the end of the report, so
    // one failed measurement does not cost the rest of a long run.
    std::vector<std::string> m_errors;

    std::vector<CaseFigures> m_cases;
    std::vector<ColourFigures> m_colour;
    StreamFigures m_steady;  // 30 fps, one stream
    CopyFigures m_steadySdk; // 30 fps, the SDK calls alone
    // The shared standard case: besides the steady run it is used for Run and Stop, for the
    // several slots at full speed, for the sections, and for traces of several streams or with a
    // clock. Changing it changes all of them, while the report headings say 1920x1080 RGB24 in
    // fixed text.
    Case m_steadyCase = {{1920, 1080}, &kRgb24};
    // Set by MeasureSteady, and the base for the latency rows and the latency target at 30 fps. It
    // is the time of one copy in a tight loop, in milliseconds.
    double m_steadyCopyMs = 0.0;
    std::vector<ControlFigures> m_control;
    std::vector<SlotFigures> m_slots;
    std::vector<ScaleFigures> m_scale;
    SecondStreamFigures m_secondStream;
    CameraBackFigures m_cameraBack;
    OwnShareFigures m_ownShare;
    // Measured once at the start of a full run, before any stream. Ceiling and the report's text
    // on the system allocator depend on it.
    double m_kernelCallUs = 0.0;
    double m_seconds = 0.0;
    std::vector<std::pair<std::string, std::string>> m_loads;  // phase, load average then
    void NoteLoad(const char* phase) { m_loads.emplace_back(phase, MachineLoad()); }
};

// Returns false with the reason in m_errors if either binary fails to load; the || means the
// module is not tried when the simulated SDK could not be bound. The registry is touched only
// after both have loaded.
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
    // Both trees are removed before CameraSetup is created, so settings left from an earlier run
    // cannot mix with the bindings written below.
    kvtest::DeleteRegTree("Software\\" + std::string(kvtest::kDefaultTestCompany));
    m_registry.reset(new kvtest::CameraSetup());
    // Indices count from 0 while slot names count from 1, so index 0 is usb1 and index 47 is
    // usb48. Each slot gets the serial of the simulated camera with the same index.
    for (int slot = 0; slot < kSlots; ++slot)
        m_registry->BindSlot(kvtest::SlotClsidOf(slot), SimCameras::SerialOf(slot));
    return true;
}

// Builds a new graph, measures it and drops it before returning, so no stream of one measurement
// is left running during the next. A null module means this build's own. If Build fails,
// MeasureStream is skipped; either way a result that is not ok is recorded here with its case, and
// callers need not report it again.
StreamFigures Bench::Stream(int slots, const Case& c, SinkWork work, double window, int windows,
                            bool systemAllocator, const KvModule* module)
{
    std::string error;
    StreamGraph graph;
    StreamFigures f;
    if (SUCCEEDED(graph.Build(module ? *module : m_module, slots, c.size, *c.format, work, &error,
                              systemAllocator)))
        f = MeasureStream(graph, m_plan.warmup, window, windows, &error);
    if (!f.ok)
        m_errors.push_back(Format("%s %s, %d slot(s): %s", SizeText(c.size).c_str(),
                                  c.format->name, slots, error.c_str()));
    return f;
}

// Adapts Stream to the pair measurement, which wants a function that returns a rate. The 0 only
// marks the window as failed; the reason is already in m_errors.
double Bench::PipelineFps(const Case& c, const KvModule* module)
{
    const StreamFigures f = Stream(1, c, SinkWork::Touch, m_plan.window, 1, false, module);
    return f.ok ? f.fpsPerChain : 0.0;
}

void Bench::MeasureCases()
{
    std::string error;
    // Four cameras with no clock: a rate of 0 lets the simulator produce a frame on every call, so
    // the pipeline's cost sets the speed and not a timer.
    if (!m_sim.Configure(4, 0, &error)) {
        m_errors.push_back(error);
        return;
    }
    for (const FrameSize& size : kPresets) {
        for (const PixelFormat* format : {&kRgb24, &kGray8}) {
            CaseFigures f;
            f.c = {size, format};
            const size_t bytes = PackedImageBytes(size, *format);
            // Rows of a DIB are padded to a multiple of 4 bytes, so the two sizes differ exactly
            // when a packed row is not one. A Gray8 row of 1922 pixels is 1922 bytes packed but
            // 1924 in the DIB, while one of 1920 needs no padding.
            f.relayout = DibImageBytes(size, *format) != bytes;
            Progress("%s %s", SizeText(size).c_str(), format->name);
            // One window of each kind per round, not all windows of one kind in a row. Every Merge
            // call passes a single window for that reason: raising the window count in these calls
            // instead of the rounds would put all of one figure's windows into the same moment of
            // machine load.
            for (int round = 0; round < m_plan.rounds; ++round) {
                Merge(&f.copy, MeasureCopy(bytes, false, 1, m_plan.copyWindow, 1));
                Merge(&f.sdk, MeasureSdkAlone(m_sim, size, *format, m_plan.copyWindow, 1, &error));
                if (f.sdk.fps == 0)
                    m_errors.push_back("SDK alone: " + error);
                Merge(&f.touch, Stream(1, f.c, SinkWork::Touch, m_plan.window, 1));
                Merge(&f.system, Stream(1, f.c, SinkWork::Touch, m_plan.window, 1, true));
                // The copy that also reads is measured right before the pipeline that also reads,
                // since those two are divided by each other in the report.
                Merge(&f.copyRead, MeasureCopy(bytes, true, 1, m_plan.copyWindow, 1));
                Merge(&f.read, Stream(1, f.c, SinkWork::Read, m_plan.window, 1));
            }
            // The pair series runs just for large frames without re-laid rows. A re-laid frame is
            // copied a second time by the pin, so its ratio to the SDK alone would mostly show
            // that extra copy.
            if (!f.relayout && size.width >= 1920) {
                // Returns the rate for the ratio and records on the side where the frame's time
                // went. At 400 fps a frame takes 2500 us; with 2100 us in the camera's copy, the
                // rest is 400 us. A failed window adds nothing, because 1e6 / 0 would spoil the
                // median.
                const auto sdk = [&] {
                    const CopyFigures s =
                        MeasureSdkAlone(m_sim, size, *format, m_plan.copyWindow, 1, &error);
                    if (s.fps > 0) {
                        f.sdkCopyUs.push_back(s.cameraCopyUs);
                        f.sdkRestUs.push_back(1e6 / s.fps - s.cameraCopyUs);
                    }
                    return s.fps;
                };
                // The same split for the pipeline, with the sink's time as a third figure that is
                // part of the rest, not in addition to it. These vectors need not have the length
                // of the SDK's, so the report takes the median of each on its own and never
                // matches them by index. The early return is 0.0 because both returns of the
                // lambda must have the same type.
                const auto pipeline = [&] {
                    const StreamFigures p = Stream(1, f.c, SinkWork::Touch, m_plan.window, 1);
                    if (!p.ok || p.fpsPerChain <= 0)
                        return 0.0;
                    f.pipelineCopyUs.push_back(p.cameraCopyUs);
                    f.pipelineRestUs.push_back(1e6 / p.fpsPerChain - p.cameraCopyUs);
                    f.pipelineSinkUs.push_back(p.sinkUsPerFrame);
                    return p.fpsPerChain;
                };
                for (int pair = 0; pair < m_plan.pairs; ++pair)
                    f.paired.Measure(sdk, pipeline);
            }
            m_cases.push_back(f);
        }
    }
}

// Measures RGB24 again although MeasureCases already has it, so the "vs RGB24" column compares
// runs from the same phase and load. Report and TargetsReport look that row up by format and
// width, so RGB24 has to stay in the list for each size.
void Bench::MeasureColour()
{
    std::string error;
    if (!m_sim.Configure(4, 0, &error)) {
        m_errors.push_back(error);
        return;
    }
    for (const FrameSize size : {FrameSize{1920, 1080}, FrameSize{2592, 1944}}) {
        for (const PixelFormat* format : {&kRgb24, &kNv12, &kRgb32}) {
            ColourFigures f;
            f.c = {size, format};
            Progress("%s %s", SizeText(size).c_str(), format->name);
            // Both sizes' rows are whole 4-byte units in every type: the DIB rule is the bytes.
            const size_t bytes = DibImageBytes(size, *format);
            for (int round = 0; round < m_plan.rounds; ++round) {
                Merge(&f.copy, MeasureCopy(bytes, false, 1, m_plan.copyWindow, 1));
                Merge(&f.touch, Stream(1, f.c, SinkWork::Touch, m_plan.window, 1));
            }
            m_colour.push_back(f);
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
    // Milliseconds per copy from copies per second: 500 per second is 2 ms. This runs before the
    // stream, so the copy does not compete with it for memory.
    m_steadyCopyMs =
        1000.0 / MeasureCopy(PackedImageBytes(m_steadyCase.size, *m_steadyCase.format), false, 1,
                             m_plan.copyWindow, m_plan.rounds)
                     .fps;
    // One single window over the whole time, since the target is about losing no frame in an
    // unbroken run. In the full plan that is 60 s, or about 1800 frames at 30 fps.
    m_steady = Stream(1, m_steadyCase, SinkWork::Touch, m_plan.steadySeconds, 1);
    // A tenth of the steady time is enough for latency figures of the SDK alone: 6 s, about 180
    // frames, in the full plan, and 1 s, about 30 frames, in the quick one.
    m_steadySdk = MeasureSdkAlone(m_sim, m_steadyCase.size, *m_steadyCase.format,
                                  m_plan.steadySeconds / 10, 1, &error);
    if (m_steadySdk.fps == 0)
        m_errors.push_back("SDK alone at 30 fps: " + error);
}

// Runs and stops one graph again and again, so building and connecting it are not in the times. It
// is called once with the camera at full speed and once at 30 fps, where the first frame may also
// have to wait for the camera's clock.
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
        // The empty figures are stored as well, so the table keeps a row for this camera speed and
        // shows "-" in it.
        m_control.push_back(f);
        return;
    }
    std::vector<double> run, first, stop;
    for (int i = 0; i < m_plan.controlCycles; ++i) {
        // The sink is reused between cycles, so the wait below asks for one frame more than the
        // count before this Run. Taken after Run instead, the base could already include the first
        // frame, and the time would be that of a later one.
        const std::vector<uint64_t> base = graph.FrameCounts();
        const int64_t t0 = QpcNow();
        HRESULT hr = graph.Control()->Run();
        const int64_t t1 = QpcNow();
        // Run may also return S_FALSE, which means that the graph has not finished its change of
        // state. That is a success code and passes here; the wait for a frame then covers the
        // rest.
        if (FAILED(hr)) {
            f.error = Format("Run failed: 0x%08lX", static_cast<unsigned long>(hr));
            break;
        }
        if (!graph.WaitAllAbove(base, 1, 10000)) {
            f.error = "no frame within 10 s of Run";
            // The graph did start, so it is stopped before the loop is left and the graph is
            // destroyed.
            graph.Control()->Stop();
            break;
        }
        const int64_t t2 = QpcNow();
        Sleep(50);
        // Read after the 50 ms of streaming so that the pause does not count as part of Stop.
        const int64_t t3 = QpcNow();
        hr = graph.Control()->Stop();
        const int64_t t4 = QpcNow();
        if (FAILED(hr)) {
            f.error = Format("Stop failed: 0x%08lX", static_cast<unsigned long>(hr));
            break;
        }
        // The three values are stored together after the last check, so a cycle counts in all
        // spreads or in none. The first-frame time starts at t0, like the Run time, and so
        // includes it: with Run at 12 ms and the frame 20 ms after its return, it is 32 ms.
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
    if (!m_sim.Configure(8, 0, &error)) {
        m_errors.push_back(error);
        return;
    }
    for (int slots : kFullSpeedSlots) {
        SlotFigures f;
        f.slots = slots;
        Progress("%d slot(s): limit and full speed", slots);
        for (int round = 0; round < m_plan.rounds; ++round) {
            // The limit uses as many copying threads as there are streams, because streams share
            // the memory bandwidth too. The rate it returns is the sum over the threads; Report
            // divides it by the slots.
            Merge(&f.copy, MeasureCopy(PackedImageBytes(c.size, *c.format), false, slots,
                                       m_plan.copyWindow, 1));
            Merge(&f.full, Stream(slots, c, SinkWork::Touch, m_plan.window, 1));
        }
        m_slots.push_back(f);
    }
}

void Bench::MeasureScale()
{
    std::string error;
    // All 48 cameras are configured once and stay for all rows, so rows differ in the number of
    // streaming slots and not in the simulator's set-up.
    if (!m_sim.Configure(kSlots, 30, &error)) {
        m_errors.push_back(error);
        return;
    }
    for (const FrameSize size : {FrameSize{640, 480}, FrameSize{1920, 1080}}) {
        const Case c = {size, &kRgb24};
        // Measured once per frame size and then stored in each of its rows; it serves just as the
        // base of the "CPU / copy" column.
        const CopyFigures copy =
            MeasureCopy(PackedImageBytes(size, kRgb24), false, 1, m_plan.copyWindow, m_plan.rounds);
        for (int slots : kScaleSlots) {
            // The rows that the scale targets name run longer, as a lost frame is more likely to
            // show up there. In the full plan a size takes 5 x 10 s + 60 s = 110 s of windows, so
            // both sizes take 220 s. The counts here, in the report's text and in TargetsReport
            // have to agree.
            const bool headline = (size.width == 640 && slots == 48) ||
                                  (size.width == 1920 && slots == 16);
            const double window = headline ? m_plan.headline30 : m_plan.slotWindow30;
            Progress("%d slot(s) at 30 fps, %s, %.0f s", slots, SizeText(size).c_str(), window);
            ScaleFigures f;
            f.size = size;
            f.slots = slots;
            f.copy = copy;
            f.at30 = Stream(slots, c, SinkWork::Touch, window, 1);
            m_scale.push_back(f);
        }
    }
}

// Only the section of several streams of one camera, to repeat its figures without a full run.
int Bench::RunStreams()
{
    RunSection("streams of one camera", [this] {
        m_secondStream = MeasureSecondStream(m_module, m_sim, m_steadyCase.size,
                                             *m_steadyCase.format, m_plan.warmup, m_plan.window,
                                             m_plan.slotWindow30, m_plan.rounds, MachineLoad,
                                             &m_errors);
        return SecondStreamReport(m_secondStream) + SecondStreamTargets(m_secondStream);
    });
    return m_secondStream.full[0].ok ? 0 : 1;
}

// Only the section of the camera that goes away and comes back.
int Bench::RunUnplug()
{
    RunSection("camera back", [this] {
        m_cameraBack = MeasureCameraBack(m_module, m_sim, m_steadyCase.size, *m_steadyCase.format,
                                         10, MachineLoad, &m_errors);
        return CameraBackReport(m_cameraBack) + CameraBackTarget(m_cameraBack);
    });
    return m_cameraBack.backMs.count ? 0 : 1;
}

// Only the module's own share of one stream at 30 fps beside the SDK alone.
int Bench::RunOwnShare()
{
    RunSection("own share at 30 fps", [this] {
        m_ownShare = MeasureOwnShare(m_module, m_sim, m_steadyCase.size, *m_steadyCase.format,
                                     m_plan.warmup, m_plan.ownWindow, m_plan.ownRounds,
                                     MachineLoad, &m_errors);
        return OwnShareReport(m_ownShare) + OwnShareTarget(m_ownShare);
    });
    return m_ownShare.rounds.empty() ? 1 : 0;
}

// Only this build's module against another build's: one stream at full speed, each case in
// pairs whose order alternates, on this build's simulated SDK.
int Bench::RunAgainst()
{
    std::vector<AgainstFigures> figures;
    RunSection("this build against another", [this, &figures] {
        // Declared inside the measuring function so that it outlives the graphs made from it: each
        // is built and dropped within one Stream call. The other build's filter is loaded beside
        // this one in the same process, and a failure to load it leaves figures empty, which makes
        // the exit code 1.
        KvModule other;
        std::string error;
        if (!other.Load(kvtest::BinPath(m_options.against.c_str()), &error)) {
            m_errors.push_back("the other build: " + error);
            return std::string();
        }
        if (!m_sim.Configure(4, 0, &error)) {
            m_errors.push_back(error);
            return std::string();
        }
        for (const FrameSize& size : kPresets) {
            for (const PixelFormat* format : {&kRgb24, &kGray8}) {
                AgainstFigures f;
                f.c = {size, format};
                Progress("%s %s against %s", SizeText(size).c_str(), format->name,
                         m_options.against.c_str());
                const auto mine = [&] { return PipelineFps(f.c); };
                const auto theirs = [&] { return PipelineFps(f.c, &other); };
                for (int pair = 0; pair < m_plan.pairs; ++pair) {
                    // Both calls take the other build first and this one second, so the ratio
                    // keeps its direction and just the order of the windows changes. That keeps a
                    // steady drift of the machine from favouring one build. 15 pairs give 8 in one
                    // order and 7 in the other.
                    if (pair % 2)
                        f.ratio.MeasureSwapped(theirs, mine);
                    else
                        f.ratio.Measure(theirs, mine);
                }
                figures.push_back(f);
            }
        }
        std::string r =
            "One stream at full speed, the sink touching every page, through this build's module "
            "and through " + m_options.against + " (another build's, copied beside kvbench.exe, "
            "so both use this build's simulated SDK). Each pair is a window of one module between "
            "two of the other, the ratio this build over the other over their geometric mean; "
            "the order alternates. The graph is built anew for each window.\n\n";
        Table t({"Frame", "Format", "pairs", "this/other median", "lowest", "highest"});
        for (const AgainstFigures& f : figures)
            t.Add({SizeText(f.c.size), f.c.format->name, std::to_string(f.ratio.Count()),
                   Fixed(f.ratio.Median(), 2), Fixed(f.ratio.Lowest(), 2),
                   Fixed(f.ratio.Highest(), 2)});
        return r + t.Render();
    });
    return figures.empty() ? 1 : 0;
}

// Has to run before the report is put together, because the report prints both the errors added
// from the message boxes and the duration set at the end. The catcher belongs to the caller and
// was started before Setup, so boxes shown while the module loads are included.
void Bench::Finish(const kvtest::MessageBoxCatcher& boxes, int64_t started)
{
    for (const kvtest::CaughtBox& box : boxes.Boxes())
        m_errors.push_back("message box: " + box.caption + ": " + box.text);
    m_sim.Clear();
    m_registry.reset();
    m_seconds = QpcToSeconds(QpcNow() - started);
}

// The measure is called right here and not kept, so its captures by reference stay valid. If Setup
// fails it is not called at all; the section is still written, with an empty body and the reason
// among the errors.
void Bench::RunSection(const char* title, const std::function<std::string()>& measure)
{
    const int64_t started = QpcNow();
    kvtest::MessageBoxCatcher boxes;
    std::string body;
    if (Setup()) {
        NoteLoad(title);
        body = measure();
        NoteLoad("end");
    }
    Finish(boxes, started);
    WriteSection(title, body);
}

// Prints the facts of the run, then the body, then the errors, and sends the same bytes to stdout
// and to the --out file.
void Bench::WriteSection(const char* title, const std::string& body)
{
    char date[64] = {};
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
    std::string report = Format("## Section run: %s\n\n- Run: %s\n- Command: `%s`, %s mode, "
                                "%.0f s\n- Load average during the run:",
                                title, date, m_options.command.c_str(),
                                m_options.quick ? "quick" : "full", m_seconds);
    for (const auto& phase : m_loads)
        report += " " + phase.first + ": " + phase.second + ";";
    report += "\n\n" + body;
    for (const std::string& e : m_errors)
        report += "- error: " + e + "\n";
    fwrite(report.data(), 1, report.size(), stdout);
    fflush(stdout);
    if (!m_options.out.empty()) {
        FILE* f = fopen(m_options.out.c_str(), "wb");
        if (f) {
            fwrite(report.data(), 1, report.size(), f);
            fclose(f);
        }
    }
}

// The phases follow each other on one set-up, and each Measure method configures the simulated
// cameras for itself, so a failed phase adds an error and the next still runs. Their order affects
// the figures; NoteLoad before a phase records how busy the machine was when it began.
int Bench::Run()
{
    const int64_t started = QpcNow();
    kvtest::MessageBoxCatcher boxes;
    if (Setup()) {
        m_kernelCallUs = MeasureKernelCallUs();
        NoteLoad("one stream");
        MeasureCases();
        NoteLoad("colour types");
        MeasureColour();
        NoteLoad("30 fps, control");
        MeasureSteady();
        MeasureControl(0);
        MeasureControl(30);
        // Before the many-slot rows: after them it came out higher (not yet explained).
        NoteLoad("own share at 30 fps");
        Progress("the module's own share at 30 fps");
        m_ownShare = MeasureOwnShare(m_module, m_sim, m_steadyCase.size, *m_steadyCase.format,
                                     m_plan.warmup, m_plan.ownWindow, m_plan.ownRounds,
                                     MachineLoad, &m_errors);
        NoteLoad("slots at full speed");
        MeasureSlots();
        NoteLoad("scale at 30 fps");
        MeasureScale();
        Progress("a second stream of one camera");
        // A fixed 3 rounds in both plans, since this is one part of a long run; the section run on
        // its own uses the plan's number.
        m_secondStream = MeasureSecondStream(m_module, m_sim, m_steadyCase.size,
                                             *m_steadyCase.format, m_plan.warmup, m_plan.window,
                                             m_plan.slotWindow30, 3, MachineLoad, &m_errors);
        NoteLoad("camera back");
        m_cameraBack = MeasureCameraBack(m_module, m_sim, m_steadyCase.size, *m_steadyCase.format,
                                         m_options.quick ? 3 : 10, MachineLoad, &m_errors);
        NoteLoad("end");
    }
    Finish(boxes, started);

    // Built after Finish, which supplies the total time and the last errors. The text is complete
    // in memory before any of it is written, so the console and the file get the same report.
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
    // Fails just when there is no one-stream case at all, as after a failed Setup. Errors in
    // single phases and missed targets leave the exit code at 0.
    return m_cases.empty() ? 1 : 0;
}

int Bench::Trace(int frames, int streams, int fps)
{
    kvtest::MessageBoxCatcher boxes;
    std::string error;
    if (!Setup() || !m_sim.Configure(1, fps, &error)) {
        fprintf(stderr, "kvbench: %s\n", error.c_str());
        return 1;
    }
    StreamGraph graph;
    // Streams of one camera (--trace-streams) are traced in the case of their section, every
    // chain on slot usb1.
    const Case c = streams > 0 || fps > 0 ? m_steadyCase : Case{{640, 480}, &kGray8};
    // The last argument chooses the slot: 0 puts all chains on the first one, while -1 keeps the
    // usual assignment. A single chain is built when no number of streams was given.
    if (FAILED(graph.Build(m_module, streams > 0 ? streams : 1, c.size, *c.format,
                           SinkWork::Touch, &error, false, streams > 0 ? 0 : -1))) {
        fprintf(stderr, "kvbench: %s\n", error.c_str());
        return 1;
    }
    graph.Control()->Run();
    const std::vector<uint64_t> base = graph.FrameCounts();
    // Lets 50 frames pass through each stream before the mark, so the costs of starting up stay
    // out of the traced part.
    graph.WaitAllAbove(base, 50, 10000);
    OutputDebugStringA("kvbench: trace begin\n");
    // Counted after the begin mark, and again before the end mark, so the frames reported below
    // all fall between the two marks in the trace.
    const std::vector<uint64_t> from = graph.FrameCounts();
    // With a clock the time allowed is twice what the frames need plus 2 s: 300 frames at 30 fps
    // take 10 s and get 22000 ms. Without one it is a flat 10 s. A wait that runs out does not end
    // the trace; the count printed is then lower. Since the wait is for the slowest stream, others
    // can show more than was asked.
    graph.WaitAllAbove(from, static_cast<uint64_t>(frames), fps > 0 ? 2000 + frames * 2000 / fps : 10000);
    const std::vector<uint64_t> to = graph.FrameCounts();
    OutputDebugStringA("kvbench: trace end\n");
    graph.Control()->Stop();
    for (size_t i = 0; i < to.size(); ++i)
        fprintf(stderr, "kvbench: stream %u: traced %llu frames, %u sample buffers in use\n",
                static_cast<unsigned>(i + 1), static_cast<unsigned long long>(to[i] - from[i]),
                static_cast<unsigned>(graph.Chains()[i].sink->BuffersSeen()));
    m_sim.Clear();
    m_registry.reset();
    return 0;
}

// The spreads are in microseconds and the default scale turns them into milliseconds: a median of
// 2500 with a p99 of 4100 prints as "2.50 / 4.10".
std::string LatencyText(const Spread& s, double scale = 1000.0)
{
    if (s.count == 0)
        return "-";
    return Format("%.2f / %.2f", s.median / scale, s.p99 / scale);
}

// Which allocator the connections of a run got.
std::string AllocatorText(const StreamFigures& f)
{
    if (!f.ok || f.chains == 0)
        return "-";
    if (f.pinAllocators == f.chains)
        return "pin's";
    if (f.pinAllocators == 0)
        return "system";
    return Format("pin's %d of %d", f.pinAllocators, f.chains);
}

std::string Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

std::string CaseText(const CaseFigures& f)
{
    return SizeText(f.c.size) + " " + f.c.format->name;
}

double UsPerFrame(double fps)
{
    return fps > 0 ? 1e6 / fps : 0.0;
}

// Time per frame of the pipeline beyond the camera's own and the sink's.
double ExtraUs(const CaseFigures& f)
{
    return UsPerFrame(f.touch.fpsPerChain) - UsPerFrame(f.sdk.fps) - f.touch.sinkUsPerFrame;
}

// The best pipeline/limit when a frame costs its copy and the allocator's two server calls.
double Bench::Ceiling(double limitFps) const
{
    if (limitFps <= 0)
        return 0.0;
    const double copyUs = 1e6 / limitFps;
    return copyUs / (copyUs + 2.0 * m_kernelCallUs);
}

// Turns the stored figures into the whole document without measuring anything. Figures that were
// never filled show up as "-", as zeros or as missing rows, so it can also be called after a
// failed Setup.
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
    r += "- Load average before the run: " + m_options.load +
         " (the machine is shared; each figure is the best of alternating rounds)\n";
    if (!m_loads.empty()) {
        r += "- Load average during the run:";
        for (size_t i = 0; i < m_loads.size(); ++i)
            r += Format("%s %s: %s", i ? ";" : "", m_loads[i].first.c_str(),
                        m_loads[i].second.c_str());
        r += "\n";
    }
    r += "- Camera: the simulated SDK, sensor 5472x3648 colour, MaxFps 0 (a frame on every call)"
         " unless a rate is named; connection types bottom-up DIB.\n";
    r += Format("- One call into the Wine server (semaphore wait or release): %.1f us. The "
                "system allocator makes two per sample.\n\n",
                m_kernelCallUs);

    r += "## Frame rate, one stream at full speed\n\n";
    r += "fps. limit = memcpy of the frame's bytes from heap memory into a sample buffer of "
         "the system allocator, again and again (Wine's allocator hands a sink that gives each "
         "sample straight back the same buffer every time, so the pipeline does the same). "
         "pipeline = with the pin's own allocator (see the allocator table for the system's). "
         "system ceiling = the pipeline/limit that a pipeline whose only costs beyond the copy "
         "are the system allocator's two server calls per sample would reach. SDK alone = the pin's SDK calls for a frame "
         "in a loop, no graph: the simulated camera makes the frame and copies it into the "
         "buffer, so this is the camera's own cost. pipeline = the module's filter -> Wine's "
         "filter graph -> a sink that reads the frame stamp and one byte of every page of each "
         "sample. sink us = time inside that sink per frame; extra us = pipeline time per "
         "frame minus SDK time and sink time: the pin's loop, the allocator and the delivery. "
         "+read = the sink reads every byte inside Receive (on the pin's thread, as the sample "
         "grabber does), against a limit that copies and then reads.\n\n";
    Table rate({"Frame", "Format", "MB", "limit", "SDK alone", "SDK/limit", "pipeline",
                "pipeline/limit", "system ceiling", "pipeline/SDK", "sink us", "extra us", "limit+read",
                "pipeline+read", "ratio"});
    for (const CaseFigures& f : m_cases) {
        // The mark tells the reader why such a row has a lower ratio: its pipeline does a second
        // pass over the frame that the limit does not.
        const std::string frame = SizeText(f.c.size) + (f.relayout ? " (re-laid)" : "");
        rate.Add({frame, f.c.format->name,
                  Fixed(static_cast<double>(PackedImageBytes(f.c.size, *f.c.format)) / 1e6, 2),
                  Fixed(f.copy.fps), Fixed(f.sdk.fps), Ratio(f.sdk.fps, f.copy.fps),
                  Fixed(f.touch.fpsPerChain), Ratio(f.touch.fpsPerChain, f.copy.fps),
                  Fixed(Ceiling(f.copy.fps), 2), Ratio(f.touch.fpsPerChain, f.sdk.fps),
                  Fixed(f.touch.sinkUsPerFrame, 0), Fixed(ExtraUs(f), 0),
                  Fixed(f.copyRead.fps), Fixed(f.read.fpsPerChain),
                  Ratio(f.read.fpsPerChain, f.copyRead.fps)});
    }
    r += rate.Render() + "\n";

    r += "## One stream against the SDK alone, in pairs\n\n";
    r += "pipeline/SDK of pairs: each pipeline window (the rate table's) between two windows of "
         "the SDK alone, over their geometric mean. The best rounds of the table above come "
         "from different moments; at the large frames the machine's memory bandwidth, shared "
         "with other machines, moves each rate by half within seconds, and a pair cancels that "
         "drift where it is slower than the pair. copy us = the simulated camera's own copy of "
         "the frame into the buffer per frame (its clock, KvSimGetCopyTotals), rest us = the rest "
         "of a frame's time (1 s / rate - copy): the SDK alone's loop, or the pin's loop, the "
         "allocator, the delivery and the sink; sink us = the pipeline's time in the sink; "
         "medians of the pairs' windows.\n\n";
    Table pairs({"Frame", "Format", "pairs", "median", "lowest", "highest", "best rounds' ratio",
                 "copy us: SDK alone", "pipeline", "rest us: SDK alone", "pipeline", "sink us"});
    for (const CaseFigures& f : m_cases) {
        // Small and re-laid cases have no pairs, and a row without any would have no median to
        // show.
        if (f.paired.Count() == 0)
            continue;
        pairs.Add({SizeText(f.c.size), f.c.format->name, std::to_string(f.paired.Count()),
                   Fixed(f.paired.Median(), 2), Fixed(f.paired.Lowest(), 2),
                   Fixed(f.paired.Highest(), 2), Ratio(f.touch.fpsPerChain, f.sdk.fps),
                   Fixed(Summarise(f.sdkCopyUs).median, 0),
                   Fixed(Summarise(f.pipelineCopyUs).median, 0),
                   Fixed(Summarise(f.sdkRestUs).median, 0),
                   Fixed(Summarise(f.pipelineRestUs).median, 0),
                   Fixed(Summarise(f.pipelineSinkUs).median, 0)});
    }
    r += pairs.Render() + "\n";

    r += "## CPU time per frame, one stream at full speed\n\n";
    r += "ms: process CPU time (GetProcessTimes) over a window / its frames; Wine counts it in "
         "scheduler ticks, and the Wine server's own time is not in it. worker = the pin's "
         "streaming thread alone (GetThreadTimes), which also runs the sink.\n\n";
    Table cpu({"Frame", "Format", "limit", "SDK alone", "SDK/limit", "pipeline", "worker",
               "pipeline/limit", "limit+read", "pipeline+read", "ratio"});
    for (const CaseFigures& f : m_cases) {
        cpu.Add({SizeText(f.c.size) + (f.relayout ? " (re-laid)" : ""), f.c.format->name,
                 Fixed(f.copy.cpuMsPerFrame, 3), Fixed(f.sdk.cpuMsPerFrame, 3),
                 Ratio(f.sdk.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                 Fixed(f.touch.cpuMsPerFrame, 3), Fixed(f.touch.threadCpuMsPerFrame, 3),
                 Ratio(f.touch.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                 Fixed(f.copyRead.cpuMsPerFrame, 3), Fixed(f.read.cpuMsPerFrame, 3),
                 Ratio(f.read.cpuMsPerFrame, f.copyRead.cpuMsPerFrame)});
    }
    r += cpu.Render() + "\n";

    r += "## The pin's own allocator beside the system allocator, one stream at full speed\n\n";
    r += "own = the sink takes the allocator the pin proposes first (its own: no kernel call "
         "per sample while buffers are free); system = the sink refuses it and insists on "
         "the system allocator (Wine's CLSID_MemoryAllocator, two server calls per sample). "
         "Both measured in the same alternating rounds as the limit. got = the allocator the "
         "connection ended with.\n\n";
    Table alloc({"Frame", "Format", "limit", "own fps", "own/limit", "system fps",
                 "system/limit", "own/system", "own CPU ms", "system CPU ms", "own CPU/limit",
                 "got (own run)", "got (system run)"});
    for (const CaseFigures& f : m_cases) {
        alloc.Add({SizeText(f.c.size) + (f.relayout ? " (re-laid)" : ""), f.c.format->name,
                   Fixed(f.copy.fps), Fixed(f.touch.fpsPerChain),
                   Ratio(f.touch.fpsPerChain, f.copy.fps), Fixed(f.system.fpsPerChain),
                   Ratio(f.system.fpsPerChain, f.copy.fps),
                   Ratio(f.touch.fpsPerChain, f.system.fpsPerChain),
                   Fixed(f.touch.cpuMsPerFrame, 3), Fixed(f.system.cpuMsPerFrame, 3),
                   Ratio(f.touch.cpuMsPerFrame, f.copy.cpuMsPerFrame), AllocatorText(f.touch),
                   AllocatorText(f.system)});
    }
    r += alloc.Render() + "\n";

    r += "## Latency: camera made the frame -> the sink has the sample\n\n";
    r += "ms, median / 99th percentile; one copy = the limit's time for one frame. At 30 fps "
         "the frame is made on the camera's clock and waits for nobody; at full speed the "
         "simulator makes each frame when the pin asks for it, so the latency holds the copy "
         "itself. SDK alone = made -> in the buffer, through the SDK calls alone, no graph, split "
         "at the return of the frame wait; at 30 fps the copy meets a cold cache (a frame "
         "every 33 ms), so it takes longer than the limit's copy in a loop.\n\n";
    Table latency({"Camera", "Frame", "Format", "frames", "lost", "median / p99", "worst",
                   "one copy", "median - copy"});
    // The 30 fps rows come first and depend on what was measured: the pipeline's row needs a run
    // that was ok, those of the SDK alone at least one sample. The SDK rows have "-" under lost.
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
    // This part ends when the frame is handed out, before the copy into the buffer starts, so the
    // two columns that compare with a copy are left blank.
    if (m_steadySdk.handoutUs.count)
        latency.Add({"30 fps, SDK alone: made -> handed out", SizeText(m_steadyCase.size),
                     m_steadyCase.format->name, std::to_string(m_steadySdk.handoutUs.count), "-",
                     LatencyText(m_steadySdk.handoutUs),
                     Fixed(m_steadySdk.handoutUs.worst / 1000.0, 2), "-", "-"});
    if (m_steadySdk.copyUs.count)
        latency.Add({"30 fps, SDK alone: handed out -> copied", SizeText(m_steadyCase.size),
                     m_steadyCase.format->name, std::to_string(m_steadySdk.copyUs.count), "-",
                     LatencyText(m_steadySdk.copyUs), Fixed(m_steadySdk.copyUs.worst / 1000.0, 2),
                     Fixed(m_steadyCopyMs, 2),
                     Fixed(m_steadySdk.copyUs.median / 1000.0 - m_steadyCopyMs, 2)});
    for (const CaseFigures& f : m_cases) {
        if (!f.touch.ok)
            continue;
        const double copyMs = f.copy.fps > 0 ? 1000.0 / f.copy.fps : 0.0;
        latency.Add({"full speed", SizeText(f.c.size), f.c.format->name,
                     std::to_string(f.touch.frames), std::to_string(f.touch.lost),
                     LatencyText(f.touch.latencyUs), Fixed(f.touch.latencyUs.worst / 1000.0, 2),
                     Fixed(copyMs, 2), Fixed(f.touch.latencyUs.median / 1000.0 - copyMs, 2)});
    }
    r += latency.Render() + "\n";

    r += "## Colour types converted by the module: RGB32 and NV12 at full speed\n\n";
    r += "The camera delivers RGB24; the module converts each frame into the sample in one "
         "pass (RGB32: X8R8G8B8, NV12: BT.601, SSE2). fps and ms: as above. limit = memcpy of "
         "the type's own frame bytes. vs RGB24 = pipeline fps / the RGB24 pipeline's of the "
         "same size, measured in the same run.\n\n";
    Table colour({"Frame", "Format", "MB", "limit", "pipeline", "pipeline/limit", "vs RGB24",
                  "CPU ms", "limit CPU ms", "CPU/limit", "undecoded"});
    for (const ColourFigures& f : m_colour) {
        // Finds the RGB24 row of the same size by its width, which is enough because the two sizes
        // measured differ in width. For the RGB24 row itself this finds the row itself, so its
        // ratio is 1.00.
        const ColourFigures* rgb = nullptr;
        for (const ColourFigures& g : m_colour)
            if (g.c.format == &kRgb24 && g.c.size.width == f.c.size.width)
                rgb = &g;
        const double mb = static_cast<double>(DibImageBytes(f.c.size, *f.c.format)) / 1e6;
        colour.Add({SizeText(f.c.size), f.c.format->name, Fixed(mb, 2), Fixed(f.copy.fps, 1),
                    Fixed(f.touch.fpsPerChain, 1), Ratio(f.touch.fpsPerChain, f.copy.fps),
                    rgb ? Ratio(f.touch.fpsPerChain, rgb->touch.fpsPerChain) : "-",
                    Fixed(f.touch.cpuMsPerFrame, 3), Fixed(f.copy.cpuMsPerFrame, 3),
                    Ratio(f.touch.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                    std::to_string(f.touch.undecoded)});
    }
    r += colour.Render() + "\n";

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

    r += "## Several slots at full speed: usb1..usbN, one graph, 1920x1080 RGB24\n\n";
    r += "limit = N threads each copying a frame at once, fps per thread; pipeline = fps per "
         "stream; CPU = process time / all frames; latency ms median / p99. Where the limit "
         "per thread falls as N grows, the machine (memory bandwidth, free cores) is the "
         "limit, not the module.\n\n";
    Table slots({"Slots", "limit fps", "pipeline fps", "ratio", "limit CPU ms",
                 "pipeline CPU ms", "CPU ratio", "latency", "allocator"});
    for (const SlotFigures& f : m_slots) {
        // The copy rate is the total over all threads and the pipeline's is per stream, so the
        // total is split first: 4 threads with 1200 copies per second together make a limit of 300
        // for each stream.
        const double limitPerStream = f.copy.fps / f.slots;
        slots.Add({std::to_string(f.slots), Fixed(limitPerStream), Fixed(f.full.fpsPerChain),
                   Ratio(f.full.fpsPerChain, limitPerStream), Fixed(f.copy.cpuMsPerFrame, 3),
                   Fixed(f.full.cpuMsPerFrame, 3),
                   Ratio(f.full.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                   LatencyText(f.full.latencyUs), AllocatorText(f.full)});
    }
    r += slots.Render() + "\n";

    r += Format("## Scale: N slots streaming at 30 fps at once, RGB24\n\n"
                "One graph, camera usbK -> its own sink for each slot, the simulator's cameras "
                "on their own 30 fps clocks. Each row streams %.0f s (the headline rows, 48 "
                "slots at 640x480 and 16 at 1920x1080, %.0f s). lost = camera frames missing "
                "between two a sink received; CPU = process CPU time / all frames, and against "
                "one slot's; latency ms median / p99 (made -> in the sink); memory = the "
                "process's working set and committed (private) bytes at the end of the row.\n\n",
                m_plan.slotWindow30, m_plan.headline30);
    Table scale({"Frame", "Slots", "seconds", "frames", "fps per slot", "lost", "CPU ms/frame",
                 "CPU / 1 slot", "CPU / copy", "latency", "working set MB", "committed MB",
                 "allocator"});
    for (const ScaleFigures& f : m_scale) {
        // The row with a single slot is the base for the CPU comparison within the same frame
        // size. If it is absent the column prints "-", and if it failed its CPU time of 0 makes
        // Ratio do the same.
        const ScaleFigures* one = nullptr;
        for (const ScaleFigures& o : m_scale)
            if (o.size.width == f.size.width && o.slots == 1)
                one = &o;
        // The duration and the lost count print "-" for a row that failed, so its zero cannot be
        // read as a run that lost nothing.
        scale.Add({SizeText(f.size), std::to_string(f.slots),
                   f.at30.ok ? Fixed(f.at30.seconds, 0) : "-", std::to_string(f.at30.frames),
                   Fixed(f.at30.fpsPerChain), f.at30.ok ? std::to_string(f.at30.lost) : "-",
                   Fixed(f.at30.cpuMsPerFrame, 3),
                   one ? Ratio(f.at30.cpuMsPerFrame, one->at30.cpuMsPerFrame) : "-",
                   Ratio(f.at30.cpuMsPerFrame, f.copy.cpuMsPerFrame),
                   LatencyText(f.at30.latencyUs), Fixed(f.at30.workingSetMb, 0),
                   Fixed(f.at30.privateMb, 0), AllocatorText(f.at30)});
    }
    r += scale.Render() + "\n";

    r += SecondStreamReport(m_secondStream);
    r += CameraBackReport(m_cameraBack);
    r += OwnShareReport(m_ownShare);
    r += TargetsReport();
    if (!m_errors.empty()) {
        r += "## Errors\n\n";
        for (const std::string& e : m_errors)
            r += "- " + e + "\n";
        r += "\n";
    }
    return r;
}

// One stream's pipeline keeps to the camera's own rate at the large sizes.
std::string Bench::OneStreamAgainstSdkTarget() const
{
    std::string figures;
    bool met = true;
    for (const CaseFigures& f : m_cases) {
        if (f.paired.Count() == 0)
            continue;
        const double ratio = f.paired.Median();
        met = met && ratio >= 0.85;
        figures += Format("%s%dx%d %s %.2f (pairs %.2f-%.2f)", figures.empty() ? "" : "; ",
                          f.c.size.width, f.c.size.height, f.c.format->name, ratio,
                          f.paired.Lowest(), f.paired.Highest());
        if (ratio < 0.85)
            figures += Format(
                ": per frame the camera's copy %.0f us in the pipeline against %.0f alone, the "
                "rest %.0f us against %.0f, of it %.0f in the sink",
                Summarise(f.pipelineCopyUs).median, Summarise(f.sdkCopyUs).median,
                Summarise(f.pipelineRestUs).median, Summarise(f.sdkRestUs).median,
                Summarise(f.pipelineSinkUs).median);
    }
    // met starts as true, so without a single paired case the line is left out and not printed as
    // met.
    if (figures.empty())
        return std::string();
    return "- One stream's pipeline >= 0.85 x the SDK alone at 1920x1080 and above, median of "
           "pairs: " + Verdict(met) + " (" + figures + ").\n";
}

// Compares the stored figures with fixed thresholds, one list item per target, and gives the
// numbers behind each verdict. The thresholds also stand in the text of the lines, so both have to
// change together.
std::string Bench::TargetsReport() const
{
    std::string r = "## Targets\n\n";
    r += "Cases with re-laid rows are left out of the first two: their rows need a second copy "
         "by their layout; they have a target of their own.\n\n";

    // The colour types against the RGB24 pipeline at 1920x1080.
    for (const ColourFigures& f : m_colour) {
        if (f.c.size.width != 1920 || f.c.format == &kRgb24)
            continue;
        // Each type has its own threshold: 0.7 for NV12 and 0.6 for the other one, RGB32. If RGB24
        // runs at 400 fps, NV12 at 300 gives 0.75 and meets its target, and RGB32 at 220 gives
        // 0.55 and misses.
        const double want = f.c.format == &kNv12 ? 0.7 : 0.6;
        for (const ColourFigures& g : m_colour) {
            if (g.c.format != &kRgb24 || g.c.size.width != 1920 || g.touch.fpsPerChain <= 0)
                continue;
            const double ratio = f.touch.fpsPerChain / g.touch.fpsPerChain;
            r += Format("- %s at 1920x1080 >= %.1f x the RGB24 pipeline's frame rate: %s (%.2f).\n",
                        f.c.format->name, want, Verdict(ratio >= want).c_str(), ratio);
        }
    }

    // Frame rate at 1920x1080 and above.
    std::string misses;
    bool rateMet = true;
    for (const CaseFigures& f : m_cases) {
        if (f.relayout || f.c.size.width < 1920 || f.copy.fps <= 0 || !f.touch.ok)
            continue;
        // A case that reaches 0.9 adds nothing to the line. For one that does not, the shortfall
        // is relative to the target: 0.81 is short by (0.9 - 0.81) / 0.9, or 10%. The rest of the
        // text splits the loss between the camera, the sink and the pin.
        const double ratio = f.touch.fpsPerChain / f.copy.fps;
        if (ratio >= 0.9)
            continue;
        rateMet = false;
        misses += Format("; %s %.2f (short of 0.9 by %.0f%%; SDK alone %.2f of the limit, "
                         "pipeline %.2f of the SDK alone: %.0f us per frame in the sink, %.0f "
                         "in the loop, allocator and delivery; the system allocator would "
                         "add two server calls of %.0f us together, ceiling %.2f)",
                         CaseText(f).c_str(), ratio, (0.9 - ratio) / 0.9 * 100.0,
                         f.sdk.fps / f.copy.fps, f.touch.fpsPerChain / f.sdk.fps,
                         f.touch.sinkUsPerFrame, ExtraUs(f), 2.0 * m_kernelCallUs,
                         Ceiling(f.copy.fps));
    }
    r += "- Frame rate >= 0.9 x limit at 1920x1080 and above, RGB24 and Gray8: " +
         Verdict(rateMet) + misses + ".\n";

    // CPU per frame against the copy.
    misses.clear();
    // Two verdicts from one loop: a miss at any size clears the first, and the second is cleared
    // by widths of 1920 and more. Exactly 1.2 still passes.
    bool cpuMet = true, cpuLargeMet = true;
    for (const CaseFigures& f : m_cases) {
        if (f.relayout || f.copy.cpuMsPerFrame <= 0 || !f.touch.ok)
            continue;
        const double ratio = f.touch.cpuMsPerFrame / f.copy.cpuMsPerFrame;
        if (ratio <= 1.2)
            continue;
        cpuMet = false;
        if (f.c.size.width >= 1920)
            cpuLargeMet = false;
        misses += Format("; %s %.2f (%.3f ms beyond the copy; SDK alone %.2f)",
                         CaseText(f).c_str(), ratio,
                         f.touch.cpuMsPerFrame - f.copy.cpuMsPerFrame,
                         f.sdk.cpuMsPerFrame / f.copy.cpuMsPerFrame);
    }
    r += "- CPU per frame <= 1.2 x the copy, all sizes: " + Verdict(cpuMet) +
         "; at 1920x1080 and above: " + Verdict(cpuLargeMet) + misses + ".\n";

    if (m_steady.ok) {
        // The allowance is one copy plus 1 ms: if a copy takes 2.00 ms, a median of 2.40 ms is
        // under the limit of 3.00 ms.
        const double limitMs = 1.0 + m_steadyCopyMs;
        r += Format("- Median latency < 1 ms + one copy at 30 fps: %.2f ms against %.2f ms: "
                    "%s.\n",
                    m_steady.latencyUs.median / 1000.0, limitMs,
                    Verdict(m_steady.latencyUs.median / 1000.0 < limitMs).c_str());
        // Three conditions count here: no gap in the frame numbers, no sample whose stamp could
        // not be read, and at least one frame, so that an empty run cannot pass as one without
        // losses.
        r += Format("- No frame lost at 30 fps over %.0f s: %llu frames, %llu lost, %llu "
                    "unreadable: %s.\n",
                    m_steady.seconds, static_cast<unsigned long long>(m_steady.frames),
                    static_cast<unsigned long long>(m_steady.lost),
                    static_cast<unsigned long long>(m_steady.undecoded),
                    Verdict(m_steady.lost == 0 && m_steady.undecoded == 0 &&
                            m_steady.frames > 0).c_str());
    }
    // Re-laid rows: the SDK converts once into the pin's room, the rows go in one pass.
    for (const CaseFigures& f : m_cases) {
        if (!f.relayout || !f.touch.ok || f.copy.fps <= 0)
            continue;
        const double ratio = f.touch.fpsPerChain / f.copy.fps;
        r += Format("- Re-laid rows >= 0.45 x limit, %s: %.3f (CPU %.2f x the copy): %s.\n",
                    CaseText(f).c_str(), ratio, f.touch.cpuMsPerFrame / f.copy.cpuMsPerFrame,
                    Verdict(ratio >= 0.45).c_str());
    }

    // Scale: slots at 30 fps with no frame lost and per-frame CPU within 1.5 x one slot's.
    for (const int width : {640, 1920}) {
        const ScaleFigures* one = nullptr;
        for (const ScaleFigures& o : m_scale)
            if (o.size.width == width && o.slots == 1 && o.at30.ok)
                one = &o;
        int most = 0;
        std::string detail;
        for (const ScaleFigures& f : m_scale) {
            if (f.size.width != width || !f.at30.ok || !one)
                continue;
            const double cpu = f.at30.cpuMsPerFrame / one->at30.cpuMsPerFrame;
            const bool good = f.at30.lost == 0 && f.at30.undecoded == 0 && cpu <= 1.5;
            if (good && f.slots > most)
                most = f.slots;
            detail += Format("%s%d: %llu lost, CPU %.2f x", detail.empty() ? "" : "; ", f.slots,
                             static_cast<unsigned long long>(f.at30.lost), cpu);
        }
        // The same counts as the headline rows of MeasureScale, which run long enough to back this
        // claim.
        const int wanted = width == 640 ? 48 : 16;
        r += Format("- %d slots at 30 fps at %s with 0 lost and per-frame CPU within 1.5 x one "
                    "slot's: most slots that meet it %d (%s): %s.\n",
                    wanted, width == 640 ? "640x480" : "1920x1080", most, detail.c_str(),
                    Verdict(most >= wanted).c_str());
    }

    std::string worst;
    double excess = 0.0;
    bool fullMet = true;
    for (const CaseFigures& f : m_cases) {
        if (!f.touch.ok || f.copy.fps <= 0 || f.relayout)
            continue;
        const double e = f.touch.latencyUs.median / 1000.0 - 1000.0 / f.copy.fps;
        // The first case is taken whatever its value, since the excess can be negative when a best
        // copy round was slow; comparing with the initial 0 alone would then leave no case to
        // name. A median of 2.60 ms over a copy of 2.00 ms is an excess of 0.60 ms and passes.
        if (worst.empty() || e > excess) {
            excess = e;
            worst = CaseText(f);
        }
        fullMet = fullMet && e < 1.0;
    }
    if (!worst.empty())
        r += Format("- Median latency < 1 ms + one copy at full speed: largest excess over "
                    "the copy %.2f ms (%s): %s.\n",
                    excess, worst.c_str(), Verdict(fullMet).c_str());
    // These lines come from functions shared with the section runs, apart from the first, so a
    // target reads the same in a full report and in its own section.
    r += OneStreamAgainstSdkTarget();
    r += SecondStreamTargets(m_secondStream);
    r += OwnShareTarget(m_ownShare);
    r += CameraBackTarget(m_cameraBack);
    return r + "\n";
}

// Reads the arguments from left to right and stops at the first bad one, after naming it. It
// checks each option alone; that --section against and --against come together is checked in main.
bool ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves the loop's index past it, which is why i
        // is captured by reference. It does not look at the text, so a value may begin with
        // dashes, as one for --command may. At the end of the list it changes nothing and returns
        // false.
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
        else if (a == "--trace-frames") {
            std::string n;
            ok = value(&n);
            // atoi gives 0 for text that is not a number, and 0 frames means no trace, so such a
            // value leads to a normal run.
            o->traceFrames = atoi(n.c_str());
        } else if (a == "--trace-streams") {
            std::string n;
            ok = value(&n);
            o->traceStreams = atoi(n.c_str());
            // Demanding at least 1 also rejects text that is not a number. For the frame rate
            // below, 0 is a valid value and is accepted.
            ok = ok && o->traceStreams >= 1;
        } else if (a == "--trace-fps") {
            std::string n;
            ok = value(&n);
            o->traceFps = atoi(n.c_str());
            ok = ok && o->traceFps >= 0;
        } else if (a == "--section") {
            // The value is stored first and then compared with the known names, so main can rely
            // on a non-empty section being one of these four.
            ok = value(&o->section) && (o->section == "streams" || o->section == "unplug" ||
                                        o->section == "own30" || o->section == "against");
        } else if (a == "--against") {
            // An empty name is refused because main takes an empty against as the option not being
            // given.
            ok = value(&o->against) && !o->against.empty();
        }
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

// Exit codes: 2 for bad arguments, 1 when COM, the set-up or the chosen measurement failed, and 0
// otherwise.
int main(int argc, char** argv)
{
    // In text mode the Windows runtime writes each line feed as carriage return and line feed.
    // Binary mode keeps the bytes on stdout equal to those in the --out file, which is opened with
    // "wb".
    _setmode(_fileno(stdout), _O_BINARY);
    Options options;
    // The second test is true when exactly one of the two options was given, since both sides are
    // bools: the section without a file, or a file without the section.
    if (!ParseOptions(argc, argv, &options) ||
        (options.section == "against") != !options.against.empty()) {
        if (options.section == "against" || !options.against.empty())
            fprintf(stderr, "kvbench: --section against needs --against, and the other way\n");
        return 2;
    }
    // Declared before the Bench so that it is destroyed after it: the module and anything else the
    // Bench still holds are released while COM is initialised on this thread.
    kvtest::ComScope com(COINIT_MULTITHREADED);
    if (FAILED(com.Result())) {
        fprintf(stderr, "kvbench: CoInitializeEx failed\n");
        return 1;
    }
    Bench bench(options);
    // A trace takes precedence over a section, and with neither the full benchmark runs.
    if (options.traceFrames > 0)
        return bench.Trace(options.traceFrames, options.traceStreams, options.traceFps);
    if (options.section == "streams")
        return bench.RunStreams();
    if (options.section == "unplug")
        return bench.RunUnplug();
    if (options.section == "own30")
        return bench.RunOwnShare();
    if (options.section == "against")
        return bench.RunAgainst();
    return bench.Run();
}
