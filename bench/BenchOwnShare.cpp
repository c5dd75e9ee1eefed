#include "bench/BenchOwnShare.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace kvbench {

namespace {

struct Pair {
    HANDLE ping;
    HANDLE pong;
    int rounds;
};

DWORD WINAPI Ponger(void* context)
{
    Pair* p = static_cast<Pair*>(context);
    for (int i = 0; i < p->rounds; ++i) {
        WaitForSingleObject(p->ping, INFINITE);
        SetEvent(p->pong);
    }
    return 0;
}

struct SdkAloneRun {
    SimCameras* sim;
    const FrameSize* size;
    const PixelFormat* format;
    double window;
    CopyFigures figures;
    std::string error;
};

DWORD WINAPI SdkAloneThread(void* context)
{
    SdkAloneRun* run = static_cast<SdkAloneRun*>(context);
    run->figures = MeasureSdkAlone(*run->sim, *run->size, *run->format, run->window, 1,
                                   &run->error, 1);
    return 0;
}

// Median, lowest and highest of a set of figures.
struct Range {
    double median = 0.0;
    double low = 0.0;
    double high = 0.0;
};

Range RangeOf(std::vector<double> v)
{
    Range r;
    if (v.empty())
        return r;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    r.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    r.low = v.front();
    r.high = v.back();
    return r;
}

std::string Ms(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", v);
    return text;
}

}  // namespace

