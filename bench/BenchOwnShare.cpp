/*
 * Measures the CPU per frame that a one-stream pipeline spends beyond a bare loop of SDK calls,
 * and writes the result as Markdown. MeasureOwnShare first takes the load average, the cost of one
 * frame copy and the platform's costs, then runs rounds of three short windows and keeps the
 * rounds in which all three gave figures. Everything travels in one OwnShareFigures, which the
 * pooling and text functions only read. A null format there means that nothing was measured, and
 * both text functions then return an empty string. Failures of the windows go into the caller's
 * list of errors.
 */
#include "bench/BenchOwnShare.h"

#include <math.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace kvbench {

namespace {

// Shared by the two threads of the ping-pong. It lives on the stack of MeasurePlatformCosts, which
// therefore waits for the thread to end before it returns.
struct Pair {
    HANDLE ping;
    HANDLE pong;
    int rounds;
};

// Answers each ping with one pong and ends by itself after p->rounds turns; the other side must
// make just as many, or one of them waits forever.
DWORD WINAPI Ponger(void* context)
{
    Pair* p = static_cast<Pair*>(context);
    for (int i = 0; i < p->rounds; ++i) {
        WaitForSingleObject(p->ping, INFINITE);
        SetEvent(p->pong);
    }
    return 0;
}

// Median, lowest and highest of a set of figures; their mean and its standard error (the
// rounds' scatter over the root of their number).
struct Range {
    double median = 0.0;
    double low = 0.0;
    double high = 0.0;
    double mean = 0.0;
    double error = 0.0;
};

// Takes its own copy, as it sorts. An empty set gives zeros. For {1, 2, 3, 6} the mean is 3, the
// squares add up to 4 + 1 + 0 + 9 = 14, the error is sqrt(14 / 3 / 4) = 1.08 and the median 2.5.
Range RangeOf(std::vector<double> v)
{
    Range r;
    if (v.empty())
        return r;
    for (double x : v)
        r.mean += x;
    r.mean /= static_cast<double>(v.size());
    // A single figure has no scatter, and n - 1 would be a division by zero: the error stays 0.
    if (v.size() > 1) {
        double square = 0.0;
        for (double x : v)
            square += (x - r.mean) * (x - r.mean);
        r.error = sqrt(square / static_cast<double>(v.size() - 1) / static_cast<double>(v.size()));
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    r.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    r.low = v.front();
    r.high = v.back();
    return r;
}

// Returns a string of its own, so that several results can stand in one snprintf call; each lives
// until that call is over.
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
    // An auto-reset event: each wait takes back the signal set just before it, so the loop never
    // blocks and times the bare calls.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event) {
        for (int round = 0; round < 5; ++round) {
            const int pairs = 2000;
            const int64_t t0 = QpcNow();
            for (int i = 0; i < pairs; ++i) {
                SetEvent(event);
                WaitForSingleObject(event, INFINITE);
            }
            // Two calls per turn: 40 ms for 2000 turns are 10 us per call.
            const double us = QpcToMicroseconds(QpcNow() - t0) / (2.0 * pairs);
            // The lowest of the rounds is kept, because a disturbance can only add time; 0.0
            // stands for no round yet.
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
            // A turn holds two wakes, there and back: 120 ms for 2000 turns are 30 us per wake.
            c.wakeUs = QpcToMicroseconds(QpcNow() - t0) / (2.0 * p.rounds);
            // The thread uses p and both events, so it has to end before they are closed.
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
    // The sleep needs the lock held on entry and returns with it held, so one acquire and one
    // release enclose all the waits. Only this thread knows the lock; it is there because the call
    // demands one.
    AcquireSRWLockExclusive(&lock);
    const double cpu0 = ThreadCpuSeconds(GetCurrentThread());
    for (int i = 0; i < waits; ++i)
        SleepConditionVariableSRW(&never, &lock, 33, 0);
    // CPU time, not elapsed time: about 1 s passes here (30 waits of 33 ms), of which only the
    // going to sleep and waking up count.
    c.waitCpuUs = (ThreadCpuSeconds(GetCurrentThread()) - cpu0) * 1e6 / waits;
    ReleaseSRWLockExclusive(&lock);
    return c;
}

// `sim` must be bound already, as Configure calls through its function table. After an early
// return the figures taken so far are filled in and `rounds` is empty.
OwnShareFigures MeasureOwnShare(const KvModule& module, SimCameras& sim, const FrameSize& size,
                                const PixelFormat& format, double warmup, double window,
                                int rounds, std::string (*load)(),
                                std::vector<std::string>* errors)
{
    OwnShareFigures f;
    f.size = size;
    // Only the address is kept, so `format` must outlive the returned figures, as the namespace's
    // constants do.
    f.format = &format;
    f.preciseClock = LinuxCpuClock();
    // Read before the measurement puts any load on the machine itself.
    f.load[0] = load();
    // One thread, no reading of the copied bytes, the best of three windows of 0.3 s. This is the
    // unit in which the report gives the own share as "copies".
    f.copyMs = MeasureCopy(PackedImageBytes(size, format), false, 1, 0.3, 3).cpuMsPerFrame;
    f.platform = MeasurePlatformCosts();
    std::string error;
    // One graph of camera 0 (slot usb1) and the SDK alone on cameras 1 and 2 take short
    // windows in turn, one at a time as a single stream runs, in an order that turns over every
    // round: a change of the machine's load falls on all three alike, and the two SDK alone
    // loops show how far two equal loops differ.
    if (!sim.Configure(3, 30, &error)) {
        errors->push_back("own share: " + error);
        return f;
    }
    StreamGraph graph;
    // Built once and kept connected for all rounds; MeasureStream starts and stops it, so it does
    // not stream while the SDK loops have their turn.
    if (FAILED(graph.Build(module, 1, size, format, SinkWork::Touch, &error))) {
        errors->push_back("own share, pipeline: " + error);
        return f;
    }
    for (int round = 0; round < rounds; ++round) {
        OwnShareRound r;
        for (int slice = 0; slice < 3; ++slice) {
            // Even rounds run 0, 1, 2 (SDK, pipeline, twin) and odd ones 2, 1, 0. The pipeline
            // stays in the middle, and the two SDK loops change places around it.
            const int part = round % 2 == 0 ? slice : 2 - slice;
            if (part == 1) {
                // MeasureStream makes frameCpuMs from the sink's per-sample CPU readings, and the
                // medians of the own share rest on those.
                graph.Chains()[0].sink->SetFrameClock(true);
                r.pipe = MeasureStream(graph, warmup, window, 1, &error);
                if (!r.pipe.ok)
                    errors->push_back("own share, pipeline: " + error);
                continue;
            }
            CopyFigures& sdk = part == 0 ? r.sdk : r.twin;
            // Camera index 1 for the SDK loop and 2 for its twin, index 0 being the graph's. The
            // last argument asks for the CPU of each frame, to match the pipeline's figures.
            sdk = MeasureSdkAlone(sim, size, format, window, 1, &error, part == 0 ? 1 : 2, true);
            if (sdk.fps == 0)
                errors->push_back("own share, SDK alone: " + error);
        }
        // A round counts whole or not at all: the report subtracts windows of the same round from
        // each other, and a failed one would enter as 0.
        if (r.sdk.fps > 0 && r.twin.fps > 0 && r.pipe.ok)
            f.rounds.push_back(r);
    }
    f.load[1] = load();
    return f;
}

// The own share of all rounds together: median CPU per frame of the pipeline minus the SDK
// alone's, every frame of the rounds pooled. False without rounds.
bool PooledOwnShare(const OwnShareFigures& f, double* ownMs)
{
    // Pooling gives each frame the same weight, so a window with more frames counts for more.
    // *ownMs is written only when the result is true, and it can be negative when the noise
    // exceeds the share.
    std::vector<double> sdk, pipe;
    for (const OwnShareRound& x : f.rounds) {
        sdk.insert(sdk.end(), x.sdk.frameCpuMs.begin(), x.sdk.frameCpuMs.end());
        pipe.insert(pipe.end(), x.pipe.frameCpuMs.begin(), x.pipe.frameCpuMs.end());
    }
    if (sdk.empty() || pipe.empty())
        return false;
    *ownMs = RangeOf(pipe).median - RangeOf(sdk).median;
    return true;
}

std::string OwnShareTarget(const OwnShareFigures& f)
{
    double own = 0.0;
    // The copy's cost is a divisor below, hence the test for 0. With a copy of 2.0 ms the limit is
    // 0.6 ms; an own share of 0.5 ms is then "met" and 0.25 copies.
    if (!f.format || f.copyMs <= 0 || !PooledOwnShare(f, &own))
        return std::string();
    char text[400];
    snprintf(text, sizeof text,
             "- The module's own share at 30 fps (one stream minus the SDK alone, %dx%d) <= 0.3 "
             "copies of the frame: %s (%.3f ms = %.2f copies; the sink's own work is in it).\n",
             f.size.width, f.size.height, own <= 0.3 * f.copyMs ? "met" : "MISSED", own,
             own / f.copyMs);
    return text;
}

std::string OwnShareReport(const OwnShareFigures& f)
{
    if (!f.format)
        return std::string();
    // Reused for each piece, so every piece must be appended to r before the next is printed.
    // snprintf cuts off what does not fit: a longer paragraph may need a larger buffer.
    char text[1400];
    snprintf(text, sizeof text,
             "## The module's own share at 30 fps: one stream beside the SDK alone, %dx%d %s\n\n",
             f.size.width, f.size.height, f.format->name);
    std::string r = text;
    snprintf(text, sizeof text,
             "Each round: one window each of one stream of camera 1 (slot usb1) through one "
             "graph into the sink, and of the SDK alone on cameras 2 and 3 (the pin's SDK calls "
             "for a frame in a loop, no graph), one at a time, all on the cameras' own 30 fps "
             "clocks, in an order that turns over every round. CPU in ms, %s. Per frame = the "
             "thread's CPU from one frame to the next (the pin's streaming thread read in the "
             "sink's Receive, the SDK alone's thread at the same place of its loop: a whole turn "
             "of the frame wait, the SDK's copy, and in the pipeline the module's work and the "
             "sink's), median of the window; window = the thread's CPU over the window / its "
             "frames. Own share = pipeline minus SDK alone (camera 2); twins = SDK alone on "
             "camera 3 minus camera 2, what two equal loops differ by (the method's own "
             "spread). One copy = the limit's CPU, %.3f ms. Load average before %s, after %s.\n\n",
             f.preciseClock ? "each thread's own count to the nanosecond (Linux's scheduler)"
                            : "Wine's thread times (10 ms ticks)",
             f.copyMs, f.load[0].c_str(), f.load[1].c_str());
    r += text;
    // The heading, the rule below it and the row format in the loop must keep the same 13 columns.
    r += "| Round | frames | SDK alone: per frame | window | made -> handed out us, median / "
         "p99 | pipeline: per frame | window | sink us | latency ms, median / p99 | own "
         "share: per frame | window | twins: per frame | window |\n";
    r += "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    auto median = [](const std::vector<double>& v) { return RangeOf(v).median; };
    std::vector<double> own, ownWindow, twins, twinsWindow, allSdk, allTwin, allPipe, handout,
        sink;
    for (size_t i = 0; i < f.rounds.size(); ++i) {
        const OwnShareRound& x = f.rounds[i];
        const double sdk = median(x.sdk.frameCpuMs), twin = median(x.twin.frameCpuMs),
                     pipe = median(x.pipe.frameCpuMs);
        own.push_back(pipe - sdk);
        // From the totals of the window, so rare expensive frames are in it, which the medians per
        // frame leave out.
        ownWindow.push_back(x.pipe.threadCpuMsPerFrame - x.sdk.threadCpuMs);
        // No module runs in either twin, so this difference is the noise against which the round's
        // own share is to be read.
        twins.push_back(twin - sdk);
        twinsWindow.push_back(x.twin.threadCpuMs - x.sdk.threadCpuMs);
        allSdk.insert(allSdk.end(), x.sdk.frameCpuMs.begin(), x.sdk.frameCpuMs.end());
        allTwin.insert(allTwin.end(), x.twin.frameCpuMs.begin(), x.twin.frameCpuMs.end());
        allPipe.insert(allPipe.end(), x.pipe.frameCpuMs.begin(), x.pipe.frameCpuMs.end());
        handout.push_back(x.sdk.handoutUs.median);
        // To milliseconds, as it is taken off the own share further down.
        sink.push_back(x.pipe.sinkUsPerFrame / 1000.0);
        snprintf(text, sizeof text,
                 "| %u | %llu | %.3f | %.3f | %.0f / %.0f | %.3f | %.3f | %.0f | %.2f / %.2f | "
                 "%.3f | %.3f | %.3f | %.3f |\n",
                 static_cast<unsigned>(i + 1), static_cast<unsigned long long>(x.pipe.frames),
                 sdk, x.sdk.threadCpuMs, x.sdk.handoutUs.median, x.sdk.handoutUs.p99, pipe,
                 x.pipe.threadCpuMsPerFrame, x.pipe.sinkUsPerFrame,
                 x.pipe.latencyUs.median / 1000.0, x.pipe.latencyUs.p99 / 1000.0, own.back(),
                 ownWindow.back(), twins.back(), twinsWindow.back());
        r += text;
    }
    const Range o = RangeOf(own), ow = RangeOf(ownWindow), tw = RangeOf(twins),
                tww = RangeOf(twinsWindow), h = RangeOf(handout);
    const double sdkAll = median(allSdk), twinAll = median(allTwin), pipeAll = median(allPipe);
    // The same calculation as in PooledOwnShare, so this figure agrees with the one in the
    // target's line.
    const double ownAll = pipeAll - sdkAll;
    // Without rounds the medians are 0, and the target shows "-" instead of a "met" that nothing
    // supports.
    snprintf(text, sizeof text,
             "\nOver %u rounds: every frame of the rounds together, median CPU per frame: SDK "
             "alone %s ms (%u frames), its twin %s, pipeline %s (%u frames); **own share %s ms = "
             "%.2f copies** (target <= 0.3: %s); twins %s ms. Per round (lowest .. highest): own "
             "share per frame %s .. %s ms, twins %s .. %s; by the windows' totals, means with "
             "two standard errors: own share %s +- %s ms, twins %s +- %s ms (the frames' CPU "
             "has a long tail, which the medians leave out). Made -> handed out, the SDK "
             "alone's median of the rounds: %.0f us.\n\n",
             static_cast<unsigned>(f.rounds.size()), Ms(sdkAll).c_str(),
             static_cast<unsigned>(allSdk.size()), Ms(twinAll).c_str(), Ms(pipeAll).c_str(),
             static_cast<unsigned>(allPipe.size()), Ms(ownAll).c_str(),
             f.copyMs > 0 ? ownAll / f.copyMs : 0.0,
             f.copyMs > 0 && !own.empty() ? (ownAll <= 0.3 * f.copyMs ? "met" : "MISSED") : "-",
             Ms(twinAll - sdkAll).c_str(), Ms(o.low).c_str(), Ms(o.high).c_str(),
             Ms(tw.low).c_str(), Ms(tw.high).c_str(), Ms(ow.mean).c_str(),
             Ms(2 * ow.error).c_str(), Ms(tww.mean).c_str(), Ms(2 * tww.error).c_str(), h.median);
    r += text;
    // Each round gives the sink's average per frame, and the median of these is used: an own share
    // of 0.50 ms with 0.10 ms for the sink leaves 0.40 ms.
    const double sinkMs = RangeOf(sink).median;
    snprintf(text, sizeof text,
             "Of the own share, the sink's own work on each sample (decoding the stamp, one byte "
             "of every page: the application's part, which the SDK alone does not do but for "
             "the stamp) takes %s ms (sink us, median of the rounds); the rest, the module's "
             "and the graph's, %s ms = %.2f copies.\n\n",
             Ms(sinkMs).c_str(), Ms(ownAll - sinkMs).c_str(),
             f.copyMs > 0 ? (ownAll - sinkMs) / f.copyMs : 0.0);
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
