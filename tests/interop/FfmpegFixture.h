// What the ffmpeg interop tests share: ffmpeg's Windows build (the npm package
// @ffmpeg-installer/win32-x64 4.1 that cmake/install-deps.sh installs into the build), run under
// Wine in the test program's prefix against the simulated cameras that kvcap published, and a
// reader of the raw frames it wrote: the simulator's band (sequence numbers in order, upright,
// the camera's stamps) and the scene below it byte for byte against the camera's own conversion
// in this process (its gray, not a palette or colour reading).
#pragma once

#include "KvcapTestUtil.h"

#include "KvSdkReference.h"
#include "sdk/CameraSdk.h"
#include "sim/KvSimFrame.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ffmpegtest {

using kvcaptest::Kvcap;
using kvcaptest::KvcapTest;
using kvcaptest::RunProgram;
using kvcaptest::RunResult;
using kvcaptest::SetUpSimCameras;
using kvcaptest::TempDir;

inline constexpr char kPackage[] = "@ffmpeg-installer/win32-x64@4.1";

// Odd widths on both cameras, and a large colour size.
inline constexpr char kCamerasIni[] =
    "[SimCam Color]\n"
    "SN=SIM00001\n"
    "Presets=2592x1944,1280x960,641x480\n"
    "Current=1\n"
    "[SimCam Mono]\n"
    "SN=SIM00002\n"
    "Sensor=mono\n"
    "PortType=NET-1000M\n"
    "Presets=1280x1024,643x512\n"
    "Current=0\n";

struct Size {
    int width;
    int height;
};

struct Camera {
    const char* slot;
    const char* device;  // the name ffmpeg lists
    const char* sn;
    std::vector<Size> entries;  // the resolution table: presets, then the size at open
};

inline const Camera kColour = {"usb1", "SimCam Color", "SIM00001", {{2592, 1944}, {1280, 960}, {641, 480}, {1280, 960}}};
inline const Camera kMono = {"gige1", "SimCam Mono", "SIM00002", {{1280, 1024}, {643, 512}, {1280, 1024}}};

inline std::string FfmpegPath()
{
    return kvtest::BinDir() + "\\..\\deps\\ffmpeg\\node_modules\\@ffmpeg-installer\\win32-x64\\ffmpeg.exe";
}

