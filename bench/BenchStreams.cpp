/*
 * Measures what further streams of one camera cost and writes the figures as Markdown.
 * MeasureSecondStream runs the camera at full speed first, timing bare copies and then rounds of
 * one to three streams, and afterwards at 30 fps, with the SDK alone and each number of streams
 * once. The report and the targets read the resulting struct and measure nothing themselves. CPU
 * figures arrive per sample, so both multiply them by the number of streams to get the cost per
 * camera frame. A failed stream measurement is noted in errors and the run goes on; a camera that
 * cannot be configured ends it with the figures gathered so far.
 */
#include "bench/BenchStreams.h"

#include "frames/FrameRows.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace kvbench {

namespace {

// Builds a graph for this one call. A failed build skips the measurement, and the test of ok then
// reports either kind of failure with the number of streams in front.
StreamFigures Streams(const KvModule& module, int streams, const FrameSize& size,
                      const PixelFormat& format, double warmup, double window,
                      std::vector<std::string>* errors)
{
    std::string error;
    StreamGraph graph;
    StreamFigures f;
    // Every chain on slot usb1: filters of one slot share its camera.
    if (SUCCEEDED(graph.Build(module, streams, size, format, SinkWork::Touch, &error, false, 0)))
        f = MeasureStream(graph, warmup, window, 1, &error);
    if (!f.ok)
        errors->push_back(std::to_string(streams) + " stream(s) of one camera: " + error);
    return f;
}

// The copies of one camera frame for two streams, in distinct buffers as the distributor has
// them (the scene the simulator copies from, each stream's sample, the second one's room), each
// copy timed on its own: median ms of each, back to back (paced 0) or one frame every paced ms
// as on a camera's clock, for `seconds`.
CopyChain MeasureCopyChain(size_t bytes, DWORD paced, double seconds)
{
    // Filling the vectors writes to their pages before the timing starts, which keeps first-use
    // page faults out of the medians.
    std::vector<unsigned char> scene(bytes, 0x5A), a(bytes, 1), b(bytes, 2), room(bytes, 3);
    std::vector<double> times[5];
    struct Step { unsigned char* to; const unsigned char* from; bool pastCache; };
    // The order matters: each step reads a buffer that an earlier step has just written, so the
    // source is as warm in the cache as its size allows. The fifth repeats the second with the
    // other copy routine.
    const Step steps[5] = {{a.data(), scene.data(), false}, {b.data(), a.data(), false},
                           {room.data(), a.data(), false}, {b.data(), room.data(), false},
                           {b.data(), a.data(), true}};
    // The deadline is looked at between full passes, so the last pass may run past it. With zero
    // seconds no pass runs and the summaries are made from empty lists.
    const int64_t end = QpcNow() + static_cast<int64_t>(seconds * QpcFrequency());
    while (QpcNow() < end) {
        for (int i = 0; i < 5; ++i) {
            // The distributor's copy right after the frame was made, as in a stream's band.
            const Step& step = steps[i == 4 ? 0 : i];
            // This refresh of sample A comes before t0 and so is not timed. Without it, A would
            // have been written three steps earlier than in the plain A to B copy it is compared
            // with.
            if (i == 4)
                memcpy(step.to, step.from, bytes);
            const int64_t t0 = QpcNow();
            if (steps[i].pastCache)
                kvcam::CopyBytesPastCache(steps[i].to, steps[i].from, bytes);
            else
                memcpy(steps[i].to, steps[i].from, bytes);
            times[i].push_back(QpcToMicroseconds(QpcNow() - t0) / 1000.0);
        }
        // The sleep comes on top of the copies' own time, so the real interval is somewhat longer
        // than paced.
        if (paced)
            Sleep(paced);
    }
    CopyChain c;
    c.sceneToA = Summarise(times[0]).median;
    c.aToB = Summarise(times[1]).median;
    c.aToRoom = Summarise(times[2]).median;
    c.roomToB = Summarise(times[3]).median;
    c.aToBPastCache = Summarise(times[4]).median;
    return c;
}

std::string Num(double v, int decimals)
{
    // Zero stands for not measured. A small negative difference, such as an extra of -0.02 ms from
    // noise, also prints as a dash.
    if (v <= 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string Latency(const Spread& s)
{
    if (s.count == 0)
        return "-";
    char text[48];
    // The spread is in microseconds: a median of 1500 and a p99 of 3200 print as 1.50 / 3.20.
    snprintf(text, sizeof text, "%.2f / %.2f", s.median / 1000.0, s.p99 / 1000.0);
    return text;
}

}  // namespace

SecondStreamFigures MeasureSecondStream(const KvModule& module, SimCameras& sim,
                                        const FrameSize& size, const PixelFormat& format,
                                        double warmup, double window, double window30,
                                        int rounds, std::string (*load)(),
                                        std::vector<std::string>* errors)
{
    SecondStreamFigures f;
    f.size = size;
    // A borrowed pointer: the pixel format must outlive the figures. It is set before anything can
    // fail, so the report still gets its heading after an early return.
    f.format = &format;
    std::string error;
    if (!sim.Configure(1, 0, &error)) {
        errors->push_back(error);
        return f;
    }
    f.load[0] = load();
    // The bare copies run before any graph is built, so no stream competes with them. With a
    // window of 2 s and 3 rounds the first call lasts 6 s; the paced one takes a fifth of
    // window30, so 10 s there allows about 60 frames.
    f.chain[0] = MeasureCopyChain(PackedImageBytes(size, format), 0, window * rounds);
    f.chain[1] = MeasureCopyChain(PackedImageBytes(size, format), 33, window30 / 5);
    // Each round measures the copy and then all stream counts, so a slow spell of the machine
    // falls on all of them and not on one row alone.
    for (int round = 0; round < rounds; ++round) {
        Merge(&f.copy, MeasureCopy(PackedImageBytes(size, format), false, 1, window, 1));
        for (int streams = 1; streams <= kMostStreams; ++streams)
            Merge(&f.full[streams - 1],
                  Streams(module, streams, size, format, warmup, window, errors));
    }
    // The graphs of the full-speed part were local to their calls, so none is streaming when the
    // camera's rate changes.
    if (!sim.Configure(1, 30, &error)) {
        errors->push_back(error);
        return f;
    }
    f.load[1] = load();
    // The camera's own cost on its clock first, then the graphs, one after the other.
    f.sdk30 = MeasureSdkAlone(sim, size, format, window30, 1, &error);
    // A frame rate of zero is how a failed measurement shows here; the report leaves out its row
    // on the same sign.
    if (f.sdk30.fps == 0)
        errors->push_back("SDK alone at 30 fps: " + error);
    for (int streams = 1; streams <= kMostStreams; ++streams)
        f.at30[streams - 1] = Streams(module, streams, size, format, warmup, window30, errors);
    return f;
}

std::string SecondStreamReport(const SecondStreamFigures& f)
{
    if (!f.format)
        return std::string();
    char text[400];
    snprintf(text, sizeof text,
             "## More streams of one camera: one, two and three filters of usb1, one graph, "
             "%dx%d %s\n\n",
             f.size.width, f.size.height, f.format->name);
    std::string r = text;
    r += "fps = frames per stream per second; CPU = process time per camera frame (all streams "
         "together); extra = CPU per camera frame beyond one stream, in copies of the frame "
         "(one copy = the limit's CPU per frame); lost = gaps in the camera's frame numbers, "
         "all streams; pins' threads = CPU of the pins' streaming threads per camera frame (the frame wait, the copies, the delivery and the sink's work run there; the rest is Wine's and the graph's other threads); latency ms median / p99. SDK alone at 30 fps = the pin's SDK calls for "
         "a frame in a loop on the camera's own 30 fps clock, no graph: the simulated camera's "
         "own CPU per frame there; own share = the one-stream pipeline minus that.\n\n";
    snprintf(text, sizeof text, "Load average: before full speed %s; before 30 fps %s.\n\n",
             f.load[0].c_str(), f.load[1].c_str());
    r += text;
    r += "| Streams | full speed: fps | CPU ms | pins' threads ms | extra ms | extra / copy | "
         "lost | latency | 30 fps: fps | CPU ms | pins' threads ms | extra ms | extra / copy | "
         "lost | latency |\n";
    r += "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    const double copyMs = f.copy.cpuMsPerFrame;
    const double oneFull = f.full[0].cpuMsPerFrame;
    const double one30 = f.at30[0].cpuMsPerFrame;
    // Turns an extra cost into a number of frame copies: 1.2 ms beside a copy of 0.8 ms gives
    // 1.50. Without a measured copy there is nothing to divide by.
    auto copies = [&](double ms) {
        if (copyMs <= 0)
            return std::string("-");
        char n[32];
        snprintf(n, sizeof n, "%.2f", ms / copyMs);
        return std::string(n);
    };
    for (int i = 0; i < kMostStreams; ++i) {
        const int streams = i + 1;
        const StreamFigures& full = f.full[i];
        const StreamFigures& at30 = f.at30[i];
        // Samples are counted per stream; a camera frame makes one sample in each.
        const double cpuFull = full.cpuMsPerFrame * streams;
        const double cpu30 = at30.cpuMsPerFrame * streams;
        // For two streams at 0.5 ms per sample a camera frame costs 1.0 ms; if one stream costs
        // 0.6 ms, the extra is 0.4 ms. The first row's extra is zero by definition, so its cells
        // stay empty.
        const double extraFull = cpuFull - oneFull;
        const double extra30 = cpu30 - one30;
        r += "| " + std::to_string(streams) + " | " + Num(full.fpsPerChain, 1) + " | " +
             Num(cpuFull, 3) + " | " + Num(full.threadCpuMsPerFrame * streams, 3) + " | " +
             (i == 0 ? "" : Num(extraFull, 3)) + " | " +
             (i == 0 ? "" : copies(extraFull)) + " | " +
             (full.ok ? std::to_string(full.lost) : "-") + " | " + Latency(full.latencyUs) +
             " | " + Num(at30.fpsPerChain, 1) + " | " + Num(cpu30, 3) + " | " +
             Num(at30.threadCpuMsPerFrame * streams, 3) + " | " + (i == 0 ? "" : Num(extra30, 3)) + " | " + (i == 0 ? "" : copies(extra30)) + " | " +
             (at30.ok ? std::to_string(at30.lost) : "-") + " | " + Latency(at30.latencyUs) +
             " |\n";
    }
    // The row needs the same fifteen cells as the header: seven empty ones for full speed, then
    // the 30 fps figures, with gaps where a graph or its pins would be needed.
    if (f.sdk30.fps > 0)
        r += "| SDK alone | | | | | | | | " + Num(f.sdk30.fps, 1) + " | " +
             Num(f.sdk30.cpuMsPerFrame, 3) + " | | | | - | " + Latency(f.sdk30.latencyUs) +
             " |\n";
    snprintf(text, sizeof text, "\nOne frame copy (the limit): %.3f ms CPU.", copyMs);
    r += text;
    for (int i = 0; i < 2; ++i) {
        const CopyChain& c = f.chain[i];
        snprintf(text, sizeof text,
                 " The copies alone, %s, median ms: scene -> sample A %.3f; A -> sample B "
                 "%.3f (past the cache, as the distributor copies: %.3f); A -> room %.3f, "
                 "room -> sample B %.3f.",
                 i == 0 ? "back to back" : "one frame every 33 ms", c.sceneToA, c.aToB,
                 c.aToBPastCache, c.aToRoom, c.roomToB);
        r += text;
    }
    r += " The module's own share at 30 fps is measured apart, in its own section.";
    r += "\n\nEach pin's streaming thread, CPU ms per camera frame (the window of least CPU):";
    // Starts at two streams, since with one there are no pins to tell apart.
    for (int i = 1; i < kMostStreams; ++i) {
        for (const StreamFigures* g : {&f.full[i], &f.at30[i]}) {
            // The address tells which of the two arrays the entry came from.
            r += g == &f.full[i] ? " full speed, " : "; 30 fps, ";
            r += std::to_string(i + 1) + " streams:";
            for (double ms : g->chainThreadCpuMs)
                r += " " + Num(ms, 3);
        }
        r += ";";
    }
    r += "\n\n";
    return r;
}

std::string SecondStreamTargets(const SecondStreamFigures& f)
{
    const double copyMs = f.copy.cpuMsPerFrame;
    // The cost of a copy and the one-stream frame rate are both divisors below, so without them
    // there are no targets to judge.
    if (!f.format || copyMs <= 0 || !f.full[0].ok || f.full[0].fpsPerChain <= 0)
        return std::string();
    auto extra = [&](const StreamFigures* rows, int streams) {
        // The same extra as in the report, in copies: three streams at 0.5 ms per sample make 1.5
        // ms, less 0.7 ms for one stream leaves 0.8 ms, and with a copy of 0.4 ms that is 2.0,
        // within the limit of 2.6.
        return (rows[streams - 1].cpuMsPerFrame * streams - rows[0].cpuMsPerFrame) / copyMs;
    };
    char text[600];
    std::string r;
    // Rates are per stream, so they compare directly: 170 fps each against 200 fps alone gives
    // 0.85 and meets the target.
    const double rate = f.full[1].fpsPerChain / f.full[0].fpsPerChain;
    snprintf(text, sizeof text,
             "- Two streams of one camera at full speed, %dx%d %s, each >= 0.8 x one stream's "
             "frame rate: %s (%.2f).\n",
             f.size.width, f.size.height, f.format->name, rate >= 0.8 ? "met" : "MISSED", rate);
    r += text;
    const struct {
        int streams;
        double most;
    } rows[] = {{2, 1.3}, {3, 2.6}};
    // One verdict covers both speeds: exceeding the limit at either of them makes the line a miss.
    for (const auto& row : rows) {
        const double full = extra(f.full, row.streams), at30 = extra(f.at30, row.streams);
        snprintf(text, sizeof text,
                 "- The extra CPU per camera frame of %s <= %.1f copies of the frame, at full "
                 "speed and at 30 fps: %s (%.2f and %.2f).\n",
                 row.streams == 2 ? "a second stream" : "a second and a third stream", row.most,
                 full <= row.most && at30 <= row.most ? "met" : "MISSED", full, at30);
        r += text;
    }
    r += "  Where the streams' time goes, and why these are missed on this machine: "
         "bench/README.md, \"Several streams of one camera\".\n";
    return r;
}

}  // namespace kvbench
