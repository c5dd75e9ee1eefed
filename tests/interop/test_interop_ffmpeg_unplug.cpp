// ffmpeg's DirectShow input while the camera is unplugged: ffmpeg stops on the filter's
// EC_DEVICE_LOST, closes its file and ends. This process unplugs the camera ffmpeg's process has
// open, through the simulator, which reaches every process of the prefix; the file ffmpeg wrote
// is decoded by ffmpeg itself and its frames checked against the camera's own.
#include "FfmpegFixture.h"

#include "KvSimTest.h"
#include "sim/KvSimControl.h"

using namespace ffmpegtest;

namespace {

std::string ReadText(const std::string& path)
{
    std::string text;
    for (BYTE b : ReadFileBytes(path))
        if (b != '\r')
            text += static_cast<char>(b);
    return text;
}

ULONGLONG FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA a = {};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return 0;
    return (static_cast<ULONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

TEST_F(FfmpegInterop, StopsOnTheCamerasLossWithAReadableFile)
{
    KvSimApi sim;
    ASSERT_TRUE(sim.Bind(kvtest::SimPath().c_str()));
    const Size size = {641, 480};
    const std::vector<BYTE> reference = m_reference.PresetFrame(kColour.sn, size.width, size.height, false);
    const std::string avi = m_dir + "\\lost.avi";
    const std::string log = m_dir + "\\lost.log";
    DeleteFileA(avi.c_str());

    // ffmpeg records without a frame limit: only the loss can end it.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    std::string command = "\"" + FfmpegPath() +
                          "\" -hide_banner -nostdin -f dshow -rtbufsize 512M -video_size 641x480 "
                          "-pixel_format bgr24 -i \"video=" + kColour.device +
                          "\" -c:v rawvideo -f avi -y \"" + avi + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = err;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
    CloseHandle(err);
    ASSERT_TRUE(started);
    struct Process {
        PROCESS_INFORMATION& pi;
        ~Process()
        {
            if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    } process{pi};

    // Streaming: 30 frames in the file.
    const ULONGLONG frameBytes = 641ull * 480 * 3;
    const ULONGLONG until = GetTickCount64() + 60000;
    while (FileSize(avi) < 30 * frameBytes && GetTickCount64() < until &&
           WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) {
    }
    ASSERT_GE(FileSize(avi), 30 * frameBytes) << ReadText(log);

    kvtest::SimUnplugged gone(sim, "SIM00001");
    ASSERT_EQ(0, gone.Status());
    const ULONGLONG unplugged = GetTickCount64();
    const bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
    const double seconds = (GetTickCount64() - unplugged) / 1000.0;
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    const std::string text = ReadText(log);
    SCOPED_TRACE(text);
    ASSERT_TRUE(ended) << "ffmpeg did not stop on the camera's loss";
    printf("[unplug] ffmpeg ended %.2f s after the unplug, exit code %lu\n", seconds,
           static_cast<unsigned long>(code));
    // The filter posts the event as the frame wait fails (at once here); ffmpeg stops the graph,
    // which the filter answers within one frame wait (1 s: its stream waits out the wait it is
    // in, as Wine's trace of the run shows), then closes its file and its process ends.
    EXPECT_LE(seconds, 1.0 + 1.0);
    EXPECT_NE(text.find("video=SimCam Color: I/O error"), std::string::npos)
        << "ffmpeg reads EC_DEVICE_LOST as the end of its input";
    EXPECT_EQ(code, 0u);

    // ffmpeg decodes the file it wrote: every frame whole, upright, in order, the camera's scene.
    const std::string raw = m_dir + "\\lost.raw";
    DeleteFileA(raw.c_str());
    RunResult decoded = Ffmpeg("-i \"" + avi + "\" -f rawvideo -pix_fmt bgr24 -y \"" + raw + "\"");
    ASSERT_EQ(decoded.exitCode, 0u) << decoded.err;
    EXPECT_NE(decoded.err.find("Video: rawvideo, bgr24, 641x480"), std::string::npos) << decoded.err;
    const Capture got = ReadFrames(ReadFileBytes(raw), size, 3, reference);
    EXPECT_GE(got.frames, 30u) << got.first;
    EXPECT_EQ(got.undecoded + got.notUpright + got.repeats + got.sceneMismatches, 0u) << got.first;
    // As many frames as ffmpeg said it wrote.
    const size_t at = text.rfind("frame=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<size_t>(atoi(text.c_str() + at + 6)), got.frames);
}

}  // namespace
