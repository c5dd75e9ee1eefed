// kvcap capture end to end: kvcap.exe streams from the simulated cameras in a child process, and
// the files it wrote are read back (size, format, frame count) with the simulator's sequence
// numbers decoded from the pixels, so the summary's frames and losses can be checked.
#include "KvcapTestUtil.h"
#include "KvSimTest.h"

#include "sim/KvSimControl.h"
#include "sim/KvSimFrame.h"

#include <wincodec.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace kvcaptest;

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The summary kvcap prints after a capture.
struct Summary {
    bool found = false;
    bool rated = false;  // the frames line gives a rate
    unsigned frames = 0;
    double seconds = 0;
    double fps = 0;
    unsigned lost = 0;
    unsigned first = 0, last = 0;  // the camera's frame numbers, when the summary gives them
    std::string format;            // "640x480 rgb24"
    std::string saved;
};

Summary ParseSummary(const std::string& out)
{
    Summary s;
    size_t at = out.find("  frames:  ");
    if (at == std::string::npos)
        return s;
    s.found = sscanf(out.c_str() + at, "  frames:  %u", &s.frames) == 1;
    s.rated = sscanf(out.c_str() + at, "  frames:  %u in %lf s (%lf fps)", &s.frames, &s.seconds,
                     &s.fps) == 3;
    at = out.find("  lost:    ");
    s.found = s.found && at != std::string::npos &&
              sscanf(out.c_str() + at, "  lost:    %u", &s.lost) == 1;
    at = out.find("frame numbers ");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "frame numbers %u..%u", &s.first, &s.last);
    at = out.find("  format:  ");
    if (at != std::string::npos)
        s.format = out.substr(at + 11, out.find(',', at) - at - 11);
    at = out.find("  saved:   ");
    if (at != std::string::npos)
        s.saved = out.substr(at + 11, out.find('\n', at) - at - 11);
    return s;
}

std::vector<BYTE> ReadFileBytes(const std::string& path)
{
    std::vector<BYTE> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    BYTE buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(f);
    return data;
}

// A picture as read back: rows of stride bytes, in the file's own order.
struct Picture {
    int width = 0, height = 0, bits = 0, stride = 0;
    bool bottomUp = false;
    std::vector<BYTE> pixels;
    bool Decode(KvSimFrameInfo* info) const
    {
        return !pixels.empty() && KvSimDecodeFrame(pixels.data(), width, height, bits, stride,
                                                   bottomUp, info);
    }
    // B = G = R everywhere, the simulator's moving square included.
    bool AllGray() const
    {
        if (bits == 8)
            return true;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const BYTE* p = &pixels[static_cast<size_t>(y) * stride + x * 3];
                if (p[0] != p[1] || p[1] != p[2])
                    return false;
            }
        }
        return true;
    }
};

Picture ReadPng(const std::string& path)
{
    Picture pic;
    IWICImagingFactory* factory = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory))))
        return pic;
    IWICBitmapDecoder* decoder = nullptr;
    std::wstring wide(path.begin(), path.end());
    if (SUCCEEDED(factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                     WICDecodeMetadataCacheOnDemand, &decoder))) {
        GUID container = GUID_NULL;
        IWICBitmapFrameDecode* frame = nullptr;
        if (SUCCEEDED(decoder->GetContainerFormat(&container)) &&
            IsEqualGUID(container, GUID_ContainerFormatPng) &&
            SUCCEEDED(decoder->GetFrame(0, &frame))) {
            UINT w = 0, h = 0;
            WICPixelFormatGUID format = GUID_NULL;
            frame->GetSize(&w, &h);
            frame->GetPixelFormat(&format);
            pic.bits = IsEqualGUID(format, GUID_WICPixelFormat8bppGray)  ? 8
                       : IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) ? 24
                                                                          : 0;
            if (pic.bits) {
                pic.width = static_cast<int>(w);
                pic.height = static_cast<int>(h);
                pic.stride = ((pic.width * pic.bits + 31) / 32) * 4;
                pic.pixels.resize(static_cast<size_t>(pic.stride) * h);
                if (FAILED(frame->CopyPixels(nullptr, pic.stride, static_cast<UINT>(pic.pixels.size()),
                                             pic.pixels.data())))
                    pic.pixels.clear();
            }
            frame->Release();
        }
        decoder->Release();
    }
    factory->Release();
    return pic;
}

// A BMP file: checks the headers (and the gray palette of an 8-bit one) as it reads.
Picture ReadBmp(const std::string& path)
{
    Picture pic;
    std::vector<BYTE> data = ReadFileBytes(path);
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    if (data.size() < sizeof file + sizeof info)
        return pic;
    memcpy(&file, data.data(), sizeof file);
    memcpy(&info, data.data() + sizeof file, sizeof info);
    EXPECT_EQ(file.bfType, 0x4D42);
    EXPECT_EQ(file.bfSize, data.size());
    EXPECT_EQ(info.biCompression, static_cast<DWORD>(BI_RGB));
    for (int i = 0; info.biBitCount == 8 && i < 256; ++i) {
        const BYTE* q = data.data() + sizeof file + sizeof info + i * 4;
        EXPECT_TRUE(q[0] == i && q[1] == i && q[2] == i) << "palette entry " << i;
    }
    pic.width = info.biWidth;
    pic.height = info.biHeight < 0 ? -info.biHeight : info.biHeight;
    pic.bits = info.biBitCount;
    pic.bottomUp = info.biHeight > 0;
    pic.stride = ((pic.width * pic.bits + 31) / 32) * 4;
    const size_t bytes = static_cast<size_t>(pic.stride) * pic.height;
    if (file.bfOffBits + bytes <= data.size())
        pic.pixels.assign(data.begin() + file.bfOffBits, data.begin() + file.bfOffBits + bytes);
    return pic;
}

uint32_t U32(const std::vector<BYTE>& d, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= d.size())
        memcpy(&v, &d[at], 4);
    return v;
}
bool IsFourCc(const std::vector<BYTE>& d, size_t at, const char* cc)
{
    return at + 4 <= d.size() && memcmp(&d[at], cc, 4) == 0;
}

// An AVI file: the headers of its video stream and the frames of its movi list.
struct Avi {
    bool riff = false;
    uint32_t totalFrames = 0, length = 0, scale = 0, rate = 0;
    BITMAPINFOHEADER format = {};
    std::vector<BYTE> palette;
    std::vector<Picture> frames;
    uint32_t indexEntries = 0;
};

