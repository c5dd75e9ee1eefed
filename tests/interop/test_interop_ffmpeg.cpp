// A real capture client in the suite: ffmpeg's DirectShow input lists the published simulated
// cameras and their options, and captures at every listed size in bgr24 and gray on a colour and
// a mono camera; the frames it wrote are read back (FfmpegFixture.h).
#include "FfmpegFixture.h"

#include <algorithm>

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
                EXPECT_EQ(got.undecoded + got.notUpright + got.gaps + got.sceneMismatches, 0u)
                    << got.first;
                const std::string stream = gray ? "(Y800 / 0x30303859), gray, " + text
                                                : "rawvideo, bgr24, " + text;
                EXPECT_NE(log.find(stream), std::string::npos) << log;
            }
        }
    }
}

}  // namespace
