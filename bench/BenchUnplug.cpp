/*
 * Measures how soon a running graph delivers again after its camera is unplugged and plugged back
 * in, and writes the rounds as a table and a verdict. Each round unplugs, waits for the loss
 * event, sleeps to a chosen phase of the device search, replugs, and waits for the return event
 * and the first sample after the gap. The times share the QPC clock, so the sink's stamps and the
 * ones taken here can be subtracted. A round that misses an event or a sample ends the loop; the
 * rounds completed before it are still summarised.
 */
#include "bench/BenchUnplug.h"

#include "camera/CameraDevice.h"

#include <evcode.h>
#include <stdarg.h>
#include <stdio.h>

#include <cmath>
#include <vector>

namespace kvbench {

namespace {

constexpr DWORD kToldWithinMs = 3000;
constexpr DWORD kBackWithinMs = 5000;
// The gap: at least this long (a whole number of search periods at the default), plus a part of
// the search period that differs each round.
constexpr DWORD kGapMs = 2000;
constexpr DWORD kSettleMs = 1000;
// Puts the replug a little behind the try expected at the same moment, so the camera has to wait
// nearly a full period for the next one.
constexpr DWORD kAfterTryMs = 20;

// Takes the graph's events until EC_DEVICE_LOST with the wanted second parameter: the moment it
// was taken (QPC), 0 when it did not come within timeoutMs.
int64_t TakeDeviceLost(IMediaEventEx* events, LONG_PTR wanted, DWORD timeoutMs)
{
    // One deadline for the whole call: each GetEvent may wait just for what is left, so a stream
    // of other events cannot prolong it.
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end)
            return 0;
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // A timeout or an error goes back to the top, where the deadline decides whether to go on.
        if (events->GetEvent(&code, &p1, &p2, static_cast<long>(end - now)) != S_OK)
            continue;
        // Events that do not match are taken and dropped as well, so a caller must wait for the
        // loss before it waits for the return.
        events->FreeEventParams(code, p1, p2);
        if (code == EC_DEVICE_LOST && p2 == wanted)
            return QpcNow();
    }
}

// The number-th sample once the sink has recorded it (number 0 when it did not come).
SampleSeen WaitSample(CBenchSink& sink, uint64_t number, DWORD timeoutMs)
{
    // The sink raises its count before it writes the record, so a number may need a moment to
    // appear. On a timeout the last look is returned and the caller has to test its number.
    // Polling in 1 ms steps does not blur the figures, since the arrival time is in the record.
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        const SampleSeen seen = sink.Sample(number);
        if (seen.number == number || GetTickCount64() >= end)
            return seen;
        Sleep(1);
    }
}

long Dropped(IBaseFilter* camera)
{
    ComPtr<IAMDroppedFrames> dropped;
    long n = -1;
    // A failure gives -1, which no real count can be.
    if (FAILED(camera->QueryInterface(IID_IAMDroppedFrames, dropped.PutVoid())) ||
        FAILED(dropped->GetNumDropped(&n)))
        return -1;
    return n;
}

double Ms(int64_t from, int64_t to)
{
    return QpcToMicroseconds(to - from) / 1000.0;
}

std::string Text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // An argument list can be walked once, and the text is formatted twice: first to learn its
    // length, then to write it. The copy has to be made before the first pass uses up the
    // original.
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One byte more for the terminator, which the resize below cuts off again. A formatting error
    // gives an empty string.
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

}  // namespace