void WalkAvi(const std::vector<BYTE>& d, size_t at, size_t end, Avi* avi)
{
    while (at + 8 <= end) {
        const uint32_t size = U32(d, at + 4);
        const size_t body = at + 8;
        if (body + size > end)
            return;
        if (IsFourCc(d, at, "LIST")) {
            WalkAvi(d, body + 4, body + size, avi);
        } else if (IsFourCc(d, at, "avih")) {
            avi->totalFrames = U32(d, body + 16);
        } else if (IsFourCc(d, at, "strh") && IsFourCc(d, body, "vids")) {
            avi->scale = U32(d, body + 20);
            avi->rate = U32(d, body + 24);
            avi->length = U32(d, body + 32);
        } else if (IsFourCc(d, at, "strf") && size >= sizeof(BITMAPINFOHEADER)) {
            memcpy(&avi->format, &d[body], sizeof avi->format);
            avi->palette.assign(d.begin() + body + sizeof avi->format, d.begin() + body + size);
        } else if (IsFourCc(d, at, "idx1")) {
            avi->indexEntries = size / 16;
        } else if (d[at] == '0' && d[at + 1] == '0' && d[at + 2] == 'd') {
            Picture p;
            p.width = avi->format.biWidth;
            p.height = avi->format.biHeight < 0 ? -avi->format.biHeight : avi->format.biHeight;
            p.bits = avi->format.biBitCount;
            p.bottomUp = avi->format.biHeight > 0;
            p.stride = ((p.width * p.bits + 31) / 32) * 4;
            p.pixels.assign(d.begin() + body, d.begin() + body + size);
            avi->frames.push_back(std::move(p));
        }
        at = body + size + (size & 1);
    }
}

