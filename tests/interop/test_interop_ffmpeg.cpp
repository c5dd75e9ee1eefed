// A real capture client in the suite: ffmpeg's DirectShow input lists the published simulated
// cameras and their options, and captures at every listed size in bgr24 and gray on a colour and
// a mono camera; the frames it wrote are read back (FfmpegFixture.h). Its device dialog is shown
// while it captures.
#include "FfmpegFixture.h"

#include "sim/KvSimControl.h"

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
        ASSERT_EQ(options.size(), 2 * c->entries.size()) << r.err;
        for (size_t i = 0; i < options.size(); ++i) {
            const Size s = c->entries[i % c->entries.size()];
            char want[128];
            snprintf(want, sizeof want, "pixel_format=%s  min s=%dx%d fps=1 max s=%dx%d fps=30",
                     i < c->entries.size() ? "bgr24" : "gray", s.width, s.height, s.width, s.height);
            EXPECT_NE(options[i].find(want), std::string::npos) << options[i];
        }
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
    const Capture got = ReadFrames(ReadFileBytes(out), size, 3, m_reference.Frame(kColour.sn, size, false));
    EXPECT_EQ(got.frames, 60u) << got.first;
    EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u) << got.first;
}

}  // namespace