CameraBackFigures MeasureCameraBack(const KvModule& module, SimCameras& sim, const FrameSize& size,
                                    const PixelFormat& format, int rounds, std::string (*load)(),
                                    std::vector<std::string>* errors)
{
    CameraBackFigures f;
    f.size = size;
    f.format = &format;
    f.fps = 30;
    f.periodMs = kvcam::kDefaultReopenPeriodMs;
    f.planned = rounds;
    f.load = load();
    std::string error;
    StreamGraph graph;
    if (!sim.Configure(1, f.fps, &error) ||
        FAILED(graph.Build(module, 1, size, format, SinkWork::Touch, &error))) {
        errors->push_back("camera back: " + error);
        return f;
    }
    ComPtr<IMediaEventEx> events;
    graph.Graph()->QueryInterface(IID_IMediaEventEx, events.PutVoid());
    CBenchSink& sink = *graph.Chains()[0].sink;
    IBaseFilter* camera = graph.Chains()[0].camera.Get();
    const std::string serial = SimCameras::SerialOf(0);
    // In QPC ticks: at 10 MHz and 30 fps a frame lasts 333333.
    const int64_t framePeriod = QpcFrequency() / f.fps;
    // The graph has to be delivering before the first unplug, or there would be no sample before
    // the gap to compare with.
    if (!events || FAILED(graph.Control()->Run()) ||
        !graph.WaitAllAbove(graph.FrameCounts(), 30, 10000)) {
        errors->push_back("camera back: the graph does not stream");
        graph.Control()->Stop();
        return f;
    }
    std::vector<double> back, toldBack;
    for (int i = 0; i < rounds; ++i) {
        CameraBackRound r;
        // The counter runs on over the whole graph, so each round takes the difference.
        const long droppedBefore = Dropped(camera);
        const int64_t unplugAt = QpcNow();
        if (sim.Api().KvSimUnplug(serial.c_str()) != 0) {
            errors->push_back("camera back: KvSimUnplug refused");
            break;
        }
        const int64_t lostAt = TakeDeviceLost(events.Get(), 0, kToldWithinMs);
        if (lostAt == 0) {
            errors->push_back(Text("camera back, round %d: no EC_DEVICE_LOST 0", i + 1));
            // Plugs the camera back in before giving up, so that it is not left unplugged for
            // whatever is measured next.
            sim.Api().KvSimReplug(serial.c_str());
            break;
        }
        r.toldLostMs = Ms(unplugAt, lostAt);
        // The replug falls at another phase of the search each round, the period spread evenly;
        // the first falls just after a try (tries at the loss and each period from it), the worst.
        const double untilMs =
            kGapMs + kAfterTryMs + f.periodMs * i / rounds - Ms(lostAt, QpcNow());
        // With a period of 1000 ms and 5 rounds, the third aims at 2000 + 20 + 400 = 2420 ms after
        // the loss. The time already gone since then is taken off, and nothing is slept if none is
        // left.
        if (untilMs > 0)
            Sleep(static_cast<DWORD>(untilMs));
        // Read after the loss was told and before the replug, so that lastNumber + 1 names the
        // first sample after the gap. A count taken later could already include it.
        const uint64_t lastNumber = sink.Frames();
        const SampleSeen before = sink.Sample(lastNumber);
        // Taken before the call, so the time the replug itself needs is part of the figures.
        const int64_t replugAt = QpcNow();
        sim.Api().KvSimReplug(serial.c_str());
        r.awayMs = Ms(unplugAt, replugAt);
        const int64_t backAt = TakeDeviceLost(events.Get(), 1, kBackWithinMs);
        // The sample may have arrived while the event was awaited. That costs no accuracy, because
        // the sink stamped its arrival.
        const SampleSeen after = WaitSample(sink, lastNumber + 1, kBackWithinMs);
        if (backAt == 0 || after.number == 0) {
            errors->push_back(Text("camera back, round %d: %s", i + 1,
                                   backAt == 0 ? "no EC_DEVICE_LOST 1" : "no sample after"));
            break;
        }
        r.toldBackMs = Ms(replugAt, backAt);
        r.backMs = Ms(replugAt, after.arrivalQpc);
        r.madeMs = after.decoded ? Ms(replugAt, after.madeQpc) : 0.0;
        // A missing or unreadable second sample leaves 0 in its column and does not end the round.
        const SampleSeen next = WaitSample(sink, lastNumber + 2, kBackWithinMs);
        r.nextLatencyMs = next.decoded ? Ms(next.madeQpc, next.arrivalQpc) : 0.0;
        r.countedMissed = Dropped(camera) - droppedBefore;
        // Frame periods between the two stamps, less one: 2500 ms at 30 fps are 75 periods, so 74
        // frames are missing. Rounding absorbs jitter in the stamps. Both stamps are needed, or
        // the difference means nothing.
        if (before.decoded && after.decoded)
            r.clockMissed = static_cast<long>(
                std::llround(static_cast<double>(after.madeQpc - before.madeQpc) / framePeriod) - 1);
        r.sequenceBefore = before.sequence;
        r.sequenceAfter = after.sequence;
        r.discontinuity = after.discontinuity;
        back.push_back(r.backMs);
        toldBack.push_back(r.toldBackMs);
        // Reached by complete rounds, so after an early end the table has fewer rows than planned.
        f.rounds.push_back(r);
        fprintf(stderr, "kvbench: camera back, round %d: %.0f ms after the replug\n", i + 1,
                r.backMs);
        // Lets the stream run steadily again before the next round takes the drop count and
        // unplugs.
        Sleep(kSettleMs);
    }
    graph.Control()->Stop();
    f.backMs = Summarise(back);
    f.toldBackMs = Summarise(toldBack);
    return f;
}