Avi ReadAvi(const std::string& path)
{
    Avi avi;
    std::vector<BYTE> d = ReadFileBytes(path);
    avi.riff = IsFourCc(d, 0, "RIFF") && IsFourCc(d, 8, "AVI ") && U32(d, 4) + 8 == d.size();
    if (avi.riff)
        WalkAvi(d, 12, d.size(), &avi);
    return avi;
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class KvcapCapture : public KvcapTest {
protected:
    void SetUp() override
    {
        KvcapTest::SetUp();
        SetUpSimCameras();
        ASSERT_FALSE(HasFailure());
        m_dir = TempDir("capture");
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("KVSIM_FAULTS", nullptr);
        KvcapTest::TearDown();
    }
    std::string Out(const char* leaf) const { return m_dir + "\\" + leaf; }

    std::string m_dir;
};

TEST_F(KvcapCapture, SavesTheLastFrameAsPngOrBmp)
{
    struct Case {
        const char* args;
        const char* file;
        const char* format;
        int width, height, bits;
        unsigned frames;
        bool gray;  // B = G = R in every pixel
    } cases[] = {
        {"usb1 --size 640x480 --format rgb24 --frames 5", "color.png", "640x480 rgb24", 640, 480, 24, 5, false},
        {"usb1 --frames 3", "color.bmp", "1280x960 rgb24", 1280, 960, 24, 3, false},  // the camera's own
        {"usb1 --size 640x480 --format gray8 --frames 3", "color-gray.png", "640x480 gray8", 640, 480, 8, 3, true},
        {"gige1 --frames 4", "mono.png", "1280x1024 gray8", 1280, 1024, 8, 4, true},
        {"gige1 --size 640x512 --format gray8 --frames 3", "mono.bmp", "640x512 gray8", 640, 512, 8, 3, true},
        // The mono camera in rgb24: the gray picture, its moving square included.
        {"gige1 --size 640x512 --format rgb24 --frames 3", "mono-rgb.bmp", "640x512 rgb24", 640, 512, 24, 3, true},
    };
    for (const Case& c : cases) {
        const std::string path = Out(c.file);
        RunResult r = Kvcap(std::string("capture ") + c.args + " --out " + Quote(path));
        ASSERT_EQ(r.exitCode, 0u) << c.args << ": " << r.err;
        Summary s = ParseSummary(r.out);
        ASSERT_TRUE(s.found) << r.out;
        EXPECT_EQ(s.frames, c.frames) << c.args;
        EXPECT_EQ(s.lost, 0u) << c.args << ": " << r.out;
        EXPECT_EQ(s.last - s.first + 1, c.frames) << c.args << ": " << r.out;
        EXPECT_EQ(s.format, c.format) << c.args;
        EXPECT_EQ(s.saved, path) << c.args;

        const bool png = strstr(c.file, ".png") != nullptr;
        Picture pic = png ? ReadPng(path) : ReadBmp(path);
        EXPECT_EQ(pic.width, c.width) << c.file;
        EXPECT_EQ(pic.height, c.height) << c.file;
        ASSERT_EQ(pic.bits, c.bits) << c.file;
        // The saved frame is the last one counted, upright.
        KvSimFrameInfo info = {};
        ASSERT_TRUE(pic.Decode(&info)) << c.file;
        EXPECT_EQ(info.sequence, s.last) << c.file;
        EXPECT_TRUE(info.upright) << c.file;
        // The colour camera's bars in rgb24 are not gray; the mono camera's are.
        EXPECT_EQ(pic.AllGray(), c.gray) << c.file;
    }
}

TEST_F(KvcapCapture, AviHoldsEveryFrameWithConsecutiveNumbers)
{
    struct Case {
        const char* args;
        const char* file;
        int width, height, bits;
    } cases[] = {
        {"usb1 --size 640x480 --seconds 1", "color.avi", 640, 480, 24},
        {"gige1 --size 640x512 --frames 10", "mono.avi", 640, 512, 8},
    };
    for (const Case& c : cases) {
        const std::string path = Out(c.file);
        RunResult r = Kvcap(std::string("capture ") + c.args + " --out " + Quote(path));
        ASSERT_EQ(r.exitCode, 0u) << c.args << ": " << r.err;
        Summary s = ParseSummary(r.out);
        ASSERT_TRUE(s.found) << r.out;
        EXPECT_EQ(s.lost, 0u) << r.out;
        // Where the platform's mux cannot write, kvcap says so in one line and writes the file.
        size_t note = r.out.find("note: ");
        if (note != std::string::npos) {
            EXPECT_EQ(r.out.find("note: ", note + 1), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("kvcap writes the AVI file itself\n"), std::string::npos) << r.out;
        }

        Avi avi = ReadAvi(path);
        ASSERT_TRUE(avi.riff) << c.file;
        EXPECT_EQ(avi.format.biWidth, c.width) << c.file;
        EXPECT_EQ(avi.format.biHeight, c.height) << c.file;
        EXPECT_EQ(avi.format.biBitCount, c.bits) << c.file;
        if (c.bits == 8) {
            ASSERT_EQ(avi.palette.size(), 1024u);
            for (int i = 0; i < 256; ++i) {
                EXPECT_TRUE(avi.palette[i * 4] == i && avi.palette[i * 4 + 1] == i &&
                            avi.palette[i * 4 + 2] == i) << "palette entry " << i;
            }
        }
        // 30 frames per second from the simulated cameras.
        ASSERT_GT(avi.scale, 0u);
        EXPECT_NEAR(static_cast<double>(avi.rate) / avi.scale, 30.0, 0.1) << c.file;
        ASSERT_EQ(avi.frames.size(), s.frames) << c.file;
        EXPECT_EQ(avi.totalFrames, s.frames);
        EXPECT_EQ(avi.length, s.frames);
        EXPECT_EQ(avi.indexEntries, s.frames);
        if (strstr(c.args, "--seconds 1")) {
            EXPECT_NEAR(s.frames, 31.0, 3.0) << r.out;
        }

        // Every frame carries the next sequence number: the file has all that the summary counts.
        uint32_t expected = s.first;
        for (size_t i = 0; i < avi.frames.size(); ++i) {
            const Picture& f = avi.frames[i];
            ASSERT_EQ(f.pixels.size(), static_cast<size_t>(f.stride) * f.height) << "frame " << i;
            KvSimFrameInfo info = {};
            ASSERT_TRUE(f.Decode(&info)) << c.file << " frame " << i;
            EXPECT_EQ(info.sequence, expected) << c.file << " frame " << i;
            expected = info.sequence + 1;
        }
        EXPECT_EQ(expected - 1, s.last) << c.file;
    }
}

TEST_F(KvcapCapture, SettingsApplyBeforeStreaming)
{
    // Monochrome processing on the colour camera: rgb24 frames with B = G = R.
    const std::string bmp = Out("mono-processing.bmp");
    RunResult r = Kvcap("capture usb1 --size 640x480 --set color=0 --frames 2 --out " + Quote(bmp));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    Picture pic = ReadBmp(bmp);
    ASSERT_EQ(pic.bits, 24);
    EXPECT_TRUE(pic.AllGray());

    // Rates the simulator makes visible: an exposure of 50 ms gives 20 frames per second; a fixed
    // rate of 10 takes one camera frame per slot, which is no loss.
    struct Case {
        const char* args;
        double fps;
    } cases[] = {
        {"usb1 --size 640x480 --set exposure=50000 --set gain=400 --frames 8", 20.0},
        {"gige1 --size 640x512 --set fps=10 --frames 6", 10.0},
    };
    for (const Case& c : cases) {
        r = Kvcap(std::string("capture ") + c.args);
        ASSERT_EQ(r.exitCode, 0u) << c.args << ": " << r.err;
        Summary s = ParseSummary(r.out);
        ASSERT_TRUE(s.rated) << r.out;
        EXPECT_NEAR(s.fps, c.fps, c.fps * 0.1) << r.out;
        EXPECT_EQ(s.lost, 0u) << r.out;
    }
    // The summary says what the camera took.
    r = Kvcap("capture usb1 --size 640x480 --set exposure=20000 --set gain=400 --frames 3");
    EXPECT_NE(r.out.find("  set:     exposure=20000, gain=400\n"), std::string::npos) << r.out;

    // Values out of what the camera reports are refused before streaming, with its range.
    struct Refused {
        const char* set;
        const char* says;
    } refused[] = {
        {"gain=99999", "refuses gain=99999: the range is 100 to 1600"},
        {"exposure=3000000", "refuses exposure=3000000: the range is 1 to 2000000 microseconds"},
        {"fps=60", "refuses fps=60: at 1280x960 the range is 1 to 30 fps"},
    };
    for (const Refused& c : refused) {
        r = Kvcap(std::string("capture usb1 --frames 2 --set ") + c.set);
        EXPECT_EQ(r.exitCode, 1u) << c.set;
        EXPECT_NE(OneErrorLine(r).find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("  frames:"), std::string::npos) << c.set;
    }
}

TEST_F(KvcapCapture, SettingsShowInThePicture)
{
    // 1280x960 is the centre of the 2592x1944 sensor: x 100 lies on the cyan bar, row 300 in the
    // bars and row 900 in the gray ramp (74 there). The factory settings give the bars as they
    // are; each setting changes them as the simulator documents.
    struct Case {
        const char* set;
        int bar[3];  // B, G, R at (100, 300)
        int ramp;    // at (100, 900)
    } cases[] = {
        {"", {255, 255, 0}, 74},
        {"--set exposure=5000", {128, 128, 0}, 37},       // half the light
        {"--set gain=200", {255, 255, 0}, 148},           // twice, the bar at its limit
        {"--set saturation=0", {178, 178, 178}, 74},      // gray
        {"--set contrast=50", {192, 192, 64}, 101},       // halfway to the middle gray
        {"--set gamma=200", {255, 255, 0}, 21},           // the ramp's gray squared
    };
    for (const Case& c : cases) {
        const std::string path = Out("tone.bmp");
        RunResult r = Kvcap(std::string("capture usb1 --size 1280x960 --frames 2 ") + c.set +
                            " --out " + Quote(path));
        ASSERT_EQ(r.exitCode, 0u) << c.set << ": " << r.err;
        Picture pic = ReadBmp(path);
        ASSERT_EQ(pic.bits, 24);
        auto at = [&](int x, int y) {
            const int row = pic.bottomUp ? pic.height - 1 - y : y;
            return &pic.pixels[static_cast<size_t>(row) * pic.stride + x * 3];
        };
        const BYTE* bar = at(100, 300);
        const BYTE* ramp = at(100, 900);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(bar[i], c.bar[i], 1) << c.set << " channel " << i;
            EXPECT_NEAR(ramp[i], c.ramp, 1) << c.set << " channel " << i;
        }
        KvSimFrameInfo info = {};
        EXPECT_TRUE(pic.Decode(&info)) << c.set << ": the data band stays readable";
    }
}

