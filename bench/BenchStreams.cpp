#include "bench/BenchStreams.h"

#include <stdio.h>

namespace kvbench {

namespace {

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

std::string Num(double v, int decimals)
{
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
    snprintf(text, sizeof text, "%.2f / %.2f", s.median / 1000.0, s.p99 / 1000.0);
    return text;
}

}  // namespace

SecondStreamFigures MeasureSecondStream(const KvModule& module, SimCameras& sim,
                                        const FrameSize& size, const PixelFormat& format,
                                        double warmup, double window, double window30,
                                        int rounds, std::vector<std::string>* errors)
{
    SecondStreamFigures f;
    f.size = size;
    f.format = &format;
    std::string error;
    if (!sim.Configure(1, 0, &error)) {
        errors->push_back(error);
        return f;
    }
    for (int round = 0; round < rounds; ++round) {
        Merge(&f.copy, MeasureCopy(PackedImageBytes(size, format), false, 1, window, 1));
        for (int streams = 1; streams <= 2; ++streams)
            Merge(&f.full[streams - 1],
                  Streams(module, streams, size, format, warmup, window, errors));
    }
    if (!sim.Configure(1, 30, &error)) {
        errors->push_back(error);
        return f;
    }
    for (int streams = 1; streams <= 2; ++streams)
        f.at30[streams - 1] = Streams(module, streams, size, format, warmup, window30, errors);
    return f;
}

std::string SecondStreamReport(const SecondStreamFigures& f)
{
    if (!f.format)
        return std::string();
    char head[160];
    snprintf(head, sizeof head, "## A second stream of one camera: two filters of usb1, one graph, "
                                "%dx%d %s\n\n",
             f.size.width, f.size.height, f.format->name);
    std::string r = head;
    r += "fps = frames per stream per second; CPU = process time per camera frame (all streams "
         "together); extra = CPU per camera frame beyond one stream, against one frame copy "
         "(the limit); lost = gaps in the camera's frame numbers, all streams; latency ms "
         "median / p99.\n\n";
    r += "| Streams | full speed: fps | CPU ms | extra ms | extra / copy | lost | latency | "
         "30 fps: fps | CPU ms | lost | latency |\n";
    r += "|---|---|---|---|---|---|---|---|---|---|---|\n";
    const double copyMs = f.copy.cpuMsPerFrame;
    const double oneFull = f.full[0].cpuMsPerFrame;
    const double one30 = f.at30[0].cpuMsPerFrame;
    for (int i = 0; i < 2; ++i) {
        const int streams = i + 1;
        const StreamFigures& full = f.full[i];
        const StreamFigures& at30 = f.at30[i];
        // Samples are counted per stream; a camera frame makes one sample in each.
        const double cpuFull = full.cpuMsPerFrame * streams;
        const double cpu30 = at30.cpuMsPerFrame * streams;
        const double extra = i == 0 ? 0.0 : cpuFull - oneFull;
        r += "| " + std::to_string(streams) + " | " + Num(full.fpsPerChain, 1) + " | " +
             Num(cpuFull, 3) + " | " + (i == 0 ? "" : Num(extra, 3)) + " | " +
             (i == 0 || copyMs <= 0 ? "" : Num(extra / copyMs, 2)) + " | " +
             (full.ok ? std::to_string(full.lost) : "-") + " | " + Latency(full.latencyUs) +
             " | " + Num(at30.fpsPerChain, 1) + " | " + Num(cpu30, 3) + " | " +
             (at30.ok ? std::to_string(at30.lost) : "-") + " | " + Latency(at30.latencyUs) +
             " |\n";
    }
    char tail[200];
    snprintf(tail, sizeof tail,
             "\nOne frame copy (the limit): %.3f ms CPU. At 30 fps the second stream adds "
             "%s ms CPU per frame.\n\n",
             copyMs, Num(f.at30[1].cpuMsPerFrame * 2 - one30, 3).c_str());
    r += tail;
    return r;
}

}  // namespace kvbench