PlatformCosts MeasurePlatformCosts()
{
    PlatformCosts c;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event) {
        for (int round = 0; round < 5; ++round) {
            const int pairs = 2000;
            const int64_t t0 = QpcNow();
            for (int i = 0; i < pairs; ++i) {
                SetEvent(event);
                WaitForSingleObject(event, INFINITE);
            }
            const double us = QpcToMicroseconds(QpcNow() - t0) / (2.0 * pairs);
            if (c.serverCallUs == 0.0 || us < c.serverCallUs)
                c.serverCallUs = us;
        }
        CloseHandle(event);
    }
    Pair p = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
              CreateEventW(nullptr, FALSE, FALSE, nullptr), 2000};
    if (p.ping && p.pong) {
        HANDLE thread = CreateThread(nullptr, 0, Ponger, &p, 0, nullptr);
        if (thread) {
            const int64_t t0 = QpcNow();
            for (int i = 0; i < p.rounds; ++i) {
                SetEvent(p.ping);
                WaitForSingleObject(p.pong, INFINITE);
            }
            c.wakeUs = QpcToMicroseconds(QpcNow() - t0) / (2.0 * p.rounds);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    if (p.ping)
        CloseHandle(p.ping);
    if (p.pong)
        CloseHandle(p.pong);
    // The frame wait's way of sleeping, with nothing to wake it before its time.
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE never = CONDITION_VARIABLE_INIT;
    const int waits = 30;
    AcquireSRWLockExclusive(&lock);
    const double cpu0 = ThreadCpuSeconds(GetCurrentThread());
    for (int i = 0; i < waits; ++i)
        SleepConditionVariableSRW(&never, &lock, 33, 0);
    c.waitCpuUs = (ThreadCpuSeconds(GetCurrentThread()) - cpu0) * 1e6 / waits;
    ReleaseSRWLockExclusive(&lock);
    return c;
}

OwnShareFigures MeasureOwnShare(const KvModule& module, SimCameras& sim, const FrameSize& size,
                                const PixelFormat& format, double warmup, double window,
                                int rounds, std::string (*load)(),
                                std::vector<std::string>* errors)
{
    OwnShareFigures f;
    f.size = size;
    f.format = &format;
    f.preciseClock = LinuxCpuClock();
    f.load[0] = load();
    f.copyMs = MeasureCopy(PackedImageBytes(size, format), false, 1, 0.3, 3).cpuMsPerFrame;
    f.platform = MeasurePlatformCosts();
    std::string error;
    // The pipeline streams camera 0 (slot usb1) while the SDK alone takes camera 1 on another
    // thread, in the same window: what the machine's load and the cache's state do to a frame
    // falls on both at once.
    if (!sim.Configure(2, 30, &error)) {
        errors->push_back("own share: " + error);
        return f;
    }
    for (int round = 0; round < rounds; ++round) {
        OwnShareRound r;
        StreamGraph graph;
        if (FAILED(graph.Build(module, 1, size, format, SinkWork::Touch, &error))) {
            errors->push_back("own share, pipeline: " + error);
            continue;
        }
        SdkAloneRun sdk = {&sim, &size, &format, warmup + window, {}, {}};
        HANDLE thread = CreateThread(nullptr, 0, SdkAloneThread, &sdk, 0, nullptr);
        r.pipe = MeasureStream(graph, warmup, window, 1, &error);
        if (!r.pipe.ok)
            errors->push_back("own share, pipeline: " + error);
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        r.sdk = sdk.figures;
        if (r.sdk.fps == 0)
            errors->push_back("own share, SDK alone: " + sdk.error);
        if (r.sdk.fps > 0 && r.pipe.ok)
            f.rounds.push_back(r);
    }
    f.load[1] = load();
    return f;
}

std::string OwnShareReport(const OwnShareFigures& f)
{
    if (!f.format)
        return std::string();
    char text[1024];
    snprintf(text, sizeof text,
             "## The module's own share at 30 fps: one stream beside the SDK alone, %dx%d %s\n\n",
             f.size.width, f.size.height, f.format->name);
    std::string r = text;
    snprintf(text, sizeof text,
             "Each round: one stream of camera 1 (slot usb1) through the graph into the sink "
             "and, on a thread of its own in the same window, the SDK alone on camera 2 (the "
             "pin's SDK calls for a frame in a loop, no graph), both on the cameras' own 30 fps "
             "clocks, so load and cache fall on both at once. CPU per frame in ms, %s; "
             "thread = the SDK alone's thread, or the pin's streaming thread (the frame wait, "
             "the SDK's copy, the module's work and the sink's Receive run there); all threads "
             "= the process's CPU but the SDK alone's thread (Wine's graph, the bench's own "
             "threads). Own share = pipeline thread minus SDK alone thread; "
             "one copy = the limit's CPU, %.3f ms. Load average before %s, after %s.\n\n",
             f.preciseClock ? "each thread's own count to the nanosecond (Linux's scheduler)"
                            : "Wine's thread and process times (10 ms ticks)",
             f.copyMs, f.load[0].c_str(), f.load[1].c_str());
    r += text;
    r += "| Round | frames | SDK alone: thread | made -> handed out, median / p99 us | "
         "pipeline: thread | all threads | sink us | latency ms median / p99 | own share: "
         "thread | copies | all threads |\n";
    r += "|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<double> own, ownProcess, sdkThread, pipeThread, handout;
    for (size_t i = 0; i < f.rounds.size(); ++i) {
        const OwnShareRound& x = f.rounds[i];
        const double o = x.pipe.threadCpuMsPerFrame - x.sdk.threadCpuMs;
        // The SDK alone's thread ran in the pipeline's process during its window.
        const double all = x.pipe.preciseCpuMsPerFrame - x.sdk.threadCpuMs;
        const double op = all - x.sdk.threadCpuMs;
        own.push_back(o);
        ownProcess.push_back(op);
        sdkThread.push_back(x.sdk.threadCpuMs);
        pipeThread.push_back(x.pipe.threadCpuMsPerFrame);
        handout.push_back(x.sdk.handoutUs.median);
        snprintf(text, sizeof text,
                 "| %u | %llu | %.3f | %.0f / %.0f | %.3f | %.3f | %.0f | %.2f / %.2f | "
                 "%.3f | %.2f | %.3f |\n",
                 static_cast<unsigned>(i + 1), static_cast<unsigned long long>(x.pipe.frames),
                 x.sdk.threadCpuMs, x.sdk.handoutUs.median, x.sdk.handoutUs.p99,
                 x.pipe.threadCpuMsPerFrame, all,
                 x.pipe.sinkUsPerFrame, x.pipe.latencyUs.median / 1000.0,
                 x.pipe.latencyUs.p99 / 1000.0, o, f.copyMs > 0 ? o / f.copyMs : 0.0, op);
        r += text;
    }
    const Range o = RangeOf(own), op = RangeOf(ownProcess), st = RangeOf(sdkThread),
                pt = RangeOf(pipeThread), h = RangeOf(handout);
    snprintf(text, sizeof text,
             "\nOver %u rounds, median (lowest .. highest): SDK alone thread %s (%s .. %s) ms, "
             "made -> handed out %.0f us; pipeline thread %s (%s .. %s) ms; own share %s ms "
             "(%s .. %s) = %.2f copies (target <= 0.3: %s); of all threads %s ms "
             "(%s .. %s).\n\n",
             static_cast<unsigned>(f.rounds.size()), Ms(st.median).c_str(), Ms(st.low).c_str(),
             Ms(st.high).c_str(), h.median, Ms(pt.median).c_str(), Ms(pt.low).c_str(),
             Ms(pt.high).c_str(), Ms(o.median).c_str(), Ms(o.low).c_str(), Ms(o.high).c_str(),
             f.copyMs > 0 ? o.median / f.copyMs : 0.0,
             f.copyMs > 0 && !own.empty() ? (o.median <= 0.3 * f.copyMs ? "met" : "MISSED")
                                          : "-",
             Ms(op.median).c_str(), Ms(op.low).c_str(), Ms(op.high).c_str());
    r += text;
    snprintf(text, sizeof text,
             "The platform's costs, measured in this run: one call into the Wine server "
             "(SetEvent, or a wait on a signalled event) %.1f us; one thread woken by another's "
             "SetEvent (half a ping-pong of two threads) %.1f us; a thread's 33 ms timed wait "
             "(its sleep and wake, as the frame wait sleeps once per frame) %.1f us of CPU.\n\n",
             f.platform.serverCallUs, f.platform.wakeUs, f.platform.waitCpuUs);
    r += text;
    return r;
}

}  // namespace kvbench