TEST_F(KvcapCapture, SummariesSayWhatHappened)
{
    // Two frames make no rate.
    RunResult r = Kvcap("capture usb1 --size 640x480 --frames 2");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    Summary s = ParseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.frames, 2u);
    EXPECT_FALSE(s.rated) << r.out;
    EXPECT_NE(r.out.find("(too short for a rate: it takes 3 frames over 0.25 s)\n"), std::string::npos) << r.out;

    // Software trigger: one frame per trigger of the filter, at the camera's pace, and said so.
    r = Kvcap("capture usb1 --size 640x480 --set trigger=1 --frames 10");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    s = ParseSummary(r.out);
    ASSERT_TRUE(s.rated) << r.out;
    EXPECT_EQ(s.frames, 10u);
    EXPECT_LT(s.fps, 1000.0) << r.out;
    EXPECT_NE(r.out.find("  trigger: software: the filter triggers the camera once for each frame"),
              std::string::npos) << r.out;

    // External trigger: no frame comes, and the failure says what the camera waits for.
    r = Kvcap("capture usb1 --size 640x480 --set trigger=2 --frames 3");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(OneErrorLine(r).find("delivered no frame within 5 s: in external trigger mode "
                                   "(--set trigger=2) it makes a frame only on a signal at its "
                                   "trigger input"),
              std::string::npos) << r.err;

    // An AVI file at its limit: the summary counts the frames the file holds, though the camera
    // (one that makes frames as fast as they are taken) goes on delivering until kvcap stops.
    const std::string path = Out("limit.avi");
    const std::string config = Out("fast.ini");
    FILE* ini = fopen(config.c_str(), "w");
    ASSERT_NE(ini, nullptr);
    fputs("[Fast]\nSN=SIM00001\nPresets=640x480\nMaxFps=0\n", ini);
    fclose(ini);
    const unsigned frameBytes = 640 * 480 * 3;
    SetEnvironmentVariableA("KVCAP_AVI_LIMIT_BYTES", std::to_string(frameBytes * 5 + 4096).c_str());
    SetEnvironmentVariableA("KVSIM_CONFIG", config.c_str());
    r = Kvcap("capture usb1 --size 640x480 --frames 1000 --out " + Quote(path));
    SetEnvironmentVariableA("KVCAP_AVI_LIMIT_BYTES", nullptr);
    SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(OneErrorLine(r).find("reached the limit of"), std::string::npos) << r.err;
    s = ParseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff);
    EXPECT_GE(avi.frames.size(), 4u);
    EXPECT_EQ(s.frames, avi.frames.size()) << r.out;
    EXPECT_EQ(avi.totalFrames, avi.frames.size());
    EXPECT_EQ(avi.indexEntries, avi.frames.size());
}

// The files of a folder (not its folders).
std::vector<std::string> FolderFiles(const std::string& dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

TEST_F(KvcapCapture, AFailedCaptureLeavesTheFileThatWasThere)
{
    // The user's recordings, each under the name the failing capture is asked for.
    const char* const names[] = {"keep.avi", "keep.png", "new.avi"};
    for (const char* name : names) {
        if (strncmp(name, "keep", 4) != 0)
            continue;
        RunResult made = Kvcap("capture usb1 --size 640x480 --frames 3 --out " + Quote(Out(name)));
        ASSERT_EQ(made.exitCode, 0u) << made.err;
    }
    std::vector<std::vector<BYTE>> before;
    for (const char* name : names)
        before.push_back(ReadFileBytes(Out(name)));
    for (const char* name : names) {
        // External trigger: no frame comes.
        RunResult r = Kvcap("capture usb1 --size 640x480 --set trigger=2 --frames 3 --out " +
                            Quote(Out(name)));
        EXPECT_EQ(r.exitCode, 1u) << name;
        EXPECT_NE(OneErrorLine(r).find("delivered no frame"), std::string::npos) << r.err;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        EXPECT_EQ(ReadFileBytes(Out(names[i])), before[i]) << names[i];
        EXPECT_EQ(FileExists(Out(names[i])), strncmp(names[i], "keep", 4) == 0) << names[i];
    }
    // Nothing else is left in the folder: no half-written file under another name either.
    std::vector<std::string> files = FolderFiles(m_dir);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"keep.avi", "keep.png"}));

    // A capture that succeeds replaces the file with a whole new one.
    RunResult r = Kvcap("capture gige1 --size 640x512 --frames 4 --out " + Quote(Out("keep.avi")));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    Avi avi = ReadAvi(Out("keep.avi"));
    ASSERT_TRUE(avi.riff);
    EXPECT_EQ(avi.format.biHeight, 512);
    EXPECT_EQ(avi.indexEntries, 4u);
    EXPECT_EQ(FolderFiles(m_dir).size(), 2u);
}

TEST_F(KvcapCapture, InfoShowsTheRangeThatSetChecks)
{
    RunResult info = Kvcap("info usb1");
    ASSERT_EQ(info.exitCode, 0u) << info.err;
    const size_t at = info.out.find("  exposure ");
    ASSERT_NE(at, std::string::npos) << info.out;
    long value = 0, lo = 0, hi = 0;
    ASSERT_EQ(sscanf(info.out.c_str() + at, "  exposure %ld range %ld..%ld", &value, &lo, &hi), 3)
        << info.out;
    const std::string range = "the range is " + std::to_string(lo) + " to " + std::to_string(hi) +
                              " microseconds";
    for (long wrong : {lo - 1, hi + 1}) {
        RunResult r = Kvcap("capture usb1 --frames 2 --set exposure=" + std::to_string(wrong));
        EXPECT_EQ(r.exitCode, 1u) << wrong;
        EXPECT_NE(OneErrorLine(r).find(range), std::string::npos) << r.err;
    }
    // Both ends are taken.
    for (long right : {lo, hi}) {
        if (right > 200000)
            continue;  // a long exposure would only make the test slow
        RunResult r = Kvcap("capture usb1 --size 640x480 --frames 2 --set exposure=" + std::to_string(right));
        EXPECT_EQ(r.exitCode, 0u) << right << ": " << r.err;
    }
}