inline bool IsFile(const std::string& path)
{
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

inline std::vector<BYTE> ReadFileBytes(const std::string& path)
{
    std::vector<BYTE> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    BYTE buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(f);
    return data;
}

using kvtest::SdkReference;

// What the frames of one capture showed.
struct Capture {
    size_t frames = 0;
    size_t undecoded = 0;
    size_t notUpright = 0;
    size_t repeats = 0;  // frames not newer than the one before: repeated or out of order
    // Camera frames that went by between two written ones. The pin asks the camera for its
    // newest frame, so a frame made while the pin still delivered the one before (15 MB at
    // 2592x1944, ffmpeg copying it, on a loaded machine) is never taken: the camera's skip,
    // not a loss between the pin and ffmpeg, which would show as a missing frame in the count.
    size_t skipped = 0;
    size_t sceneMismatches = 0;  // frames whose scene differs from the reference
    std::vector<double> stampsMs;  // the camera's stamps, from the first frame's
    std::string first;           // the first fault
};

// Reads frames of packed top-down rows (what ffmpeg's rawvideo output holds).
inline Capture ReadFrames(const std::vector<BYTE>& file, Size size, int bytesPerPixel,
                   const std::vector<BYTE>& reference)
{
    Capture c;
    const size_t rowBytes = static_cast<size_t>(size.width) * bytesPerPixel;
    const size_t frameBytes = rowBytes * size.height;
    if (frameBytes == 0 || file.size() % frameBytes != 0) {
        c.first = "file of " + std::to_string(file.size()) + " bytes is no whole number of frames";
        return c;
    }
    const int sceneRow = (KvSimMoverFirstRow + KvSimMoverBlocks) * KvSimBlockSize(size.width, size.height);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    bool havePrevious = false;
    uint32_t previous = 0;
    int64_t firstStamp = 0;
    size_t stamped = 0;
    for (size_t at = 0; at < file.size(); at += frameBytes) {
        const BYTE* image = &file[at];
        const size_t i = c.frames++;
        KvSimFrameInfo info = {};
        if (!KvSimDecodeFrame(image, size.width, size.height, bytesPerPixel * 8,
                              static_cast<int>(rowBytes), false, &info)) {
            ++c.undecoded;
            if (c.first.empty())
                c.first = "frame " + std::to_string(i) + " not decodable";
            havePrevious = false;
            continue;
        }
        if (!info.upright && c.first.empty())
            c.first = "frame " + std::to_string(i) + " not upright";
        c.notUpright += info.upright ? 0 : 1;
        if (havePrevious && static_cast<int32_t>(info.sequence - previous) <= 0) {
            ++c.repeats;
            if (c.first.empty())
                c.first = "frame " + std::to_string(i) + ": sequence " + std::to_string(info.sequence) +
                          " after " + std::to_string(previous);
        } else if (havePrevious) {
            c.skipped += info.sequence - previous - 1;
        }
        havePrevious = true;
        previous = info.sequence;
        if (stamped++ == 0)
            firstStamp = info.timestamp;
        c.stampsMs.push_back(1000.0 * static_cast<double>(info.timestamp - firstStamp) /
                             static_cast<double>(frequency.QuadPart));

        // The reference's rows are bottom-up.
        bool same = reference.size() == frameBytes;
        for (int y = sceneRow; same && y < size.height; ++y)
            same = memcmp(image + y * rowBytes, &reference[(size.height - 1 - y) * rowBytes], rowBytes) == 0;
        if (!same) {
            ++c.sceneMismatches;
            if (c.first.empty())
                c.first = "frame " + std::to_string(i) + ": the scene differs from the camera's";
        }
    }
    return c;
}

class FfmpegInterop : public KvcapTest {
protected:
    void SetUp() override
    {
        KvcapTest::SetUp();
        ASSERT_TRUE(IsFile(FfmpegPath()))
            << "ffmpeg's Windows build could not be had: " << FfmpegPath() << " is missing. "
            << "cmake/install-deps.sh installs the npm package " << kPackage
            << " into build/deps/ffmpeg (npm install --force --os=win32 --cpu=x64); see its output.";
        // Both processes, this one (reference frames) and ffmpeg's, open these cameras.
        m_dir = TempDir("interop");  // emptied once: it holds the cameras' file from here on
        m_ini = m_dir + "\\cameras.ini";
        FILE* f = fopen(m_ini.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(kCamerasIni, 1, sizeof kCamerasIni - 1, f);
        fclose(f);
        SetEnvironmentVariableA("KVSIM_CONFIG", m_ini.c_str());
        ASSERT_TRUE(m_reference.Load());
        SetUpSimCameras();
        for (const Camera* c : {&kColour, &kMono}) {
            RunResult r = Kvcap(std::string("publish ") + c->slot);
            ASSERT_EQ(r.exitCode, 0u) << r.err;
        }
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
        KvcapTest::TearDown();
    }

    RunResult Ffmpeg(const std::string& args)
    {
        RunResult r = RunProgram("\"" + FfmpegPath() + "\" -hide_banner -nostdin " + args, 120000);
        EXPECT_FALSE(r.timedOut) << "ffmpeg " << args << " did not end in time\n" << r.err;
        return r;
    }

    // ffmpeg -f dshow with the options, frames raw into a file, read back.
    // extra: input options; outputOptions: options of the output (filters, for one).
    Capture CaptureFrames(const Camera& camera, Size size, bool gray, int frames,
                          const std::string& extra, std::string* log,
                          const std::string& outputOptions = "")
    {
        const std::string out = m_dir + "\\frames.raw";
        DeleteFileA(out.c_str());
        char options[160];
        snprintf(options, sizeof options, "-video_size %dx%d -pixel_format %s", size.width,
                 size.height, gray ? "gray" : "bgr24");
        RunResult r = Ffmpeg(std::string("-f dshow -rtbufsize 512M ") + options + " " + extra +
                             " -i \"video=" + camera.device + "\" -frames:v " +
                             std::to_string(frames) + " " + outputOptions +
                             " -vsync passthrough -f rawvideo -y \"" + out +
                             "\"");
        *log = r.err;
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        const std::string key = std::string(camera.sn) + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + (gray ? "g" : "c");
        if (!m_references.count(key))
            m_references[key] = m_reference.PresetFrame(camera.sn, size.width, size.height, gray);
        return ReadFrames(ReadFileBytes(out), size, gray ? 1 : 3, m_references[key]);
    }

    std::string m_dir;
    std::string m_ini;
    SdkReference m_reference;
    std::map<std::string, std::vector<BYTE>> m_references;
};

inline std::vector<std::string> Lines(const std::string& text, const std::string& containing)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.find(containing) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace ffmpegtest
