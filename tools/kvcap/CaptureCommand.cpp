// capture: the graph a capture application builds (capture graph builder, the capture pin, the
// sample grabber, then the null renderer or the AVI mux and file writer), a progress line, the
// last frame as PNG or BMP, and a summary.
#include "tools/kvcap/CaptureGraph.h"
#include "tools/kvcap/ImageFile.h"
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/OutputPath.h"


#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

namespace kvcap {

namespace {

constexpr int kDefaultFrames = 30;

// Frames the stream should have delivered but did not, from the camera's sequence numbers. At a
// fixed rate below the camera's the filter takes one frame per time slot and the numbers skip
// the frames between slots by design: then a loss is a slot without a frame, though never more
// than the numbers show.
struct SequenceLoss {
    unsigned count = 0;
    std::string how;
};
SequenceLoss LossFromSequence(const FrameStats& stats, long fixedRate)
{
    SequenceLoss loss;
    loss.count = stats.sequenceLost;
    const std::string numbers = "the camera's frame numbers " + stats.Numbers();
    loss.how = "gaps in " + numbers;
    if (fixedRate > 0 && stats.frames > 1) {
        // The filter's slot: a whole number of 100 ns units.
        const double slot = static_cast<double>(10000000 / fixedRate) / 1e7;
        const double span = stats.Span();
        const unsigned slots = static_cast<unsigned>(span / slot + 0.5) + 1;
        const unsigned empty = slots > stats.frames ? slots - stats.frames : 0;
        if (empty < loss.count) {
            loss.count = empty;
            loss.how = "time slots of the fixed " + std::to_string(fixedRate) +
                       " fps without a frame; " + numbers + " skip the frames between slots";
        } else {
            loss.how += ", at the fixed " + std::to_string(fixedRate) + " fps";
        }
    }
    return loss;
}

CaptureRequest ParseRequest(const Options& opt)
{
    CaptureRequest r;
    // The progress line rewrites itself: only on a console, never into a log.
    r.quiet = opt.Has("quiet") || GetFileType(GetStdHandle(STD_ERROR_HANDLE)) != FILE_TYPE_CHAR;
    ParseStreamFormat("capture", opt, &r);
    if (opt.Has("frames") && opt.Has("seconds"))
        throw UsageError("capture", "give --frames or --seconds, not both");
    if (opt.Has("seconds")) {
        r.seconds = ParseSeconds("capture", opt);
    } else {
        r.frames = static_cast<int>(ParseNumber("capture", "--frames",
                                                opt.Get("frames", std::to_string(kDefaultFrames)),
                                                1, 100000000));
    }
    if (opt.Has("wait-back")) {
        const std::string s = opt.Get("wait-back");
        char* end = nullptr;
        r.waitBack = strtod(s.c_str(), &end);
        if (s.empty() || !end || *end || !(r.waitBack > 0.0) || r.waitBack > 86400.0)
            throw UsageError("capture", "--wait-back must be a number of seconds above 0, up to 86400");
    }
    for (const std::string& s : opt.GetAll("set")) {
        r.settings.push_back(ParseSetting(s));
        if (r.settings.back().name == "fps")  // checked by ParseSetting
            r.fixedRate = strtol(r.settings.back().text.c_str(), nullptr, 10);
    }
    if (opt.Has("out")) {
        std::string path = opt.Get("out");
        // A folder is named as one, whatever its name looks like.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw Failure("cannot write " + path + ": it is a folder");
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

}  // namespace

int CmdCapture(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    CaptureRequest request = ParseRequest(opt);
    // A file that cannot be written fails now, not after the capture it would hold. Files are
    // written beside it and put in place when whole: no frame, no file.
    if (request.output != OutputKind::None)
        CheckOutputPath(request.outPath);
    Camera camera = OpenCamera(slot);
    SelectFormat(camera, request);
    // After the format: the frame rates on offer are those of the size streamed.
    std::string taken;
    long triggerMode = -1;
    for (const Setting& s : request.settings) {
        taken += (taken.empty() ? "" : ", ") + ApplySetting(camera, s);
        if (s.name == "trigger")
            triggerMode = s.value;
    }

    // The AVI mux's file beside the name: gone on every way out unless put in place. Declared
    // before the graph, so that the file writer has let go of it first.
    struct MuxFile {
        std::string path;
        ~MuxFile()
        {
            if (!path.empty())
                DeleteFileA(path.c_str());
        }
    } muxFile;
    std::unique_ptr<CaptureGraph> g;
    HRESULT hr = S_OK;
    if (request.output == OutputKind::Avi) {
        // The AVI mux and file writer first, as capture applications use them; where they cannot
        // run (Wine's file writer offers the mux no IStream), kvcap writes the file from the
        // sample grabber.
        std::string why;
        muxFile.path = PendingPath(request.outPath);
        try {
            g = BuildGraph(camera, request, SinkKind::AviMux);
            hr = StartGraph(*g);
            if (FAILED(hr))
                why = "the AVI mux did not start: " + HrText(hr);
        } catch (const AviMuxUnusable& f) {
            hr = E_FAIL;
            why = f.what();
        } catch (const Failure& f) {
            hr = E_FAIL;
            why = std::string("the AVI mux cannot be used: ") + f.what();
        }
        if (FAILED(hr)) {
            g.reset();
            DeleteFileA(muxFile.path.c_str());
            muxFile.path.clear();  // kvcap's own writer takes the name over
            printf("note: %s; kvcap writes the AVI file itself\n", why.c_str());
            fflush(stdout);
        }
    }
    if (!g) {
        g = BuildGraph(camera, request,
                       request.output == OutputKind::Avi ? SinkKind::OwnAvi : SinkKind::NullRenderer);
        hr = StartGraph(*g);
    }
    if (FAILED(hr))
        throw Failure("the camera of " + slot.Label() + " did not start: " + HrText(hr));

    g->sink->Open(HasClock(g->graph.Get()));
    ConsoleBreak breaks;
    CameraGaps gaps(camera, Now());
    enum class End { Done, Interrupted, StreamError, Stalled, FileFull, NotBack, CameraChanged } end =
        End::Done;
    LONGLONG lastProgress = 0;
    unsigned seenFrames = 0;
    LONGLONG lastFrameAt = Now();
    HRESULT streamError = S_OK;
    long errorCode = 0;
    FrameStats stats;
    while (true) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        PumpMessages();
        stats = g->sink->Stats();
        std::vector<std::string> lines;
        streamError = TakeGraphEvents(g->events.Get(), &errorCode, &gaps, stats.frames, &lines);
        LONGLONG now = Now();
        if (!lines.empty()) {
            if (!request.quiet && lastProgress)
                fprintf(stderr, "\r%78s\r", "");
            for (const std::string& line : lines)
                printf("%s\n", line.c_str());
            fflush(stdout);
        }
        gaps.Track();
        // No frame is due while the camera is away: the stall counts from its return.
        if (stats.frames != seenFrames || gaps.Away()) {
            seenFrames = stats.frames;
            lastFrameAt = now;
        }
        if (FAILED(streamError)) {
            // An error in a gap, or before a frame after it: the camera came back unable to
            // stream as before.
            end = gaps.Away() || gaps.BackWithoutFrame(stats.frames) ? End::CameraChanged
                                                                    : End::StreamError;
            break;
        }
        if (gaps.Away() && gaps.AwayFor(now) >= request.waitBack) {
            end = End::NotBack;
            break;
        }
        if (breaks.Pressed()) {
            end = End::Interrupted;
            break;
        }
        if (g->sink->AviFailed()) {
            end = End::FileFull;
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
            double fps = 0.0;
            stats.Rate(&fps);
            char away[48] = "";
            if (gaps.Away())
                snprintf(away, sizeof away, ", camera away %.1f s", gaps.AwayFor(now));
            fprintf(stderr, "\rcapturing %s: %u frames, %.1f fps, %u lost%s   ",
                    slot.shortName.c_str(), stats.frames, fps,
                    stats.decoded == stats.frames ? LossFromSequence(stats, request.fixedRate).count : 0u,
                    away);
            fflush(stderr);
        }
    }
    g->sink->Close();
    const LONGLONG endedAt = Now();
    // What the camera came back as, asked before the graph lets go of it.
    const std::string sizeNow = end == End::CameraChanged ? CameraSizeNow(camera) : std::string();
    g->run->Stop();
    breaks.End();
    stats = g->sink->Stats();
    if (!request.quiet && lastProgress)
        fprintf(stderr, "\r%78s\r", "");
    std::string fileError = g->avi ? g->avi->Error() : std::string();
    std::string closeError;
    try {
        if (g->avi)
            g->avi->Close();
        else if (!g->muxPath.empty() && stats.frames > 0) {
            CommitFile(g->muxPath, request.outPath);
            muxFile.path.clear();
        }
    } catch (const Failure& f) {
        closeError = f.what();
    }

    if (end == End::StreamError)
        throw Failure("the stream of " + slot.Label() + " stopped with an error after " +
                      std::to_string(stats.frames) + " frames: " + HrText(streamError));
    // An external trigger that never came is the likely reason, not a fault of the camera.
    const std::string waitsFor =
        triggerMode == 2 ? std::string(": in external trigger mode (--set trigger=2) it makes a "
                                       "frame only on a signal at its trigger input")
                         : std::string();
    if (end == End::FileFull && (g->avi ? g->avi->Frames() : stats.frames) == 0)
        throw Failure((fileError.empty() ? "the AVI file cannot take a frame" : fileError) +
                      ": not one frame fitted, so there is no file");
    if (stats.frames == 0 && !gaps.Gaps().empty())
        throw Failure("the camera of " + slot.Label() + " " +
                      (end == End::CameraChanged ? ChangedText(g->format, sizeNow)
                                                 : gaps.NotBack(request.waitBack)) +
                      ", before its first frame");
    if (stats.frames == 0)
        throw Failure("the camera of " + slot.Label() + " delivered no frame within " +
                      std::to_string(kStallMs / 1000) + " s" + waitsFor);
    // What the file holds is what counts.
    const unsigned frames = g->avi ? g->avi->Frames() : stats.frames;

    // Frames lost: the simulator numbers its frames; other cameras only have the stream's counts.
    std::string lostText;
    if (stats.decoded == stats.frames) {
        SequenceLoss loss = LossFromSequence(stats, request.fixedRate);
        lostText = std::to_string(loss.count) + " (" + loss.how + ")";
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

    // A file that fails at the end still leaves the summary of what was captured.
    std::string saveError;
    try {
        if (request.output == OutputKind::Png)
            SavePng(request.outPath, g->format, g->sink->LastFrame());
        else if (request.output == OutputKind::Bmp)
            SaveBmp(request.outPath, g->format, g->sink->LastFrame());
    } catch (const Failure& f) {
        saveError = f.what();
    }

    printf("capture %s: camera \"%s\", SN %s\n", slot.Label().c_str(), camera.name.c_str(),
           camera.binding.text[FieldSerialNumber].c_str());
    double fps = 0.0;
    const char* interrupted = end == End::Interrupted ? ", interrupted" : "";
    if (stats.Rate(&fps)) {
        const double gap = g->sink->TypicalGap();
        if (gap > 0.0 && fps > 1.0 / gap)
            fps = 1.0 / gap;
        printf("  frames:  %u in %.2f s (%.2f fps)%s\n", frames, stats.Span(), fps, interrupted);
    } else {
        printf("  frames:  %u in %.2f s (too short for a rate: it takes 3 frames over 0.25 s)%s\n",
               frames, stats.Span(), interrupted);
    }
    printf("  lost:    %s\n", lostText.c_str());
    if (!gaps.Gaps().empty())
        printf("  gaps:    %s\n", gaps.Summary(endedAt).c_str());
    printf("  format:  %s, %d bits\n", g->format.Describe().c_str(), g->format.bits);
    if (!taken.empty())
        printf("  set:     %s\n", taken.c_str());
    if (triggerMode >= 0)
        printf("  trigger: %s\n", TriggerModeText(triggerMode));
    if (!closeError.empty())
        saveError = closeError;
    if (request.output != OutputKind::None) {
        std::string saved = saveError.empty() ? request.outPath : std::string("nothing");
        if (saveError.empty() && end == End::FileFull)
            saved += " (" + std::to_string(frames) + " frames, all it could take)";
        else if (saveError.empty() && (end == End::NotBack || end == End::CameraChanged))
            saved += " (" + std::to_string(frames) + " frames, up to when the camera went away)";
        printf("  saved:   %s\n", saved.c_str());
    }
    if (!saveError.empty())
        throw Failure(saveError);
    if (end == End::FileFull)
        throw Failure((fileError.empty() ? "the AVI file cannot take more frames" : fileError) +
                      "; " + request.outPath + " holds the " + std::to_string(frames) +
                      " frames written before");
    if (end == End::Stalled)
        throw Failure("the camera of " + slot.Label() + " stopped delivering frames after " +
                      std::to_string(stats.frames) + waitsFor);
    if (end == End::NotBack)
        throw Failure("the camera of " + slot.Label() + " " + gaps.NotBack(request.waitBack) +
                      "; the capture ended after " + std::to_string(stats.frames) + " frames");
    if (end == End::CameraChanged)
        throw Failure("the camera of " + slot.Label() + " " + ChangedText(g->format, sizeNow) +
                      ": the stream ended after " + std::to_string(stats.frames) +
                      " frames (capture again to stream it as it is now)");
    // Done, though the camera went away meanwhile: the exit code says so.
    return gaps.Gaps().empty() ? ExitOk : ExitGap;
}

}  // namespace kvcap