TEST_F(KvcapCapture, ShortCapturesGiveNoRateAboveTheCameras)
{
    // Large frames come bunched at the start; a 30 fps camera never reads faster.
    for (const char* frames : {"3", "12"}) {
        RunResult r = Kvcap(std::string("capture usb1 --size 2592x1944 --frames ") + frames);
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        Summary s = ParseSummary(r.out);
        ASSERT_TRUE(s.found) << r.out;
        if (s.rated) {
            EXPECT_LE(s.fps, 30.5) << r.out;
        }
        if (strcmp(frames, "3") == 0) {
            EXPECT_FALSE(s.rated) << r.out;
        }
    }
    // y800, the name info gives the all-formats gray, is taken as gray8.
    RunResult r = Kvcap("capture usb1 --size 640x480 --format y800 --frames 2");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(ParseSummary(r.out).format, "640x480 gray8");
}

// The fixture's 2 MB file system as a Windows path, or empty (with why) where there is none.
std::string SmallDisk(std::string* why)
{
    char unix[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("KV_FULLDISK_DIR", unix, sizeof unix);
    if (n == 0 || n >= sizeof unix) {
        *why = "KV_FULLDISK_DIR is not set (the test runs under ctest)";
        return std::string();
    }
    std::string path = std::string("Z:") + unix;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    ULARGE_INTEGER freeBytes = {}, total = {};
    if (!GetDiskFreeSpaceExA((path + "\\").c_str(), &freeBytes, &total, nullptr) ||
        total.QuadPart > 8u * 1024 * 1024) {
        *why = path + " is no small file system: the fixture could not mount one (see the output "
                      "of the kvcap_fulldisk_mount test)";
        return std::string();
    }
    return path;
}

TEST_F(KvcapCapture, AFullDiskLeavesNoPartialFileAndAValidAvi)
{
    std::string why;
    const std::string disk = SmallDisk(&why);
    if (disk.empty())
        GTEST_SKIP() << why;
    for (const std::string& name : FolderFiles(disk))
        DeleteFileA((disk + "\\" + name).c_str());

    // A still image larger than the disk: the system's reason, and no file, not even a part.
    for (const char* name : {"big.bmp", "big.png"}) {
        const std::string path = disk + "\\" + name;
        // The PNG of the bars is small: a file that leaves 1 KB makes it too large as well.
        std::string filler;
        if (strstr(name, ".png")) {
            filler = disk + "\\filler";
            ULARGE_INTEGER freeBytes = {};
            ASSERT_TRUE(GetDiskFreeSpaceExA((disk + "\\").c_str(), &freeBytes, nullptr, nullptr));
            std::vector<BYTE> fill(static_cast<size_t>(freeBytes.QuadPart) - 1024, 0x55);
            FILE* f = fopen(filler.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(fill.data(), 1, fill.size(), f);
            fclose(f);
        }
        RunResult r = Kvcap("capture usb1 --size 2592x1944 --frames 3 --out " + Quote(path));
        if (!filler.empty())
            DeleteFileA(filler.c_str());
        EXPECT_EQ(r.exitCode, 1u) << name;
        EXPECT_EQ(OneErrorLine(r), "kvcap: cannot write " + path + ": the disk is full") << r.err;
        EXPECT_NE(r.out.find("  saved:   nothing\n"), std::string::npos) << r.out;
        EXPECT_TRUE(FolderFiles(disk).empty()) << name << ": " << FolderFiles(disk).front();
    }

    // An AVI that fills the disk: closed with the frames that fit and their index.
    const std::string path = disk + "\\full.avi";
    RunResult r = Kvcap("capture usb1 --size 640x480 --frames 30 --out " + Quote(path));
    EXPECT_EQ(r.exitCode, 1u);
    Summary s = ParseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_GE(s.frames, 1u);
    EXPECT_LT(s.frames, 3u);  // 900 KB a frame on 2 MB
    EXPECT_EQ(s.saved, path + " (" + std::to_string(s.frames) + " frames, all it could take)") << r.out;
    EXPECT_EQ(OneErrorLine(r), "kvcap: cannot write " + path + ": the disk is full; " + path +
                                   " holds the " + std::to_string(s.frames) + " frames written before")
        << r.err;
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff) << "not a whole RIFF file";
    EXPECT_EQ(avi.frames.size(), s.frames);
    EXPECT_EQ(avi.totalFrames, s.frames);
    EXPECT_EQ(avi.length, s.frames);
    EXPECT_EQ(avi.indexEntries, s.frames);
    uint32_t expected = s.first;
    for (const Picture& f : avi.frames) {
        KvSimFrameInfo info = {};
        ASSERT_TRUE(f.Decode(&info));
        EXPECT_EQ(info.sequence, expected++);
    }
    EXPECT_EQ(FolderFiles(disk).size(), 1u);

    // Not one frame fits: no file, and the one that was there stays.
    const std::vector<BYTE> kept = ReadFileBytes(path);
    r = Kvcap("capture usb1 --size 2592x1944 --frames 3 --out " + Quote(path));
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(OneErrorLine(r).find("the disk is full: not one frame fitted, so there is no file"),
              std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(path), kept);
    EXPECT_EQ(FolderFiles(disk).size(), 1u);
    DeleteFileA(path.c_str());
}

TEST_F(KvcapCapture, UnwritablePathsAreRefusedBeforeTheCapture)
{
    const std::string folder = Out("folder.avi");
    CreateDirectoryA(folder.c_str(), nullptr);
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {Out("no-such-folder\\frame.png"), "the folder " + Out("no-such-folder") + " does not exist"},
        {Out("no-such-folder\\deeper\\frame.bmp"), "the folder " + Out("no-such-folder") + " does not exist"},
        {"Q:\\frame.png", "there is no drive Q:"},
        {folder, "it is a folder"},
        {m_dir, "it is a folder"},  // a folder without an extension is still a folder
    };
    for (const Case& c : cases) {
        const DWORD start = GetTickCount();
        RunResult r = Kvcap("capture usb1 --seconds 8 --out " + Quote(c.path));
        const DWORD took = GetTickCount() - start;
        EXPECT_EQ(r.exitCode, 1u) << c.path;
        EXPECT_EQ(OneErrorLine(r), "kvcap: cannot write " + c.path + ": " + c.says) << r.err;
        EXPECT_EQ(r.out.find("  frames:"), std::string::npos) << c.path;
        // Before the capture, not after its 8 s.
        EXPECT_LT(took, 5000u) << c.path;
    }
    EXPECT_FALSE(FileExists(Out("no-such-folder")));

    // A path that goes bad during the capture: the summary still says what was captured.
    const std::string late = Out("late.png");
    RunResult lateRun;
    std::thread capture([&] { lateRun = Kvcap("capture usb1 --size 640x480 --seconds 3 --out " + Quote(late)); });
    Sleep(1500);
    CreateDirectoryA(late.c_str(), nullptr);  // where the frame was to go
    capture.join();
    RemoveDirectoryA(late.c_str());
    EXPECT_EQ(lateRun.exitCode, 1u);
    EXPECT_EQ(OneErrorLine(lateRun), "kvcap: cannot write " + late + ": it is a folder") << lateRun.err;
    EXPECT_NE(lateRun.out.find("  frames:  "), std::string::npos) << lateRun.out;
    EXPECT_NE(lateRun.out.find("  saved:   nothing\n"), std::string::npos) << lateRun.out;

    // A path that can be written is left as it was found: no file for the check.
    const std::string fresh = Out("fresh.png");
    RunResult r = Kvcap("capture usb1 --size 1000x1000 --out " + Quote(fresh));
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_FALSE(FileExists(fresh));
}