std::string CameraBackReport(const CameraBackFigures& f)
{
    if (!f.format)
        return "";
    std::string r = Text("## Camera back: KvSimUnplug and KvSimReplug on a running graph, %dx%d "
                         "%s at %d fps\n\n",
                         f.size.width, f.size.height, f.format->name, f.fps);
    r += Text("One filter of slot usb1 into the sink, the device's search at its default period "
              "(%.0f ms: a try at the loss, then one each period from it). Each round unplugs the "
              "camera, waits for EC_DEVICE_LOST 0, replugs it %u ms after the loss plus another "
              "1/%d of the period each round (the replugs fall at phases spread over the period, "
              "the first just after a try), and lets it stream %u ms. back = KvSimReplug -> the first "
              "sample after the gap arrives in the sink; told back = KvSimReplug -> "
              "EC_DEVICE_LOST 1 taken from the graph (the search's wait and the open); made = "
              "KvSimReplug -> the camera made that sample's frame (its stamp): made - told back "
              "is the camera's first frame after it plays, back - made that frame's way to the sink "
              "(next = the same for the sample after it); counted = IAMDroppedFrames::"
              "GetNumDropped's growth; clock = the frames the camera's %d fps clock had room for "
              "between the stamps of the samples either side of the gap; frame numbers = the "
              "camera's numbers on those two samples (the camera opened again counts from 1). "
              "Load average at the start: %s.\n\n",
              f.periodMs, static_cast<unsigned>(kGapMs + kAfterTryMs), f.planned,
              static_cast<unsigned>(kSettleMs), f.fps,
              f.load.c_str());
    r += "| round | away ms | told lost ms | told back ms | made ms | back ms | next ms | counted "
         "missed | clock missed | frame numbers | discontinuity |\n";
    r += "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < f.rounds.size(); ++i) {
        const CameraBackRound& x = f.rounds[i];
        r += Text("| %zu | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %ld | %ld | %u, %u | %s |\n",
                  i + 1, x.awayMs, x.toldLostMs, x.toldBackMs, x.madeMs, x.backMs,
                  x.nextLatencyMs, x.countedMissed, x.clockMissed,
                  x.sequenceBefore, x.sequenceAfter, x.discontinuity ? "yes" : "NO");
    }
    r += Text("\nback: median %.1f ms, worst %.1f ms over %zu rounds; told back: median %.1f ms, "
              "worst %.1f ms.\n\n",
              f.backMs.median, f.backMs.worst, f.backMs.count, f.toldBackMs.median,
              f.toldBackMs.worst);
    return r;
}

std::string CameraBackTarget(const CameraBackFigures& f)
{
    // Without a completed round there is no worst case to judge, and the line says so instead of
    // passing.
    if (f.backMs.count == 0)
        return "- Camera back within the search period plus two frame periods: not measured.\n";
    // Two frame periods in milliseconds: 2000 / 30 is 66.7, so a search period of 1000 ms gives a
    // limit of 1067 ms.
    const double limit = f.periodMs + 2000.0 / f.fps;
    // Sums over the rounds, printed side by side for comparison. The verdict rests on the worst
    // round alone, so a single late return misses the target even when the median is well within
    // it.
    long counted = 0, clock = 0;
    for (const CameraBackRound& r : f.rounds) {
        counted += r.countedMissed;
        clock += r.clockMissed;
    }
    return Text("- Camera back: replug -> first sample <= the search period + two frame periods "
                "(%.0f ms) at %dx%d %d fps: median %.1f ms, worst %.1f ms over %zu rounds: %s. "
                "Frames counted missed %ld against %ld by the camera's clock.\n",
                limit, f.size.width, f.size.height, f.fps, f.backMs.median, f.backMs.worst,
                f.backMs.count, f.backMs.worst <= limit ? "met" : "MISSED", counted, clock);
}

}  // namespace kvbench
