// A real capture client in the suite: ffmpeg's DirectShow input lists the published simulated
// cameras and their options, and captures at every listed size in bgr24 and gray on a colour and
// a mono camera; the frames it wrote are read back (FfmpegFixture.h). Its device dialog is shown
// while it captures.
#include "FfmpegFixture.h"

#include "sim/KvSimControl.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

using namespace ffmpegtest;

namespace {

TEST_F(FfmpegInterop, ListsBothCamerasAndBothFormatsAtEverySize)
{
    RunResult r = Ffmpeg("-f dshow -list_devices true -i dummy");
    EXPECT_NE(r.err.find("\"SimCam Color\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"SimCam Mono\""), std::string::npos) << r.err;

    for (const Camera* c : {&kColour, &kMono}) {
        SCOPED_TRACE(c->device);
        r = Ffmpeg(std::string("-f dshow -list_options true -i \"video=") + c->device + "\"");
        const std::vector<std::string> options = Lines(r.err, "pixel_format=");
        // Format by format: the colour camera's colour ones before gray, the mono camera's
        // gray first; NV12 at even sizes only. ffmpeg names RGB32 bgr0.
        const bool mono = c == &kMono;
        const std::vector<std::string> order = mono ? std::vector<std::string>{"gray", "bgr24", "nv12", "bgr0"}
                                                    : std::vector<std::string>{"bgr24", "nv12", "bgr0", "gray"};
        std::vector<std::string> wanted;
        for (const std::string& f : order)
            for (const Size& s : c->entries) {
                if (f == "nv12" && (s.width % 2 || s.height % 2))
                    continue;
                char want[128];
                snprintf(want, sizeof want, "pixel_format=%s  min s=%dx%d fps=1 max s=%dx%d fps=30",
                         f.c_str(), s.width, s.height, s.width, s.height);
                wanted.push_back(want);
            }
        ASSERT_EQ(options.size(), wanted.size()) << r.err;
        for (size_t i = 0; i < options.size(); ++i)
            EXPECT_NE(options[i].find(wanted[i]), std::string::npos) << options[i];
    }
}

TEST_F(FfmpegInterop, CapturesEverySizeInBothFormatsAsTheCameraDeliversIt)
{
    for (const Camera* c : {&kColour, &kMono}) {
        std::vector<std::string> done;
        for (const Size& s : c->entries) {
            const std::string text = std::to_string(s.width) + "x" + std::to_string(s.height);
            if (std::find(done.begin(), done.end(), text) != done.end())
                continue;  // ffmpeg picks the first capability of a size
            done.push_back(text);
            for (bool gray : {false, true}) {
                SCOPED_TRACE(std::string(c->device) + " " + text + (gray ? " gray" : " bgr24"));
                std::string log;
                const int frames = s.width * s.height > 2000000 ? 3 : 5;
                const Capture got = CaptureFrames(*c, s, gray, frames, "", &log);
                EXPECT_EQ(got.frames, static_cast<size_t>(frames)) << got.first << "\n" << log;
                EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u)
                    << got.first;
                if (got.skipped > 0)
                    printf("%s %s %s: the camera made %zu frame(s) while the pin delivered the one "
                           "before\n", c->device, text.c_str(), gray ? "gray" : "bgr24", got.skipped);
                const std::string stream = gray ? "(Y800 / 0x30303859), gray, " + text
                                                : "rawvideo, bgr24, " + text;
                EXPECT_NE(log.find(stream), std::string::npos) << log;
            }
        }
    }
}