TEST_F(KvcapCapture, FailuresAreOneLineWithANonZeroExit)
{
    const std::string emptyDir = TempDir("capture-no-sdk");
    struct Case {
        const char* what;
        std::string args;
        DWORD code;
        const char* says;
    } cases[] = {
        {"unknown slot", "capture usb0", 2, "unknown slot 'usb0'"},
        {"unbound slot", "capture usb2", 1, "usb2 (Korvanta USB2.0 CAMERA #2) is not bound to a camera"},
        {"refused size", "capture usb1 --size 1000x1000", 1, "does not offer 1000x1000 (offered: 2592x1944"},
        {"size of the other camera", "capture gige1 --size 640x480", 1, "does not offer 640x480"},
        {"missing SDK", "capture usb1", 1, "the camera SDK is missing"},
        {"camera that will not start", "capture usb1", 1, "did not start"},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        if (what == "missing SDK") {
            ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "Software\\Korvanta\\Settings_X64", "SdkPath",
                                      REG_SZ, emptyDir.c_str(), static_cast<DWORD>(emptyDir.size() + 1)),
                      ERROR_SUCCESS);
        }
        // The simulator in the child process fails every start of the camera.
        if (what == "camera that will not start")
            SetEnvironmentVariableA("KVSIM_FAULTS", "CameraPlay=-1");
        const std::string file = Out("never.png");
        RunResult r = Kvcap(c.args + " --frames 2 --out " + Quote(file));
        SetEnvironmentVariableA("KVSIM_FAULTS", nullptr);
        if (what == "missing SDK") {
            ASSERT_EQ(Kvcap("setup --sdk-path " + Quote(kvtest::BinDir())).exitCode, 0u);
        }

        EXPECT_EQ(r.exitCode, c.code) << c.what << ": " << r.out << r.err;
        const std::string line = OneErrorLine(r);
        EXPECT_NE(line.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("  frames:"), std::string::npos) << c.what;
        EXPECT_FALSE(FileExists(file)) << c.what;
    }
}

// ---- a camera that goes away while kvcap streams --------------------------------------------

// kvcap streams in its own process; this one unplugs and replugs the camera through the
// simulator it has loaded, which reaches every process of the prefix.
class KvcapUnplug : public KvcapCapture {
protected:
    void SetUp() override
    {
        KvcapCapture::SetUp();
        ASSERT_TRUE(m_sim.Bind(kvtest::SimPath().c_str()));
    }
    void TearDown() override
    {
        m_sim.KvSimReset();  // every camera back, in every process
        SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
        KvcapCapture::TearDown();
    }

    // The file kvcap writes a capture into until it is whole (then renamed to path).
    static std::string PartFile(const std::string& path, DWORD processId)
    {
        return path + "." + std::to_string(processId) + ".kvcap-part";
    }

    // Waits until the file has grown to at least bytes (kvcap's own AVI writer writes each
    // frame as it comes): the stream runs. False after timeoutMs.
    static bool WaitForBytes(const std::string& path, ULONGLONG bytes, DWORD timeoutMs)
    {
        const ULONGLONG until = GetTickCount64() + timeoutMs;
        while (GetTickCount64() < until) {
            WIN32_FILE_ATTRIBUTE_DATA a = {};
            if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a) &&
                ((static_cast<ULONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow) >= bytes)
                return true;
            Sleep(20);
        }
        return false;
    }
    static std::string ReadText(const std::string& path)
    {
        // The console's line ends, as the pipes of RunProgram give them.
        std::string text;
        for (BYTE b : ReadFileBytes(path))
            if (b != '\r')
                text += static_cast<char>(b);
        return text;
    }

    KvSimApi m_sim;
};

// The lines kvcap prints as the camera goes and comes.
struct GapLines {
    int lost = 0, back = 0;
    double lostAt = -1, backAt = -1, away = -1;
    unsigned framesBefore = 0;
    long missed = -1;
};

GapLines ParseGapLines(const std::string& out)
{
    GapLines g;
    size_t at = 0;
    while ((at = out.find("  camera lost at ", at)) != std::string::npos) {
        ++g.lost;
        sscanf(out.c_str() + at, "  camera lost at %lf s, after %u frames", &g.lostAt, &g.framesBefore);
        ++at;
    }
    at = 0;
    while ((at = out.find("  camera back at ", at)) != std::string::npos) {
        ++g.back;
        sscanf(out.c_str() + at, "  camera back at %lf s after %lf s away, %ld frames missed",
               &g.backAt, &g.away, &g.missed);
        ++at;
    }
    return g;
}

TEST_F(KvcapUnplug, CaptureRidesOutAGapAndSaysSo)
{
    // 120 frames at 640x480 from usb1 into an AVI; after 30 of them the camera is unplugged
    // for about 2 s, during which `kvcap cameras` shows it missing. The capture says when it
    // went and came back, goes on to its 120 frames, counts the gap and exits with 3.
    const std::string path = Out("gap.avi");
    const std::string outFile = Out("gap.out"), errFile = Out("gap.err");
    KvcapProcess p("capture usb1 --size 640x480 --frames 120 --out " + Quote(path), outFile, errFile);
    ASSERT_TRUE(p.Started());
    const std::string pending = PartFile(path, p.Id());
    const ULONGLONG frameBytes = 640ull * 480 * 3;
    ASSERT_TRUE(WaitForBytes(pending, 30 * frameBytes, 60000)) << ReadText(outFile) << ReadText(errFile);

    const ULONGLONG unplugged = GetTickCount64();
    RunResult away;
    {
        kvtest::SimUnplugged gone(m_sim, "SIM00001");
        ASSERT_EQ(0, gone.Status());
        away = Kvcap("cameras");
        while (GetTickCount64() < unplugged + 2000)
            Sleep(10);
    }
    const double gapSeconds = (GetTickCount64() - unplugged) / 1000.0;
    // Said as it happens: the loss while the camera is away, the return while the capture runs.
    const std::string duringGap = ReadText(outFile);
    const ULONGLONG backBy = GetTickCount64() + 3000;
    std::string afterReturn;
    while ((afterReturn = ReadText(outFile)).find("  camera back at ") == std::string::npos &&
           GetTickCount64() < backBy)
        Sleep(20);
    const bool runningAtReturn = p.Wait(0) == 0xFFFFFFFF;
    RunResult after = Kvcap("cameras");
    const DWORD code = p.Wait(60000);
    const std::string out = ReadText(outFile), err = ReadText(errFile);
    SCOPED_TRACE(out + err);

    // While away the bound slot's camera is missing and the simulator does not list it; after,
    // it opens again (in this prefix's other process too).
    auto lineOf = [](const std::string& text, const std::string& start) {
        size_t at = text.find("\n" + start);
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    EXPECT_EQ(away.exitCode, 0u) << away.err;
    EXPECT_NE(lineOf(away.out, "usb1 ").find("missing      no camera with serial number SIM00001"),
              std::string::npos) << away.out;
    EXPECT_NE(lineOf(away.out, "gige1 ").find("opened"), std::string::npos) << away.out;
    EXPECT_EQ(lineOf(away.out, "SIM00001 "), "") << away.out;
    EXPECT_NE(lineOf(after.out, "usb1 ").find("opened       \"SimCam Color\""), std::string::npos)
        << after.out;
    EXPECT_NE(lineOf(after.out, "SIM00001 ").find(" usb1"), std::string::npos) << after.out;

    EXPECT_NE(duringGap.find("  camera lost at "), std::string::npos) << duringGap;
    EXPECT_EQ(duringGap.find("  camera back at "), std::string::npos) << duringGap;
    EXPECT_NE(afterReturn.find("  camera back at "), std::string::npos) << afterReturn;
    EXPECT_EQ(afterReturn.find("capture usb1"), std::string::npos) << "the summary came already";
    EXPECT_TRUE(runningAtReturn);

    EXPECT_EQ(code, 3u);
    EXPECT_EQ(err, "");
    const GapLines g = ParseGapLines(out);
    ASSERT_EQ(g.lost, 1);
    ASSERT_EQ(g.back, 1);
    EXPECT_GE(g.framesBefore, 30u);
    // Back within the device's retry period (about 1 s) after the replug, plus slack.
    EXPECT_GE(g.away, gapSeconds - 0.2);
    EXPECT_LE(g.away, gapSeconds + 1.6);
    EXPECT_NEAR(g.backAt - g.lostAt, g.away, 0.011);
    // The filter counts the frames of the gap by time at the camera's 30 fps.
    EXPECT_NEAR(static_cast<double>(g.missed), g.away * 30.0, 3.0);
    EXPECT_LT(out.find("  camera lost at "), out.find("  camera back at "));

    Summary s = ParseSummary(out);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.frames, 120u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_TRUE(s.rated);
    EXPECT_NEAR(s.fps, 30.0, 1.5) << "the gap is no part of the rate";
    char gapsLine[160];
    snprintf(gapsLine, sizeof gapsLine, "  gaps:    1 (the camera away %.2f s in all, %ld frames missed)\n",
             g.away, g.missed);
    EXPECT_NE(out.find(gapsLine), std::string::npos) << gapsLine;
    EXPECT_NE(out.find(", then "), std::string::npos) << "the camera numbers its frames anew";

    // The file has the 120 frames; the camera's numbers run on without a gap before the loss,
    // start again once, at the frame after the loss, and run on without a gap after it.
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff);
    EXPECT_EQ(avi.format.biWidth, 640);
    EXPECT_EQ(avi.format.biHeight, 480);
    ASSERT_EQ(avi.frames.size(), 120u);
    EXPECT_EQ(avi.indexEntries, 120u);
    uint32_t previous = 0;
    std::vector<size_t> restarts;
    for (size_t i = 0; i < avi.frames.size(); ++i) {
        KvSimFrameInfo info = {};
        ASSERT_TRUE(avi.frames[i].Decode(&info)) << "frame " << i;
        EXPECT_TRUE(info.upright) << "frame " << i;
        if (i > 0 && info.sequence <= previous) {
            restarts.push_back(i);
        } else if (i > 0) {
            EXPECT_EQ(info.sequence, previous + 1) << "frame " << i;
        }
        previous = info.sequence;
    }
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], g.framesBefore);
}

TEST_F(KvcapUnplug, ACameraNotBackInTimeEndsTheCaptureWithItsFrames)
{
    // A frame-count capture waits for the camera as long as --wait-back says, longer than the
    // 5 s after which a camera that is there but sends nothing counts as stalled, and not for
    // ever: then it ends, keeps the frames from before, and fails.
    const std::string path = Out("notback.avi");
    const std::string outFile = Out("notback.out"), errFile = Out("notback.err");
    KvcapProcess p("capture usb1 --size 640x480 --frames 1000 --wait-back 6.5 --out " + Quote(path),
                   outFile, errFile);
    ASSERT_TRUE(p.Started());
    const std::string pending = PartFile(path, p.Id());
    ASSERT_TRUE(WaitForBytes(pending, 20 * 640ull * 480 * 3, 60000));
    kvtest::SimUnplugged gone(m_sim, "SIM00001");
    const ULONGLONG unplugged = GetTickCount64();
    const DWORD code = p.Wait(30000);
    const double ended = (GetTickCount64() - unplugged) / 1000.0;
    const std::string out = ReadText(outFile), err = ReadText(errFile);
    SCOPED_TRACE(out + err);
    EXPECT_EQ(code, 1u);
    // 6.5 s of waiting, the summary and the process's end under Wine.
    EXPECT_GE(ended, 6.5);
    EXPECT_LE(ended, 8.5);
    const GapLines g = ParseGapLines(out);
    ASSERT_EQ(g.lost, 1);
    EXPECT_EQ(g.back, 0);
    char line[200];
    snprintf(line, sizeof line,
             "kvcap: the camera of usb1 (Korvanta USB2.0 CAMERA #1) went away at %.2f s and was "
             "not back within 6.5 s; the capture ended after %u frames\n",
             g.lostAt, g.framesBefore);
    EXPECT_EQ(err, line);
    Summary s = ParseSummary(out);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.frames, g.framesBefore);
    EXPECT_NE(out.find("  gaps:    1 (the camera away "), std::string::npos);
    EXPECT_NE(out.find("; not back when the stream ended)"), std::string::npos);
    EXPECT_NE(out.find(" frames, up to when the camera went away)"), std::string::npos);
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff);
    ASSERT_EQ(avi.frames.size(), g.framesBefore);
    KvSimFrameInfo info = {};
    ASSERT_TRUE(avi.frames.back().Decode(&info));
    EXPECT_EQ(info.sequence, s.last);
}