// ffmpeg asks for the colour types by name (-pixel_format nv12, bgr0 for RGB32) and writes
// what it got: each frame's data band decodes in its own layout, and a row of the bars is the
// camera's own RGB24 row (RGB32 byte for byte with the unused byte 0xFF, NV12 within 2 of its
// BT.601 values).
TEST_F(FfmpegInterop, CapturesNv12AndRgb32AsTheColourCamerasBars)
{
    struct Case {
        const char* pixelFormat;
        Size size;
        const char* stream;  // what ffmpeg says of the stream
    };
    const Case cases[] = {
        {"nv12", {1280, 960}, "rawvideo (NV12 / 0x3231564E), nv12, 1280x960"},
        {"nv12", {2592, 1944}, "rawvideo (NV12 / 0x3231564E), nv12, 2592x1944"},
        {"bgr0", {1280, 960}, "rawvideo, bgr0, 1280x960"},
        {"bgr0", {641, 480}, "rawvideo, bgr0, 641x480"},
    };
    SdkReference reference;
    ASSERT_TRUE(reference.Load());
    for (const Case& c : cases) {
        const int w = c.size.width, h = c.size.height;
        SCOPED_TRACE(std::string(c.pixelFormat) + " " + std::to_string(w) + "x" + std::to_string(h));
        const bool nv12 = std::string(c.pixelFormat) == "nv12";
        const std::string out = m_dir + "\\colour.raw";
        DeleteFileA(out.c_str());
        const int frames = 3;
        char options[160];
        snprintf(options, sizeof options, "-video_size %dx%d -pixel_format %s", w, h, c.pixelFormat);
        RunResult r = Ffmpeg(std::string("-f dshow -rtbufsize 512M ") + options + " -i \"video=" +
                             kColour.device + "\" -frames:v " + std::to_string(frames) +
                             " -vsync passthrough -f rawvideo -y \"" + out + "\"");
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_NE(r.err.find(c.stream), std::string::npos) << r.err;
        const std::vector<BYTE> ref = reference.PresetFrame(kColour.sn, c.size.width, c.size.height, false);  // bottom-up
        ASSERT_EQ(ref.size(), static_cast<size_t>(w) * h * 3);
        const size_t frameBytes = nv12 ? static_cast<size_t>(w) * h * 3 / 2 : static_cast<size_t>(w) * h * 4;
        const std::vector<BYTE> bytes = ReadFileBytes(out);
        ASSERT_EQ(bytes.size(), frameBytes * frames);
        for (int f = 0; f < frames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const BYTE* frame = bytes.data() + f * frameBytes;
            // ffmpeg writes its frames top-down; NV12's data band is in its Y plane.
            KvSimFrameInfo info = {};
            EXPECT_TRUE(KvSimDecodeFrame(frame, w, h, nv12 ? 8 : 32, nv12 ? w : w * 4, false, &info));
            EXPECT_TRUE(info.upright);
            const int y = (h * 11 / 20) & ~1;
            int wrong = 0, colour = 0;
            for (int x = 0; x + 1 < w; x += 2) {
                const BYTE* p[2][2];
                for (int r2 = 0; r2 < 2; ++r2)
                    for (int dx = 0; dx < 2; ++dx)
                        p[r2][dx] = &ref[(static_cast<size_t>(h - 1 - y - r2) * w + x + dx) * 3];
                if (nv12) {
                    const BYTE* yRow = frame + static_cast<size_t>(y) * w;
                    const BYTE* uv = frame + static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + x;
                    double mean[3] = {};
                    for (int r2 = 0; r2 < 2; ++r2)
                        for (int dx = 0; dx < 2; ++dx)
                            for (int ch = 0; ch < 3; ++ch)
                                mean[ch] += p[r2][dx][ch] / 4.0;
                    const double luma = 16.0 + 219.0 * (0.114 * p[0][0][0] + 0.587 * p[0][0][1] + 0.299 * p[0][0][2]) / 255.0;
                    const double u = 128.0 + 224.0 * (0.5 * mean[0] - 0.331264 * mean[1] - 0.168736 * mean[2]) / 255.0;
                    const double v = 128.0 + 224.0 * (-0.081312 * mean[0] - 0.418688 * mean[1] + 0.5 * mean[2]) / 255.0;
                    wrong += fabs(yRow[x] - luma) > 2.0 || fabs(uv[0] - u) > 2.0 || fabs(uv[1] - v) > 2.0;
                    colour += abs(uv[0] - 128) > 16 || abs(uv[1] - 128) > 16;
                } else {
                    const BYTE* q = frame + (static_cast<size_t>(y) * w + x) * 4;
                    wrong += q[0] != p[0][0][0] || q[1] != p[0][0][1] || q[2] != p[0][0][2] || q[3] != 0xFF;
                    colour += q[0] != q[1] || q[1] != q[2];
                }
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(colour, w / 8) << "the bars in colour";
        }
    }
}

// The visible SDK settings window of another process; null if none.
HWND FindOtherSettingsWindow()
{
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            char cls[64] = {};
            GetClassNameA(window, cls, sizeof cls);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (lstrcmpA(cls, KVSIM_SETTING_PAGE_CLASS) != 0 || !IsWindowVisible(window) ||
                pid == GetCurrentProcessId())
                return TRUE;
            *reinterpret_cast<HWND*>(param) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// ffmpeg's device dialog shows the filter's page, the camera page, which hands over to the
// SDK's settings window at once. ffmpeg goes on and captures, the window up beside the stream.
TEST_F(FfmpegInterop, DeviceDialogShowsTheSettingsWindowAndTheCaptureGoesOn)
{
    const std::string out = m_dir + "\\dialog.raw";
    DeleteFileA(out.c_str());
    RunResult r;
    std::thread ffmpeg([&] {
        r = Ffmpeg("-f dshow -rtbufsize 512M -show_video_device_dialog true -i \"video=" +
                   std::string(kColour.device) + "\" -frames:v 60 -vsync passthrough -f rawvideo -y \"" +
                   out + "\"");
    });
    HWND settings = nullptr;
    for (int i = 0; i < 400 && !settings; ++i) {
        settings = FindOtherSettingsWindow();
        if (!settings)
            Sleep(25);
    }
    std::string title;
    if (settings) {
        char text[128] = {};
        GetWindowTextA(settings, text, sizeof text);
        title = text;
    }
    ffmpeg.join();
    EXPECT_EQ(title, "[SimCam Color]Camera Settings");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.err.find("rawvideo, bgr24, 1280x960"), std::string::npos) << r.err;
    const Size size = {1280, 960};
    const Capture got = ReadFrames(ReadFileBytes(out), size, 3,
                                   m_reference.PresetFrame(kColour.sn, size.width, size.height, false));
    EXPECT_EQ(got.frames, 60u) << got.first;
    EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u) << got.first;
}

}  // namespace