TEST_F(KvcapUnplug, ATimedCaptureWhoseTimeEndsInTheGapIsDoneWithItsGap)
{
    // The gap counts in a --seconds capture: its time runs out while the camera is away, and
    // that is a capture done, with a gap.
    const std::string path = Out("timed.avi");
    const std::string outFile = Out("timed.out"), errFile = Out("timed.err");
    KvcapProcess p("capture usb1 --size 640x480 --seconds 2.5 --out " + Quote(path), outFile, errFile);
    ASSERT_TRUE(p.Started());
    const std::string pending = PartFile(path, p.Id());
    ASSERT_TRUE(WaitForBytes(pending, 20 * 640ull * 480 * 3, 60000));
    kvtest::SimUnplugged gone(m_sim, "SIM00001");
    const DWORD code = p.Wait(30000);
    const std::string out = ReadText(outFile), err = ReadText(errFile);
    SCOPED_TRACE(out + err);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(err, "");
    const GapLines g = ParseGapLines(out);
    ASSERT_EQ(g.lost, 1);
    EXPECT_EQ(g.back, 0);
    EXPECT_NE(out.find("; not back when the stream ended)\n"), std::string::npos);
    Summary s = ParseSummary(out);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.frames, g.framesBefore);
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff);
    EXPECT_EQ(avi.frames.size(), g.framesBefore);
}

TEST_F(KvcapUnplug, ACameraBackAtAnotherSizeEndsTheStreamInWords)
{
    // The camera comes back with a smaller sensor (its configuration changed while away): the
    // filter does not resume, and kvcap says what the camera came back as.
    const std::string ini = Out("cameras.ini");
    auto write = [&](const char* text) {
        FILE* f = fopen(ini.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    write("[SimCam Color]\nSN=SIM00001\nPresets=1280x960,640x480\nCurrent=1\n");
    SetEnvironmentVariableA("KVSIM_CONFIG", ini.c_str());  // for kvcap and for this process
    const std::string path = Out("changed.avi");
    const std::string outFile = Out("changed.out"), errFile = Out("changed.err");
    KvcapProcess p("capture usb1 --size 640x480 --frames 1000 --out " + Quote(path), outFile, errFile);
    ASSERT_TRUE(p.Started());
    const std::string pending = PartFile(path, p.Id());
    ASSERT_TRUE(WaitForBytes(pending, 20 * 640ull * 480 * 3, 60000));
    {
        kvtest::SimUnplugged gone(m_sim, "SIM00001");
        write("[SimCam Color]\nSN=SIM00001\nPresets=320x240\nCurrent=0\n");
    }
    const DWORD code = p.Wait(30000);
    const std::string out = ReadText(outFile), err = ReadText(errFile);
    SCOPED_TRACE(out + err);
    EXPECT_EQ(code, 1u);
    const GapLines g = ParseGapLines(out);
    EXPECT_EQ(g.lost, 1);
    char line[240];
    snprintf(line, sizeof line,
             "kvcap: the camera of usb1 (Korvanta USB2.0 CAMERA #1) came back at 320x240, not at "
             "the 640x480 the stream had: the stream ended after %u frames (capture again to "
             "stream it as it is now)\n",
             g.framesBefore);
    EXPECT_EQ(err, line);
    Avi avi = ReadAvi(path);
    ASSERT_TRUE(avi.riff);
    EXPECT_EQ(avi.frames.size(), g.framesBefore);
}

TEST_F(KvcapUnplug, PreviewSaysTheGapInItsTitleAndItsLines)
{
    const std::string outFile = Out("preview.out"), errFile = Out("preview.err");
    KvcapProcess p("preview usb1 --size 640x480 --seconds 8", outFile, errFile);
    ASSERT_TRUE(p.Started());
    HWND window = WaitForWindow(p.Id(), "KvcapPreview", 60000);
    ASSERT_NE(window, nullptr);
    const ULONGLONG until = GetTickCount64() + 30000;
    while (WindowText(window).find(" - frame ") == std::string::npos && GetTickCount64() < until)
        Sleep(20);
    // Unplugged and replugged by kvcap itself, from a third process.
    std::string title;
    RunResult unplug = Kvcap("simulate unplug SIM00001");
    const ULONGLONG by = GetTickCount64() + 3000;
    while ((title = WindowText(window)).find("camera away") == std::string::npos &&
           GetTickCount64() < by)
        Sleep(20);
    RunResult replug = Kvcap("simulate replug SIM00001");
    EXPECT_EQ(unplug.exitCode, 0u) << unplug.err;
    EXPECT_NE(unplug.out.find("SIM00001 unplugged: gone for every program"), std::string::npos)
        << unplug.out;
    EXPECT_EQ(replug.out.find("SIM00001 plugged back in"), 0u) << replug.out;
    RunResult unknown = Kvcap("simulate unplug NOSUCH");
    EXPECT_EQ(unknown.exitCode, 1u);
    EXPECT_EQ(OneErrorLine(unknown), "kvcap: the simulator has no camera NOSUCH (kvcap cameras lists its cameras)");
    const DWORD code = p.Wait(60000);
    const std::string out = ReadText(outFile), err = ReadText(errFile);
    SCOPED_TRACE(out + err);
    EXPECT_NE(title.find("usb1 - SimCam Color - 640x480 rgb24 - frame "), std::string::npos) << title;
    EXPECT_NE(title.find(" - camera away "), std::string::npos) << title;
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(err, "");
    const GapLines g = ParseGapLines(out);
    EXPECT_EQ(g.lost, 1);
    EXPECT_EQ(g.back, 1);
    EXPECT_NE(out.find("; gaps: 1 (the camera away "), std::string::npos);
}

}  // namespace
