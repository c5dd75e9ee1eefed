// The simulated camera SDK as the module meets it: DOZIDARO_X64.dll loaded from the build's bin
// directory, its 56 operations bound by name, frames read back from their pixels.
#include "KvProcessFigures.h"
#include "KvSimTest.h"
#include "KvTestSupport.h"

#include "sdk/CameraSdk.h"
#include "sim/KvSimControl.h"
#include "sim/KvSimFrame.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binds the simulated camera SDK once per process and drives it through function pointers, so the
// tests below call it as a client of the DLL would. LoadSimulator fills this table, the test
// control and the list of missing names. The fixture then resets the simulator around each test
// and closes what the test left open. Most frame checks go through Grab, which waits for a raw
// frame, converts it, releases it and decodes the marks in its pixels into a sequence number and a
// time stamp.
struct Sdk {
// Expanded once per entry of KVSDK_OPERATIONS, so the table follows that list without edits here.
// Each member carries the exported name, which lets g_sdk.CameraPlay(h) read like a direct call;
// it stays null until LoadSimulator binds it.
#define KV_SDK_MEMBER(name, params) PFN_##name name = nullptr;
    KVSDK_OPERATIONS(KV_SDK_MEMBER)
#undef KV_SDK_MEMBER
};

// Doubles as the sign that loading succeeded. Nothing here frees the library, so the pointers in
// g_sdk stay valid for all tests of the process, including those that call from several threads.
HMODULE g_module = nullptr;
Sdk g_sdk;
KvSimApi g_sim;
// Names that could not be bound. An empty list after loading is what LoadSimulator reports as
// success, and SetUp prints the first entry when it is not.
std::vector<std::string> g_missing;

// Loads and binds once per process, as the module's loader would.
bool LoadSimulator()
{
    // Later calls repeat the recorded result instead of binding again, which would append the
    // missing names a second time. If the library could not be loaded, g_module is still null and
    // the next call tries again.
    if (g_module)
        return g_missing.empty();
    g_module = LoadLibraryA(kvtest::BinPath("DOZIDARO_X64.dll").c_str());
    if (!g_module)
        return false;
// The cast goes through void* because GetProcAddress returns a generic function pointer, and a
// direct cast to another signature draws a warning from some compilers. A missing export is noted
// and binding goes on, so g_missing ends up complete.
#define KV_SDK_BIND(name, params)                                                              \
    g_sdk.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void*>(GetProcAddress(g_module, #name))); \
    if (!g_sdk.name)                                                                           \
        g_missing.push_back(#name);
    KVSDK_OPERATIONS(KV_SDK_BIND)
#undef KV_SDK_BIND
    if (!g_sim.Bind())
        g_missing.push_back("KvSim test control");
    return g_missing.empty();
}

// The record is zeroed and carries just the serial number, which is enough for CameraInit to find
// the camera in these tests. snprintf cuts a serial number that is too long and still terminates
// it.
CameraDevInfo DevInfo(const char* sn)
{
    CameraDevInfo info = {};
    snprintf(info.serialNumber, sizeof info.serialNumber, "%s", sn);
    return info;
}

// Writes the text in binary mode, so line ends reach the configuration parser exactly as spelled
// in the test. An existing file of that name is replaced, which the replug test uses to change a
// camera's configuration under the same path.
std::string TempFile(const char* name, const std::string& text)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    // GetTempPathA returns the directory with a trailing backslash, so the name is appended
    // directly.
    std::string path = std::string(dir) + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Reads the performance counter, the clock that the simulator also stamps into its frames. That is
// why tests can compare a decoded time stamp with this value directly, even when it was taken in
// another process on the same machine.
int64_t Qpc()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Turns a difference of counter ticks into seconds. At 10,000,000 ticks per second, for example,
// 50,000 ticks give 0.005.
double Seconds(int64_t ticks)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (double)ticks / (double)f.QuadPart;
}

// The result of one Grab. When the wait fails, status holds the error, handedOut is still set, and
// pixels stays empty with decoded false. The contents of info count only when decoded is true.
struct Frame {
    int status = 0;
    FrameHead head = {};
    // Rows are packed without padding and stored bottom-up. The guard bytes that Grab adds behind
    // them are already cut off.
    std::vector<BYTE> pixels;
    int bitsPerPixel = 24;
    KvSimFrameInfo info = {};
    bool decoded = false;
    int64_t handedOut = 0;  // when the frame wait returned
};

// Gives each test the same start: no configuration named by environment or test control, a reset
// simulator and an empty list of open handles. Tests that open cameras through Open need no
// clean-up of their own, even when an assertion ends them early.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadSimulator()) << "missing: " << (g_missing.empty() ? "the DLL" : g_missing[0]);
        // A null value deletes the variable, so a configuration set in the shell that started the
        // tests cannot replace the default cameras.
        SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
        g_sim.KvSimReset();
    }

    void TearDown() override
    {
        // The status is ignored on purpose: a handle whose camera was unplugged is freed by
        // CameraUnInit, yet the call answers with the device-lost status.
        for (int h : m_open)
            g_sdk.CameraUnInit(h);
        m_open.clear();
        SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
        g_sim.KvSimReset();
        // With the handles of m_open closed, anything still counted was opened outside Open and
        // never closed, or was not freed by CameraUnInit.
        EXPECT_EQ(0, g_sim.KvSimOpenCameraCount());
    }

    // Returns 0 when the camera cannot be opened, a value that is no valid handle. It uses EXPECT
    // because the fatal ASSERT macros need a function returning void; callers that cannot go on
    // without a camera check the result themselves. The handle is remembered for TearDown.
    int Open(const char* sn)
    {
        CameraDevInfo info = DevInfo(sn);
        int h = 0;
        int status = g_sdk.CameraInit(&info, -1, -1, &h);
        EXPECT_EQ(0, status) << "CameraInit " << sn;
        if (status != 0)
            return 0;
        EXPECT_GT(h, 0);
        m_open.push_back(h);
        return h;
    }

    // For a camera that is still plugged in, as it demands status 0. The handle leaves m_open so
    // that TearDown does not close it a second time. For a lost camera use CloseLost, which hands
    // the status back.
    void Close(int h)
    {
        EXPECT_EQ(0, g_sdk.CameraUnInit(h));
        m_open.erase(std::remove(m_open.begin(), m_open.end(), h), m_open.end());
    }

    // Closes a handle whose camera may be gone; the status of CameraUnInit.
    int CloseLost(int h)
    {
        m_open.erase(std::remove(m_open.begin(), m_open.end(), h), m_open.end());
        return g_sdk.CameraUnInit(h);
    }

    // One frame: wait, convert in the current format, release, decode.
    static Frame Grab(int h, UINT timeoutMs = 1000, UINT priority = 1)
    {
        Frame f;
        BYTE* raw = nullptr;
        f.status = g_sdk.CameraGetImageBufferPriority(h, &f.head, &raw, timeoutMs, priority);
        // Taken before the conversion, so the lateness computed from it covers the wait alone and
        // not the time spent copying pixels.
        f.handedOut = Qpc();
        if (f.status != 0)
            return f;
        // The format is asked for after the frame was taken, because the conversion goes by the
        // format set at that moment. The buffer size depends on it: 1280 x 960 needs 3,686,400
        // bytes at 24 bits and 1,228,800 at 8.
        UINT format = 0;
        g_sdk.CameraGetIspOutFormat(h, &format);
        f.bitsPerPixel = (int)KVSDK_FORMAT_BITS(format);
        size_t size = (size_t)f.head.frameWidth * f.head.frameHeight * (f.bitsPerPixel / 8);
        f.pixels.assign(size + 16, 0xCD);  // the tail shows an overrun
        f.status = g_sdk.CameraImageProcess(h, raw, f.pixels.data(), &f.head);
        EXPECT_EQ(0, g_sdk.CameraImageOverlay(h, f.pixels.data(), &f.head));
        // Runs whatever the conversion returned, so a failed conversion does not leave the raw
        // buffer held by the test.
        EXPECT_EQ(0, g_sdk.CameraReleaseImageBuffer(h, raw));
        // The conversion must leave the 16 guard bytes behind the frame as they were; a single
        // changed one means it wrote more than width x height x bytes per pixel.
        for (size_t i = size; i < f.pixels.size(); ++i)
            EXPECT_EQ(0xCD, f.pixels[i]) << "written past the frame";
        f.pixels.resize(size);
        int stride = f.head.frameWidth * (f.bitsPerPixel / 8);
        // The argument true says that the first row in memory is the bottom one. The stride is the
        // packed row, for example 1280 x 3 = 3840 bytes, since converted frames carry no row
        // padding.
        f.decoded = KvSimDecodeFrame(f.pixels.data(), f.head.frameWidth, f.head.frameHeight,
                                     f.bitsPerPixel, stride, true, &f.info);
        return f;
    }

    // Handles that TearDown still has to close. Open adds to it; Close and CloseLost take out of
    // it. It is not locked, so those helpers belong on the test's own thread.
    std::vector<int> m_open;
};

// Pixel of a packed bottom-up frame at (x, y) from the top-left.
const BYTE* PixelAt(const Frame& f, int x, int y)
{
    int bpp = f.bitsPerPixel / 8;
    // Row 0 in memory is the bottom of the picture. In a 1280 x 960 frame of 24 bits, y = 0
    // therefore starts at 959 x 3840 = 3,682,560, the last row of the buffer.
    size_t row = (size_t)(f.head.frameHeight - 1 - y) * f.head.frameWidth * bpp;
    return f.pixels.data() + row + (size_t)x * bpp;
}

// ---- binding, default cameras, open and close ---------------------------------------------

TEST_F(SimTest, ExportsEveryOperationByName)
{
    EXPECT_TRUE(g_missing.empty());
    int n = 0;
// Adds 1 for each name the DLL exports. The fixed total of 56 also pins the length of the list
// itself, so an operation added to or dropped from KVSDK_OPERATIONS shows up here even if
// everything binds.
#define KV_SDK_COUNT(name, params) n += GetProcAddress(g_module, #name) != nullptr;
    KVSDK_OPERATIONS(KV_SDK_COUNT)
#undef KV_SDK_COUNT
    EXPECT_EQ(56, n);
}

TEST_F(SimTest, DefaultCamerasOpenTogetherWithTheirCapabilities)
{
    int color = Open("SIM00001");
    int mono = Open("SIM00002");
    ASSERT_NE(0, color);
    ASSERT_NE(0, mono);
    EXPECT_NE(color, mono);

    // What each default camera must report. The field current indexes presets, and network tells
    // whether the bandwidth query further down is expected to succeed.
    struct Expect {
        int h;
        std::vector<std::pair<int, int>> presets;
        int current;
        int mono;
        bool network;
    } cases[] = {
        {color, {{2592, 1944}, {1920, 1080}, {1280, 960}, {640, 480}}, 2, 0, false},
        {mono, {{1280, 1024}, {640, 512}}, 0, 1, true},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.h);
        CameraCapability cap;
        // Filled with a non-zero pattern first, so a field that CameraGetCapability leaves
        // unwritten cannot pass for a zero.
        memset(&cap, 0xAB, sizeof cap);
        ASSERT_EQ(0, g_sdk.CameraGetCapability(e.h, &cap));
        ASSERT_EQ((int)e.presets.size(), cap.resolutionPresetCount);
        ASSERT_NE(nullptr, cap.resolutionPresets);
        EXPECT_EQ(e.mono, cap.monoSensor);
        EXPECT_EQ(0, cap.reserved0[0]);  // the record is filled, not left over
        EXPECT_LT(cap.analogGainMin, cap.analogGainMax);
        EXPECT_GT(cap.exposureMaxLines, 0u);
        for (size_t i = 0; i < e.presets.size(); ++i) {
            const ResolutionRecord& r = cap.resolutionPresets[i];
            EXPECT_EQ((int)i, r.index);
            EXPECT_EQ(e.presets[i].first, r.width);
            EXPECT_EQ(e.presets[i].second, r.height);
            char text[32];
            // The description is the size with a capital X, for example "1280X960".
            snprintf(text, sizeof text, "%dX%d", e.presets[i].first, e.presets[i].second);
            EXPECT_STREQ(text, r.description);
        }
        ResolutionRecord now = {};
        ASSERT_EQ(0, g_sdk.CameraGetImageResolution(e.h, &now));
        EXPECT_EQ(e.current, now.index);
        EXPECT_EQ(e.presets[e.current].first, now.width);
        double exposure = 0;
        ASSERT_EQ(0, g_sdk.CameraGetExposureTime(e.h, &exposure));
        // An exact comparison is fine: 10000 has an exact double representation and no arithmetic
        // is applied to it here. The unit is the microsecond, as in the configuration key
        // ExposureUs.
        EXPECT_EQ(10000.0, exposure);
        double line = 0;
        ASSERT_EQ(0, g_sdk.CameraGetExposureLineTime(e.h, &line));
        EXPECT_GT(line, 0.0);
        int bandwidth = 1000;
        // The same call with the same arguments has to succeed on the network camera and fail on
        // the USB one, so the status alone tells the two apart.
        int status = g_sdk.CameraSpecialControl(e.h, 0x1000, 0x670, &bandwidth);
        EXPECT_EQ(e.network, status == 0);
        UINT format = 0;
        ASSERT_EQ(0, g_sdk.CameraGetIspOutFormat(e.h, &format));
        EXPECT_EQ(e.mono ? (UINT)IspFormatMono8 : (UINT)IspFormatBgr24, format);
    }
}

TEST_F(SimTest, OpeningFailsForUnknownOrAlreadyOpenCamerasAndClosedHandles)
{
    CameraDevInfo unknown = DevInfo("NOPE0001");
    // An unlikely handle value, so that the check after the failed call can see whether CameraInit
    // touched the output.
    int h = 12345;
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&unknown, -1, -1, &h));
    EXPECT_EQ(12345, h);  // nothing written on failure
    EXPECT_EQ(KvSimStatusBadArgument, g_sdk.CameraInit(nullptr, -1, -1, &h));

    int color = Open("SIM00001");
    CameraDevInfo again = DevInfo("SIM00001");
    // The first handle is still open here, so the second open of the same serial number is refused
    // as busy, not as unknown.
    EXPECT_EQ(KvSimStatusBusy, g_sdk.CameraInit(&again, -1, -1, &h));

    Close(color);
    // A closed handle must be recognised as such, both by an ordinary operation and by a second
    // CameraUnInit. Since the reopened camera gets a different number, a stale handle cannot reach
    // the new session.
    EXPECT_EQ(KvSimStatusBadHandle, g_sdk.CameraPlay(color));
    EXPECT_EQ(KvSimStatusBadHandle, g_sdk.CameraUnInit(color));
    int reopened = Open("SIM00001");  // a closed camera opens again, under a new handle
    EXPECT_NE(color, reopened);
    EXPECT_EQ(KvSimStatusBadHandle, g_sdk.CameraPlay(0));
}

// ---- streaming and frame content -----------------------------------------------------------

TEST_F(SimTest, StreamsConsecutiveDecodableFramesFromBothDefaultCameras)
{
    const char* serials[] = {"SIM00001", "SIM00002"};
    const int sizes[][3] = {{1280, 960, 24}, {1280, 1024, 8}};
    // The first camera is stopped but stays open while the second one runs; TearDown closes both.
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(serials[c]);
        int h = Open(serials[c]);
        ASSERT_EQ(0, g_sdk.CameraPlay(h));
        uint32_t first = 0;
        int64_t lastStamp = 0;
        for (int i = 0; i < 30; ++i) {
            Frame f = Grab(h);
            ASSERT_EQ(0, f.status);
            EXPECT_EQ(sizes[c][0], f.head.frameWidth);
            EXPECT_EQ(sizes[c][1], f.head.frameHeight);
            EXPECT_EQ(sizes[c][2], f.bitsPerPixel);
            ASSERT_TRUE(f.decoded) << "frame " << i;
            EXPECT_TRUE(f.info.upright);
            // The stream is not required to begin at a particular number, so the first decoded
            // sequence becomes the base. Thirty frames must then count up without a gap, which
            // also means that a consumer at this pace misses none.
            if (i == 0)
                first = f.info.sequence;
            EXPECT_EQ(first + (uint32_t)i, f.info.sequence);
            // Time stamps must rise strictly from frame to frame, and the next check keeps them
            // from lying in the future. Starting from 0 lets the first frame pass with any
            // positive stamp.
            EXPECT_GT(f.info.timestamp, lastStamp);
            EXPECT_LE(f.info.timestamp, Qpc());
            lastStamp = f.info.timestamp;
        }
        EXPECT_EQ(0, g_sdk.CameraStop(h));
    }
}

TEST_F(SimTest, FormatsRotationAndOrientation)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    const UINT formats[] = {IspFormatBgr24, IspFormatMono8};
    // All eight combinations run on one stream that is never stopped. The first frame grabbed
    // after a change must already have the new size and format.
    for (UINT format : formats) {
        for (int rotation = 0; rotation < 4; ++rotation) {
            SCOPED_TRACE(testing::Message() << "format " << std::hex << format << " rotation "
                                            << rotation);
            ASSERT_EQ(0, g_sdk.CameraSetIspOutFormat(h, format));
            ASSERT_EQ(0, g_sim.KvSimSetRotation(h, rotation));
            int r = -1;
            ASSERT_EQ(0, g_sdk.CameraGetRotate(h, &r));
            EXPECT_EQ(rotation, r);
            Frame f = Grab(h);
            ASSERT_EQ(0, f.status);
            // Rotations 1 and 3 are quarter turns and exchange the sides, so 1280 x 960 arrives as
            // 960 x 1280. Rotations 0 and 2 keep the size.
            bool swapped = (rotation & 1) != 0;
            EXPECT_EQ(swapped ? 960 : 1280, f.head.frameWidth);
            EXPECT_EQ(swapped ? 1280 : 960, f.head.frameHeight);
            EXPECT_EQ(format == IspFormatMono8 ? 8 : 24, f.bitsPerPixel);
            ASSERT_TRUE(f.decoded);
            EXPECT_TRUE(f.info.upright);

            // Read as top-down, the same bytes are upside down: still decoded, not upright.
            KvSimFrameInfo flipped = {};
            int stride = f.head.frameWidth * f.bitsPerPixel / 8;
            ASSERT_TRUE(KvSimDecodeFrame(f.pixels.data(), f.head.frameWidth, f.head.frameHeight,
                                         f.bitsPerPixel, stride, false, &flipped));
            EXPECT_FALSE(flipped.upright);
            // The sequence number is the same whichever way round the rows are read, so the
            // decoder must find the marks in both orders and report the orientation separately.
            EXPECT_EQ(f.info.sequence, flipped.sequence);
        }
    }
    // The format can change between taking a frame and converting it: the current one counts.
    ASSERT_EQ(0, g_sim.KvSimSetRotation(h, 0));
    ASSERT_EQ(0, g_sdk.CameraSetIspOutFormat(h, IspFormatBgr24));
    // A format the simulator does not know is refused, and the one set before stays in force.
    EXPECT_NE(0, g_sdk.CameraSetIspOutFormat(h, 0x12345678));
    UINT format = 0;
    g_sdk.CameraGetIspOutFormat(h, &format);
    EXPECT_EQ((UINT)IspFormatBgr24, format);
}

TEST_F(SimTest, PictureShowsColourBarsThatFollowRotation)
{
    int h = Open("SIM00001");
    ResolutionRecord full = {};
    CameraCapability cap = {};
    ASSERT_EQ(0, g_sdk.CameraGetCapability(h, &cap));
    // The default resolution is smaller than the sensor and might show just a part of the picture.
    // With the whole sensor in view, the bar positions below can be computed from the width alone.
    full = cap.resolutionPresets[0];  // the whole 2592 x 1944 sensor
    ASSERT_EQ(0, g_sdk.CameraSetImageResolution(h, &full));
    ASSERT_EQ(0, g_sdk.CameraPlay(h));

    Frame up = Grab(h);
    ASSERT_EQ(0, up.status);
    const int W = up.head.frameWidth, H = up.head.frameHeight;
    // Bars from the left: white, yellow, cyan, green, magenta, red, blue, black (B, G, R).
    const BYTE bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                             {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (int b = 0; b < 8; ++b) {
        // Samples the middle of each bar. With W = 2592 a bar is 324 pixels wide: bar 0 is read at
        // 2592 x 1 / 16 = 162 and bar 7 at 2592 x 15 / 16 = 2430, both well away from the edges.
        const BYTE* p = PixelAt(up, W * (2 * b + 1) / 16, H / 2);
        EXPECT_EQ(bars[b][0], p[0]) << "bar " << b;
        EXPECT_EQ(bars[b][1], p[1]) << "bar " << b;
        EXPECT_EQ(bars[b][2], p[2]) << "bar " << b;
    }
    // The ramp below: dark at the left, bright at the right.
    EXPECT_LT(PixelAt(up, 8, H - 4)[0], 16);
    EXPECT_GT(PixelAt(up, W - 8, H - 4)[0], 240);

    // Turned half round, the white bar is at the right and the ramp at the top.
    ASSERT_EQ(0, g_sim.KvSimSetRotation(h, 2));
    Frame down = Grab(h);
    ASSERT_EQ(0, down.status);
    // Column 2592 - 162 = 2430 is the middle of the rightmost bar, where the half turn must have
    // put the white one.
    const BYTE* white = PixelAt(down, W - W / 16, H / 2);
    EXPECT_EQ(255, white[0]);
    EXPECT_EQ(255, white[1]);
    EXPECT_EQ(255, white[2]);
    EXPECT_GT(PixelAt(down, 8, H / 4)[0], 200);  // ramp's bright end, now at the left
    EXPECT_TRUE(down.decoded && down.info.upright);

    // Mirrored left to right: the same as turned, but the ramp stays at the bottom.
    ASSERT_EQ(0, g_sim.KvSimSetRotation(h, 0));
    // The checks below show what the two arguments mean: direction 0 is left to right, and 1
    // switches it on. The rows keep their order, so the ramp is still read near the bottom.
    ASSERT_EQ(0, g_sdk.CameraSetMirror(h, 0, 1));
    Frame mirrored = Grab(h);
    EXPECT_EQ(255, PixelAt(mirrored, W - W / 16, H / 2)[0]);
    EXPECT_EQ(0, PixelAt(mirrored, W / 16, H / 2)[0]);  // black bar now at the left
    EXPECT_GT(PixelAt(mirrored, 8, H - 4)[0], 240);
    EXPECT_TRUE(mirrored.decoded && mirrored.info.upright);  // marks are never mirrored
    ASSERT_EQ(0, g_sdk.CameraSetMirror(h, 0, 0));

    // Monochrome on a colour camera: gray bars in BGR, the luma of each bar's colour.
    ASSERT_EQ(0, g_sdk.CameraSetMonochrome(h, 1));
    Frame gray = Grab(h);
    // Column 2592 x 3 / 16 = 486 is the middle of the second bar.
    const BYTE* yellow = PixelAt(gray, W * 3 / 16, H / 2);
    EXPECT_EQ(yellow[0], yellow[1]);
    EXPECT_EQ(yellow[1], yellow[2]);
    // Yellow has full green and red and no blue, so only their weights, 150 and 77 of 256, take
    // part. In integers (150 + 77) x 255 / 256 gives 226, and the tolerance of 1 allows for
    // another way of rounding.
    EXPECT_NEAR((150 + 77) * 255 / 256, yellow[0], 1);
}

TEST_F(SimTest, DecoderReadsPaddedFlippedAndWideCopiesAndRejectsDamage)
{
    // An odd width, so DIB rows carry padding.
    std::string path = TempFile("kvsim_odd.ini", "[Odd]\nSN=ODD\nPresets=322x241\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(path.c_str()));
    int h = Open("ODD");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    const int W = 322, H = 241;
    for (int bits : {24, 8}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(0, g_sdk.CameraSetIspOutFormat(h, bits == 8 ? IspFormatMono8 : IspFormatBgr24));
        Frame f = Grab(h);
        ASSERT_TRUE(f.decoded);
        const int bpp = bits / 8, packed = W * bpp;
        // One way of copying the frame into a bitmap. The flag bottomUp is what the decoder is
        // told, while flipRows and mirror are what is really done to the pixels; upright is the
        // answer expected from that pair. In "rows reversed" the rows stay bottom-up but the
        // decoder is told top-down, so the picture counts as upside down.
        struct Copy {
            const char* what;
            int outBits;
            bool bottomUp, flipRows, mirror;
            bool upright;
        } copies[] = {
            {"padded bottom-up", bits, true, false, false, true},
            {"padded top-down", bits, false, true, false, true},
            {"rows reversed", bits, false, false, false, false},
            {"mirrored", bits, true, false, true, false},
            {"as 32 bits", 32, true, false, false, true},
        };
        for (const Copy& c : copies) {
            SCOPED_TRACE(c.what);
            // Bitmap rows are rounded up to whole 32-bit words. For W = 322 at 24 bits, (7728 +
            // 31) / 32 = 242 words give 968 bytes against 966 packed. At 8 bits the stride is 324
            // against 322, and at 32 bits the 1288 bytes need no padding.
            const int outBpp = c.outBits / 8, stride = ((W * c.outBits + 31) / 32) * 4;
            // The fill value stays in the padding bytes, so a decoder that took them for pixels
            // would read wrong blocks.
            std::vector<BYTE> dib((size_t)stride * H, 0x77);
            for (int y = 0; y < H; ++y) {
                int from = c.flipRows ? H - 1 - y : y;
                for (int x = 0; x < W; ++x) {
                    int fx = c.mirror ? W - 1 - x : x;
                    const BYTE* s = f.pixels.data() + (size_t)from * packed + (size_t)fx * bpp;
                    BYTE* d = dib.data() + (size_t)y * stride + (size_t)x * outBpp;
                    for (int k = 0; k < outBpp; ++k)
                        d[k] = k < 3 ? s[bpp == 1 ? 0 : k] : 0;
                }
            }
            KvSimFrameInfo info = {};
            ASSERT_TRUE(KvSimDecodeFrame(dib.data(), W, H, c.outBits, stride, c.bottomUp, &info));
            EXPECT_EQ(f.info.sequence, info.sequence);
            EXPECT_EQ(f.info.timestamp, info.timestamp);
            // A mirrored or reversed copy must still give the right sequence and time stamp;
            // orientation affects the upright flag and nothing else.
            EXPECT_EQ(c.upright, info.upright);
        }
        // One data block turned over: the check word no longer matches.
        int b = KvSimBlockSize(W, H);
        std::vector<BYTE> damaged = f.pixels;
        // Covers exactly one block of b x b pixels: the second data row, the sixth column.
        // Coordinates count from the top-left, so the address below turns y round for the
        // bottom-up buffer.
        for (int y = (KvSimDataFirstRow + 1) * b; y < (KvSimDataFirstRow + 2) * b; ++y)
            for (int x = 5 * b; x < 6 * b; ++x)
                for (int k = 0; k < bpp; ++k) {
                    BYTE& p = damaged[(size_t)(H - 1 - y) * packed + (size_t)x * bpp + (size_t)k];
                    // Inverting a value moves it to the other end of the scale, 0 to 255 and back,
                    // so a bit read from this block by its brightness changes.
                    p = (BYTE)(255 - p);
                }
        KvSimFrameInfo info = {};
        EXPECT_FALSE(KvSimDecodeFrame(damaged.data(), W, H, bits, packed, true, &info));
        // The scene without marks (a frame of another source) is not mistaken for one.
        std::vector<BYTE> blank(f.pixels.size(), 0x80);
        EXPECT_FALSE(KvSimDecodeFrame(blank.data(), W, H, bits, packed, true, &info));
    }
    KvSimFrameInfo info = {};
    BYTE tiny[31 * 11 * 3] = {};
    EXPECT_FALSE(KvSimDecodeFrame(tiny, 31, 11, 24, 93, true, &info));
    // The sizes and stride here fit together (640 x 3 = 1920), so the null pointer is the one
    // thing left to refuse. The calls around it cover a frame that is too small and an unsupported
    // depth of 16 bits.
    EXPECT_FALSE(KvSimDecodeFrame(nullptr, 640, 480, 24, 1920, true, &info));
    EXPECT_FALSE(KvSimDecodeFrame(tiny, 20, 10, 16, 40, true, &info));
}

TEST_F(SimTest, ResolutionRecordsChooseFieldOffsetsAndZoom)
{
    int h = Open("SIM00001");  // sensor 2592 x 1944
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    struct Case {
        const char* what;
        ResolutionRecord r;
        int status;  // 0 accepted
        int width, height;
    };
    // Builds a custom record. Index 255 marks a size that is not one of the presets, the value the
    // simulator itself reports for such a size. Starting from zeros matters because records are
    // compared byte by byte below.
    auto rec = [](int x, int y, int fw, int fh, int w, int hh, int za, int zb, int zc, int zd) {
        ResolutionRecord r = {};
        r.index = 255;
        r.fieldHOffset = x;
        r.fieldVOffset = y;
        r.fieldWidth = fw;
        r.fieldHeight = fh;
        r.width = w;
        r.height = hh;
        r.zoomWidthA = za;
        r.zoomHeightA = zb;
        r.zoomWidthB = zc;
        r.zoomHeightB = zd;
        return r;
    };
    // The refused cases leave the 2592 x 1944 sensor by a small margin: 2300 + 320 = 2620 on the
    // right and 1800 + 240 = 2040 at the bottom. The accepted ones show the order in which the
    // output size is chosen: zoom pair B, then a complete zoom pair A, then width and height, then
    // the field itself.
    const Case cases[] = {
        {"roi", rec(100, 50, 320, 240, 320, 240, 0, 0, 0, 0), 0, 320, 240},
        {"size 0 uses the field", rec(0, 0, 400, 300, 0, 0, 0, 0, 0, 0), 0, 400, 300},
        {"zoom A", rec(0, 0, 640, 480, 640, 480, 160, 120, 0, 0), 0, 160, 120},
        {"zoom B wins", rec(0, 0, 640, 480, 640, 480, 160, 120, 80, 64), 0, 80, 64},
        {"half a zoom pair is ignored", rec(0, 0, 640, 480, 640, 480, 160, 0, 0, 0), 0, 640, 480},
        {"whole sensor", rec(0, 0, 2592, 1944, 2592, 1944, 0, 0, 0, 0), 0, 2592, 1944},
        {"past the right edge", rec(2300, 0, 320, 240, 320, 240, 0, 0, 0, 0), KvSimStatusOutOfRange, 0, 0},
        {"past the bottom", rec(0, 1800, 320, 240, 320, 240, 0, 0, 0, 0), KvSimStatusOutOfRange, 0, 0},
        {"negative offset", rec(-2, 0, 320, 240, 320, 240, 0, 0, 0, 0), KvSimStatusOutOfRange, 0, 0},
        {"empty", rec(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), KvSimStatusOutOfRange, 0, 0},
    };
    ResolutionRecord last = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call gets a copy, so the later comparison with c.r is against the record as written
        // in the table.
        ResolutionRecord r = c.r;
        ResolutionRecord before = {};
        g_sdk.CameraGetImageResolution(h, &before);
        EXPECT_EQ(c.status, g_sdk.CameraSetImageResolution(h, &r));
        ResolutionRecord after = {};
        ASSERT_EQ(0, g_sdk.CameraGetImageResolution(h, &after));
        if (c.status != 0) {
            EXPECT_EQ(0, memcmp(&before, &after, sizeof after)) << "a refused record changes nothing";
            continue;
        }
        // An accepted record must come back byte for byte, including the fields that had no
        // effect, such as half a zoom pair.
        EXPECT_EQ(0, memcmp(&c.r, &after, sizeof after));
        Frame f = Grab(h);
        ASSERT_EQ(0, f.status);
        EXPECT_EQ(c.width, f.head.frameWidth);
        EXPECT_EQ(c.height, f.head.frameHeight);
        EXPECT_EQ(0, f.head.zoomWidth);
        last = after;
    }

    // The field's offset picks the part of the sensor: a field inside the red bar (the sixth
    // eighth of the width) is red below the data band.
    ResolutionRecord red = rec(2592 * 5 / 8 + 16, 200, 256, 256, 256, 256, 0, 0, 0, 0);
    ASSERT_EQ(0, g_sdk.CameraSetImageResolution(h, &red));
    Frame f = Grab(h);
    ASSERT_EQ(0, f.status);
    // The field starts at 1620 + 16 = 1636, so column 200 is sensor column 1836. The sixth bar
    // reaches from 1620 to 1943, which puts the whole neighbourhood of the sample in red.
    const BYTE* p = PixelAt(f, 200, 200);
    EXPECT_EQ(0, p[0]);
    EXPECT_EQ(0, p[1]);
    EXPECT_EQ(255, p[2]);
    EXPECT_TRUE(f.decoded);
}

TEST_F(SimTest, TriggerModes)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    int mode = -1;
    ASSERT_EQ(0, g_sdk.CameraGetTriggerMode(h, &mode));
    EXPECT_EQ(0, mode);
    EXPECT_NE(0, g_sdk.CameraSetTriggerMode(h, 3));

    // Software trigger: one frame per trigger, none without.
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 1));
    // Playing in mode 1 without a trigger must produce nothing, so the wait has to run out. The
    // same check after the two triggered frames shows that one trigger gives one frame and no
    // more.
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 100).status);
    ASSERT_EQ(0, g_sdk.CameraSoftTrigger(h));
    Frame a = Grab(h, 100);
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(0, g_sdk.CameraSoftTriggerEx(h, 1));
    Frame b = Grab(h, 100);
    ASSERT_EQ(0, b.status);
    ASSERT_TRUE(a.decoded && b.decoded);
    EXPECT_EQ(a.info.sequence + 1, b.info.sequence);
    // A trigger at once after another still waits for the exposure and read-out: the camera's
    // 30 frames per second bound the triggered frames too.
    EXPECT_GE(Seconds(b.info.timestamp - a.info.timestamp), 0.95 / 30) << "triggered too fast";
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 50).status);

    // External trigger: software triggers make nothing; the test control fires; with
    // priority 0 the frames come oldest first.
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 2));
    // The status is not checked, as the effect is what counts: no frame may follow from a software
    // trigger in mode 2.
    g_sdk.CameraSoftTrigger(h);
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 100, 0).status);
    // All three triggers fire before the first frame is taken, so the frames have to queue up.
    // Taking them with priority 0 must then return them in the order they were made.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, g_sim.KvSimFireTrigger(h));
    uint32_t prev = 0;
    for (int i = 0; i < 3; ++i) {
        Frame f = Grab(h, 100, 0);
        ASSERT_EQ(0, f.status);
        ASSERT_TRUE(f.decoded);
        if (i > 0) {
            EXPECT_EQ(prev + 1, f.info.sequence);
        }
        prev = f.info.sequence;
    }
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 50, 0).status);

    // Back to continuous.
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 0));
    EXPECT_EQ(0, Grab(h).status);
    // Mode 0 is active again, and firing the external trigger must be refused.
    EXPECT_NE(0, g_sim.KvSimFireTrigger(h));  // only in mode 2
}

TEST_F(SimTest, StopEndsAWaitAtOnceAndPlayRestarts)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 1));  // no frame will come by itself
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    // The value 1 stands for "not returned yet"; the waiting thread replaces it with the status of
    // its wait.
    std::atomic<int> status(1);
    int64_t began = Qpc();
    std::thread waiter([&] { status = Grab(h, 5000).status; });
    // Gives the other thread time to get inside the frame wait, since a stop before the wait began
    // would test something else.
    Sleep(100);
    ASSERT_EQ(0, g_sdk.CameraStop(h));
    waiter.join();
    double waited = Seconds(Qpc() - began);
    EXPECT_EQ(KvSimStatusTimeout, status.load());
    // The wait was allowed five seconds. Returning within two, the 100 ms sleep included, shows
    // that the stop ended it and not its own time-out, although the status is the same.
    EXPECT_LT(waited, 2.0) << "the stop did not end the wait";

    // Stopped: no frames.
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 0));
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 100).status);
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    Frame f = Grab(h);
    EXPECT_EQ(0, f.status);
    EXPECT_TRUE(f.decoded);

    // Closing the camera ends a wait too.
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, 1));
    std::thread closer([&] { status = Grab(h, 5000).status; });
    Sleep(100);
    // Closes the handle while another thread is blocked on it. That thread must come back with the
    // bad-handle status, which differs from the time-out that a mere stop gives.
    Close(h);
    closer.join();
    EXPECT_EQ(KvSimStatusBadHandle, status.load());
}

TEST_F(SimTest, RawBuffersAreCheckedAndRstTimeStampRestartsTheCameraClock)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    FrameHead head = {};
    BYTE* raw = nullptr;
    ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
    EXPECT_EQ(0, g_sdk.CameraReleaseImageBuffer(h, raw));
    // The same pointer is refused after its first release, both for a second release and for a
    // conversion. The simulator therefore keeps track of which buffers are handed out and does not
    // accept a pointer because it once was valid.
    EXPECT_EQ(KvSimStatusBadBuffer, g_sdk.CameraReleaseImageBuffer(h, raw));
    std::vector<BYTE> dest(1280 * 960 * 3);
    EXPECT_EQ(KvSimStatusBadBuffer, g_sdk.CameraImageProcess(h, raw, dest.data(), &head));
    BYTE junk[64] = {};
    EXPECT_EQ(KvSimStatusBadBuffer, g_sdk.CameraReleaseImageBuffer(h, junk));
    EXPECT_EQ(KvSimStatusBadArgument, g_sdk.CameraGetImageBufferPriority(h, nullptr, &raw, 10, 1));

    // The head's opaque bytes 28..35 hold microseconds since the camera's time base.
    ASSERT_EQ(0, g_sdk.CameraRstTimeStamp(h));
    Sleep(200);
    ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
    int64_t us = 0;
    // The field is an opaque byte array, so the value is copied out with memcpy, which needs no
    // alignment and breaks no aliasing rule. Offset 4 within the field is byte 28 of the head.
    memcpy(&us, head.reserved24 + 4, sizeof us);
    g_sdk.CameraReleaseImageBuffer(h, raw);
    // About 200 ms have passed since the reset. The lower bound allows for a frame made shortly
    // before the wait began, and the upper one leaves room for a busy machine while still
    // excluding a clock that was not restarted.
    EXPECT_GE(us, 150000);
    EXPECT_LT(us, 2000000);
}

// ---- configuration file --------------------------------------------------------------------

const char* kThreeCameras =
    "; three cameras\n"
    "[Big]\n"
    "SN=CFG00001\n"
    "FriendlyName=Config Cam\n"
    "PortType=NET-10G\n"
    "Sensor=mono\n"
    "Presets=5472x3648, 2736x1824 ,640x480\n"
    "Current=1\n"
    "ExposureUs=20000\n"
    "MaxFps=0\n"
    "Rotation=1\n"
    "GainMin=0\n"
    "GainMax=64\n"
    "Gain=8\n"
    "ContrastMin=-50\n"
    "ContrastMax=50\n"
    "ExposureMaxLines=1000\n"
    "ExposureLineTimeUs=100\n"
    "NetBandwidth=4321\n"
    "\n"
    "[NoPresets]\n"
    "SN=CFG00002\n"
    "Presets=\n"
    "Current=800x600\n"
    "# a comment\n"
    "[Many]\n"
    "SN=CFG00003\n"
    "Presets=64x48,128x96,192x144,256x192,320x240,384x288,448x336,512x384,576x432,640x480,"
    "704x528,768x576,832x624,896x672,960x720,1024x768,1088x816,1152x864,1216x912,1280x960,"
    "1344x1008,1408x1056,1472x1104,1536x1152,1600x1200\n"
    "Current=1600x1200\n";

TEST_F(SimTest, ConfigurationFileReplacesTheDefaultCameras)
{
    std::string path = TempFile("kvsim_three.ini", kThreeCameras);
    // No path is set through the test control here, so the environment variable decides which file
    // is read.
    ASSERT_TRUE(SetEnvironmentVariableA("KVSIM_CONFIG", path.c_str()));

    CameraDevInfo gone = DevInfo("SIM00001");
    int h = 0;
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&gone, -1, -1, &h));

    int big = Open("CFG00001");
    CameraCapability cap = {};
    ASSERT_EQ(0, g_sdk.CameraGetCapability(big, &cap));
    EXPECT_EQ(3, cap.resolutionPresetCount);
    EXPECT_EQ(1, cap.monoSensor);
    EXPECT_EQ(0, cap.analogGainMin);
    EXPECT_EQ(64, cap.analogGainMax);
    EXPECT_EQ(-50, cap.contrastMin);
    EXPECT_EQ(1000u, cap.exposureMaxLines);
    // This entry has a blank on each side in the file, so the preset list has to be trimmed around
    // its commas.
    EXPECT_EQ(2736, cap.resolutionPresets[1].width);
    ResolutionRecord r = {};
    g_sdk.CameraGetImageResolution(big, &r);
    EXPECT_EQ(1, r.index);
    int rotation = 0;
    g_sdk.CameraGetRotate(big, &rotation);
    EXPECT_EQ(1, rotation);
    int gain = 0;
    g_sdk.CameraGetAnalogGain(big, &gain);
    EXPECT_EQ(8, gain);
    double e = 0;
    g_sdk.CameraGetExposureTime(big, &e);
    EXPECT_EQ(20000.0, e);
    int bw = 0;
    // The configured NetBandwidth comes back because the port type is a network one. The same
    // query on the second camera, whose section names no port type, is answered as not supported.
    EXPECT_EQ(0, g_sdk.CameraSpecialControl(big, 0x1000, 0x670, &bw));
    EXPECT_EQ(4321, bw);
    ASSERT_EQ(0, g_sdk.CameraPlay(big));
    Frame f = Grab(big);
    ASSERT_EQ(0, f.status);
    EXPECT_EQ(1824, f.head.frameWidth);  // rotated 2736 x 1824
    EXPECT_EQ(2736, f.head.frameHeight);
    EXPECT_TRUE(f.decoded && f.info.upright);

    int none = Open("CFG00002");
    ASSERT_EQ(0, g_sdk.CameraGetCapability(none, &cap));
    EXPECT_EQ(0, cap.resolutionPresetCount);
    g_sdk.CameraGetImageResolution(none, &r);
    // The preset list is empty and Current gives a size of its own, so the camera runs at 800 x
    // 600 under index 255, the mark of a size outside the presets.
    EXPECT_EQ(255, r.index);
    EXPECT_EQ(800, r.width);
    EXPECT_EQ(600, r.height);
    EXPECT_EQ(KvSimStatusNotSupported, g_sdk.CameraSpecialControl(none, 0x1000, 0x670, &bw));

    int many = Open("CFG00003");
    ASSERT_EQ(0, g_sdk.CameraGetCapability(many, &cap));
    EXPECT_EQ(25, cap.resolutionPresetCount);
    EXPECT_STREQ("1600X1200", cap.resolutionPresets[24].description);
    g_sdk.CameraGetImageResolution(many, &r);
    // Current was written as a size, 1600x1200, and has to be matched to the preset of that size,
    // the last of 25, not treated as a custom size.
    EXPECT_EQ(24, r.index);

    // The test control's path wins over the environment.
    std::string other = TempFile("kvsim_one.ini", "[One]\nSN=ONE\nPresets=320x240\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(other.c_str()));
    int one = Open("ONE");
    EXPECT_NE(0, one);
    CameraDevInfo cfg = DevInfo("CFG00003");
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&cfg, -1, -1, &h));
}

// KvSimListCameras' text, or "<error>".
std::string SimCameraList()
{
    // Called without a buffer, the function returns the length it needs, the terminating zero
    // included, or a negative value if the configuration cannot be read.
    int need = g_sim.KvSimListCameras(nullptr, 0);
    if (need < 0)
        return std::string("<error>");
    std::string text(static_cast<size_t>(need), '\0');
    g_sim.KvSimListCameras(&text[0], need);
    // Building the result from the C string drops the terminating zero that the buffer still
    // contains, so the text can be compared with a literal.
    return std::string(text.c_str());
}

TEST_F(SimTest, ListCamerasGivesTheCamerasCameraInitWouldFind)
{
    const auto list = SimCameraList;
    // One line per camera with tabs between the fields: serial number, name, port type, and colour
    // or mono. The second list below shows that a camera without FriendlyName takes its section
    // name.
    EXPECT_EQ(list(), "SIM00001\tSimCam Color\tUSB2.0\tcolor\nSIM00002\tSimCam Mono\tNET-1000M\tmono\n");
    std::string one = TempFile("kvsim_list.ini", "[Bench]\nSN=B1\nPortType=NET-10G\nSensor=mono\nPresets=64x48\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(one.c_str()));
    EXPECT_EQ(list(), "B1\tBench\tNET-10G\tmono\n");
    std::string bad = TempFile("kvsim_list_bad.ini", "[Bench]\nSN=B1\nColour=red\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(bad.c_str()));
    EXPECT_EQ(list(), "<error>");
    char why[256] = {};
    g_sim.KvSimGetConfigError(why, sizeof why);
    EXPECT_NE(std::string(why).find("unknown key"), std::string::npos) << why;
    g_sim.KvSimSetConfigPath(nullptr);
}

TEST_F(SimTest, ConfigurationBesideTheDllIsUsedWhenNoOtherIsNamed)
{
    // A file left beside the DLL would be found by each later test that names no other
    // configuration. The destructor removes it also when an assertion leaves the test early.
    struct RemoveAfter {
        std::string path;
        ~RemoveAfter() { DeleteFileA(path.c_str()); }
    } beside{kvtest::BinPath("DOZIDARO_X64.ini")};
    std::ofstream(beside.path, std::ios::binary) << "[Here]\nSN=BESIDE\nPresets=320x240\n";

    int h = Open("BESIDE");
    EXPECT_NE(0, h);
    CameraDevInfo info = DevInfo("SIM00001");
    int other = 0;
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&info, -1, -1, &other));

    // The environment names another file, which wins.
    std::string named = TempFile("kvsim_env.ini", "[Env]\nSN=ENV\nPresets=320x240\n");
    SetEnvironmentVariableA("KVSIM_CONFIG", named.c_str());
    EXPECT_NE(0, Open("ENV"));
    info = DevInfo("BESIDE");
    // BESIDE is closed before it is asked for again, so no open handle plays a part in the
    // refusal; the serial number is simply absent from the file now in force.
    Close(h);
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&info, -1, -1, &other));
}

TEST_F(SimTest, MalformedConfigurationFailsCameraInitWithAReason)
{
    // Each text is a complete file with one fault, and reason is the part of the message that
    // names it, with the line number where the parser can give one. In the second case the last
    // size ends in a letter O, not a zero.
    struct Case {
        const char* text;
        const char* reason;  // part of the error text
    } cases[] = {
        {"[A]\nSN=X\nPresets=640x480\nColour=red\n", "line 4: unknown key 'Colour'"},
        {"[A]\nSN=X\nPresets=640x480,64O\n", "line 3: bad preset size"},
        {"[A]\nFriendlyName=no serial\nPresets=640x480\n", "no SN"},
        {"[A]\nSN=X\nPresets=640x480\nCurrent=3\n", "preset 3"},
        {"[A]\nSN=X\nPresets=640x480\n[B]\nSN=X\nPresets=640x480\n", "used twice"},
        {"SN=X\n", "line 1: key outside"},
        {"[A]\nSN=X\nthis is not a key\n", "line 3: expected"},
        {"[A\nSN=X\n", "line 1: bad section"},
        {"[A]\nSN=X\nSensor=infrared\nPresets=640x480\n", "Sensor"},
        {"[A]\nSN=X\nPresets=\n", "no sensor size"},
        {"[A]\nSN=X\nPresets=640x480\nRotation=4\n", "Rotation"},
        {"[A]\nSN=X\nPresets=640x480\nGainMin=10\nGainMax=5\n", "minimum above maximum"},
        {"[A]\nSN=X\nPresets=640x480\nSensorWidth=320\nSensorHeight=240\n", "larger than the sensor"},
        {"[A]\nSN=X\nPresets=640x480\nMaxFps=fast\n", "MaxFps"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case writes a file of its own name, so the simulator sees a new path every time and
        // cannot answer from a file read before.
        std::string path = TempFile(("kvsim_bad" + std::to_string(i++) + ".ini").c_str(), c.text);
        ASSERT_EQ(0, g_sim.KvSimSetConfigPath(path.c_str()));
        CameraDevInfo info = DevInfo("X");
        int h = 777;
        EXPECT_EQ(KvSimStatusConfigError, g_sdk.CameraInit(&info, -1, -1, &h));
        EXPECT_EQ(777, h);
        char error[512] = {};
        EXPECT_GT(g_sim.KvSimGetConfigError(error, sizeof error), 0);
        EXPECT_NE(nullptr, strstr(error, c.reason)) << error;
    }
    // A file that was named but does not exist is an error. There is no silent return to the
    // default cameras, although SIM00001 would be found among them.
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath("C:\\no\\such\\file.ini"));
    CameraDevInfo info = DevInfo("SIM00001");
    int h = 0;
    EXPECT_EQ(KvSimStatusConfigError, g_sdk.CameraInit(&info, -1, -1, &h));

    // Back to the defaults, and the error is gone.
    g_sim.KvSimSetConfigPath(nullptr);
    int ok = Open("SIM00001");
    EXPECT_NE(0, ok);
    // Called without a buffer it returns the length of the error text, which must be 0 after a
    // configuration that could be used.
    EXPECT_EQ(0, g_sim.KvSimGetConfigError(nullptr, 0));
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(SimTest, SettingsClampToTheirRangesAndReadBack)
{
    std::string path = TempFile("kvsim_ranges.ini",
                                "[R]\nSN=R1\nPresets=640x480\nGainMin=10\nGainMax=20\n"
                                "ContrastMin=-5\nContrastMax=5\nSaturationMin=0\nSaturationMax=9\n"
                                "SharpnessMin=1\nSharpnessMax=3\nGammaMin=50\nGammaMax=60\n"
                                "ExposureMaxLines=500\nExposureLineTimeUs=10\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(path.c_str()));
    int h = Open("R1");
    // The five settings share one signature for setting and one for getting, so the pointer types
    // of the contrast pair serve for all of them.
    struct Ranged {
        const char* name;
        PFN_CameraSetContrast set;
        PFN_CameraGetContrast get;
        int min, max;
    } ranged[] = {
        {"gain", g_sdk.CameraSetAnalogGain, g_sdk.CameraGetAnalogGain, 10, 20},
        {"contrast", g_sdk.CameraSetContrast, g_sdk.CameraGetContrast, -5, 5},
        {"saturation", g_sdk.CameraSetSaturation, g_sdk.CameraGetSaturation, 0, 9},
        {"sharpness", g_sdk.CameraSetSharpness, g_sdk.CameraGetSharpness, 1, 3},
        {"gamma", g_sdk.CameraSetGamma, g_sdk.CameraGetGamma, 50, 60},
    };
    for (const Ranged& r : ranged) {
        SCOPED_TRACE(r.name);
        int v = 12345;
        // Values out of range are accepted and clamped. For the gain, with its range of 10 to 20,
        // setting 120 reads back as 20 and -90 as 10, while 11 lies inside and is kept.
        ASSERT_EQ(0, r.set(h, r.max + 100));
        ASSERT_EQ(0, r.get(h, &v));
        EXPECT_EQ(r.max, v);
        ASSERT_EQ(0, r.set(h, r.min - 100));
        r.get(h, &v);
        EXPECT_EQ(r.min, v);
        ASSERT_EQ(0, r.set(h, r.min + 1));
        r.get(h, &v);
        EXPECT_EQ(r.min + 1, v);
        EXPECT_EQ(KvSimStatusBadArgument, r.get(h, nullptr));
    }
    double e = 0;
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(h, 1e9));
    g_sdk.CameraGetExposureTime(h, &e);
    EXPECT_EQ(5000.0, e);  // 500 lines of 10 us
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(h, 1234.5));
    g_sdk.CameraGetExposureTime(h, &e);
    // The value is not a multiple of the 10 us line time, so this also shows that an exposure
    // within range is stored as given and not rounded to whole lines.
    EXPECT_EQ(1234.5, e);

    int v = -1;
    ASSERT_EQ(0, g_sdk.CameraSetAeState(h, 1));
    g_sdk.CameraGetAeState(h, &v);
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, g_sdk.CameraSetAeTarget(h, 5000));
    ASSERT_EQ(0, g_sdk.CameraSetMonochrome(h, 1));
    g_sdk.CameraGetMonochrome(h, &v);
    EXPECT_EQ(1, v);
    // Alternating 0 and 1 over the eight lines makes a mix-up of neighbouring lines visible. All
    // are set before the first is read, so one line overwriting another would show too.
    for (int line = 0; line < 8; ++line)
        ASSERT_EQ(0, g_sdk.CameraSetIOState(h, line, (UINT)(line & 1)));
    for (int line = 0; line < 8; ++line) {
        UINT s = 99;
        ASSERT_EQ(0, g_sdk.CameraGetIOState(h, line, &s));
        EXPECT_EQ((UINT)(line & 1), s);
    }
    UINT s = 0;
    EXPECT_NE(0, g_sdk.CameraGetIOState(h, 8, &s));
    EXPECT_NE(0, g_sdk.CameraSetIOState(h, -1, 1));

    // The calls run while the array is being initialised, in the order written; the loop below
    // merely checks the statuses collected. A new command needs just another entry here.
    struct Command {
        const char* what;
        int status;
    } commands[] = {
        {"signal type 3", g_sdk.CameraSetExtTrigSignalType(h, 3)},
        {"strobe 1", g_sdk.CameraSetStrobeMode(h, 1)},
        {"frame speed 3", g_sdk.CameraSetFrameSpeed(h, 3)},
        {"mirror", g_sdk.CameraSetMirror(h, 1, 1)},
        {"white balance", g_sdk.CameraSetOnceWB(h)},
        {"anti-flick", g_sdk.CameraSetAntiFlick(h, 1)},
        {"jitter", g_sdk.CameraSetExtTrigJitterTime(h, 100)},
        {"delay", g_sdk.CameraSetExtTrigDelayTime(h, 0xFFFFFF)},
        {"strobe delay", g_sdk.CameraSetStrobeDelayTime(h, 5)},
        {"mask", g_sdk.CameraSetParameterMask(h, 0xFFFFFFFF)},
        {"rst", g_sdk.CameraRstTimeStamp(h)},
    };
    for (const Command& c : commands)
        EXPECT_EQ(0, c.status) << c.what;
    // From here on each call is just outside what the table above showed to be accepted, for
    // example signal type 4 after 3 and frame speed 4 after 3.
    EXPECT_NE(0, g_sdk.CameraSetExtTrigSignalType(h, 4));
    EXPECT_NE(0, g_sdk.CameraSetStrobeMode(h, 2));
    EXPECT_NE(0, g_sdk.CameraSetFrameSpeed(h, 4));
    EXPECT_NE(0, g_sdk.CameraSetMirror(h, 2, 1));
    EXPECT_NE(0, g_sdk.CameraSpecialControl(h, 0x1000, 0x670, nullptr));
}

TEST_F(SimTest, ParameterSetsSaveLoadAndFactoryDefaults)
{
    int h = Open("SIM00001");
    int gain = 0;
    g_sdk.CameraGetAnalogGain(h, &gain);
    const int factoryGain = gain;
    ASSERT_EQ(0, g_sdk.CameraSetAnalogGain(h, factoryGain + 100));
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(h, 30000));
    ASSERT_EQ(0, g_sdk.CameraSaveParameter(h, 2));
    // Set 255 brings back the factory values. It must do so although set 2 has just been saved
    // with others, and loading set 2 afterwards must restore both gain and exposure.
    ASSERT_EQ(0, g_sdk.CameraLoadParameter(h, 255));
    g_sdk.CameraGetAnalogGain(h, &gain);
    EXPECT_EQ(factoryGain, gain);
    double e = 0;
    g_sdk.CameraGetExposureTime(h, &e);
    EXPECT_EQ(10000.0, e);
    ASSERT_EQ(0, g_sdk.CameraLoadParameter(h, 2));
    g_sdk.CameraGetAnalogGain(h, &gain);
    EXPECT_EQ(factoryGain + 100, gain);
    g_sdk.CameraGetExposureTime(h, &e);
    EXPECT_EQ(30000.0, e);
    EXPECT_NE(0, g_sdk.CameraSaveParameter(h, 4));
    EXPECT_NE(0, g_sdk.CameraLoadParameter(h, 5));

    // Saved sets outlive the handle; a reopened camera starts from the factory values.
    Close(h);
    // Reopening alone gives the factory gain; the saved one returns when set 2 is loaded. Saving
    // therefore stores a set without making it the start-up state.
    h = Open("SIM00001");
    g_sdk.CameraGetAnalogGain(h, &gain);
    EXPECT_EQ(factoryGain, gain);
    ASSERT_EQ(0, g_sdk.CameraLoadParameter(h, 2));
    g_sdk.CameraGetAnalogGain(h, &gain);
    EXPECT_EQ(factoryGain + 100, gain);
}

// ---- test control --------------------------------------------------------------------------

TEST_F(SimTest, CallLogRecordsOperationsPerHandle)
{
    g_sdk.CameraSdkInit(1);
    EXPECT_EQ(1, g_sim.KvSimGetLanguage());
    int a = Open("SIM00001");
    int b = Open("SIM00002");
    g_sdk.CameraSetExposureTime(a, 5000);
    g_sdk.CameraSetTriggerMode(b, 2);
    // Mode 9 is refused, but the call still counts and appears in the log with its status.
    g_sdk.CameraSetTriggerMode(b, 9);

    EXPECT_EQ(1, g_sim.KvSimCountCalls(a, "CameraSetExposureTime"));
    EXPECT_EQ(0, g_sim.KvSimCountCalls(b, "CameraSetExposureTime"));
    EXPECT_EQ(2, g_sim.KvSimCountCalls(b, "CameraSetTriggerMode"));
    EXPECT_EQ(2, g_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraInit"));
    // Calls that belong to no camera, such as CameraSdkInit, are logged under handle 0.
    EXPECT_EQ(1, g_sim.KvSimCountCalls(0, "CameraSdkInit"));

    // The log follows the usual pattern of two calls: ask for the length without a buffer, then
    // fetch. The length includes the terminating zero, which the resize below takes off again.
    int need = g_sim.KvSimGetCallLog(b, nullptr, 0);
    std::string log((size_t)need, '\0');
    ASSERT_EQ(need, g_sim.KvSimGetCallLog(b, &log[0], need));
    log.resize((size_t)need - 1);
    // CameraInit appears in the log of the handle it created, with the serial number in place of
    // the record it was given. The log holds one line per call, in call order.
    std::string expected = "CameraInit(SN=\"SIM00002\", -1, -1) = 0\n"
                           "CameraSetTriggerMode(" + std::to_string(b) + ", 2) = 0\n"
                           "CameraSetTriggerMode(" + std::to_string(b) + ", 9) = " +
                           std::to_string(KvSimStatusBadArgument) + "\n";
    EXPECT_EQ(expected, log);

    char small[16];
    // A buffer that is too small still yields the full length as the result, so a caller can tell
    // that the text was cut. Of the 16 bytes, 15 hold text and one the terminator.
    EXPECT_EQ(need, g_sim.KvSimGetCallLog(b, small, sizeof small));
    EXPECT_EQ(15u, strlen(small));  // cut, and terminated

    g_sim.KvSimClearCallLog(b);
    EXPECT_EQ(0, g_sim.KvSimCountCalls(b, "CameraSetTriggerMode"));
    EXPECT_EQ(1, g_sim.KvSimCountCalls(a, "CameraSetExposureTime"));
    g_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    // An empty log needs one byte, the terminating zero.
    EXPECT_EQ(1, g_sim.KvSimGetCallLog(KVSIM_ALL_HANDLES, nullptr, 0));
}

TEST_F(SimTest, InjectedFaultsReturnTheChosenStatusOnceNTimesOrAlways)
{
    int a = Open("SIM00001");
    int b = Open("SIM00002");

    // Handle 0 lets the fault hit the next call on whichever handle makes it, here b. With a count
    // of 1 the second call works again.
    ASSERT_EQ(0, g_sim.KvSimInjectFault("CameraPlay", 0, -77, 1));
    EXPECT_EQ(-77, g_sdk.CameraPlay(b));
    EXPECT_EQ(0, g_sdk.CameraPlay(b));

    // Bound to handle a for two calls. The call on b in between neither sees the fault nor uses up
    // one of the two.
    ASSERT_EQ(0, g_sim.KvSimInjectFault("CameraGetExposureTime", a, -5, 2));
    double e = -1;
    EXPECT_EQ(0, g_sdk.CameraGetExposureTime(b, &e));  // another handle: not its fault
    EXPECT_EQ(-5, g_sdk.CameraGetExposureTime(a, &e));
    EXPECT_EQ(-5, g_sdk.CameraGetExposureTime(a, &e));
    EXPECT_EQ(0, g_sdk.CameraGetExposureTime(a, &e));
    EXPECT_EQ(10000.0, e);

    ASSERT_EQ(0, g_sim.KvSimInjectFault("CameraGetImageBufferPriority", b, -1, KVSIM_ALWAYS));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(-1, Grab(b, 10).status);
    // A count of 0 removes the fault that was set to stay.
    ASSERT_EQ(0, g_sim.KvSimInjectFault("CameraGetImageBufferPriority", b, 0, 0));
    EXPECT_EQ(0, Grab(b).status);

    ASSERT_EQ(0, g_sim.KvSimInjectFault("CameraInit", 0, -3, 1));
    // The camera is closed by hand here, so its handle must also be taken out of m_open, or
    // TearDown would close it again.
    g_sdk.CameraUnInit(a);
    m_open.erase(std::find(m_open.begin(), m_open.end(), a));
    CameraDevInfo info = DevInfo("SIM00001");
    int h = 0;
    EXPECT_EQ(-3, g_sdk.CameraInit(&info, -1, -1, &h));
    // Camera b is the one still open: the injected failure of CameraInit must not have opened
    // anything behind its status.
    EXPECT_EQ(1, g_sim.KvSimOpenCameraCount());

    int need = g_sim.KvSimGetCallLog(0, nullptr, 0);
    std::string log((size_t)need, '\0');
    g_sim.KvSimGetCallLog(0, &log[0], need);
    EXPECT_NE(std::string::npos, log.find("CameraInit(SN=\"SIM00001\", -1, -1) = -3 (injected)"));

    // A reset clears every fault.
    g_sim.KvSimInjectFault("CameraStop", 0, -9, KVSIM_ALWAYS);
    g_sim.KvSimReset();
    // The handle itself survives the reset; the faults are gone but the camera is still open.
    EXPECT_EQ(0, g_sdk.CameraStop(b));
}

TEST_F(SimTest, OversizeEmptyAndStalledFrames)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    // The last argument limits the override to two frames, so the third must be back at the 1280 x
    // 960 set on the camera.
    ASSERT_EQ(0, g_sim.KvSimOverrideFrameSize(h, 2000, 1500, 2));
    for (int i = 0; i < 2; ++i) {
        Frame f = Grab(h);
        ASSERT_EQ(0, f.status);
        EXPECT_EQ(2000, f.head.frameWidth);
        EXPECT_EQ(1500, f.head.frameHeight);
        EXPECT_TRUE(f.decoded);
    }
    Frame normal = Grab(h);
    EXPECT_EQ(1280, normal.head.frameWidth);

    ASSERT_EQ(0, g_sim.KvSimOverrideFrameSize(h, 0, 0, 1));
    FrameHead head;
    // Filled with a pattern, so the zeros checked below must have been written by the call. An
    // empty frame is handed out with status 0 like any other; its size is the sign.
    memset(&head, 0x5A, sizeof head);
    BYTE* raw = nullptr;
    ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
    EXPECT_EQ(0, head.frameWidth);
    EXPECT_EQ(0, head.frameHeight);
    BYTE sentinel[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, g_sdk.CameraImageProcess(h, raw, sentinel, &head));
    EXPECT_EQ(1, sentinel[0]);  // nothing written
    g_sdk.CameraReleaseImageBuffer(h, raw);

    Frame before = Grab(h);
    ASSERT_EQ(0, g_sim.KvSimStall(h, 300));
    // The wait of 150 ms ends inside the stall of 300 ms. The next wait lasts long enough to see
    // the stream resume.
    EXPECT_EQ(KvSimStatusTimeout, Grab(h, 150).status);
    Frame after = Grab(h, 1000);
    ASSERT_EQ(0, after.status);
    ASSERT_TRUE(before.decoded && after.decoded);
    // The clock ran on through the stall: frames made meanwhile are missing.
    EXPECT_GE(after.info.sequence, before.info.sequence + 5);
}

// ---- timing --------------------------------------------------------------------------------

TEST_F(SimTest, RunsAtItsRateAndShowsGapsToASlowConsumer)
{
    int h = Open("SIM00002");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    // Takes the first frame out of the measurement, so that the start of the stream does not count
    // towards the rate.
    Grab(h);
    int64_t t0 = Qpc();
    Frame first = Grab(h);
    Frame last;
    for (int i = 0; i < 30; ++i)
        last = Grab(h);
    double seconds = Seconds(Qpc() - t0);
    double fps = 30.0 / seconds;
    printf("[ sim      ] MaxFps 30: %.1f frames/s measured\n", fps);
    // The limits are wide on purpose, since the machine's load moves the figure. The exact claim
    // is the one on sequence numbers: thirty further frames, none lost.
    EXPECT_GT(fps, 10.0);
    EXPECT_LT(fps, 60.0);
    ASSERT_TRUE(first.decoded && last.decoded);
    EXPECT_EQ(first.info.sequence + 30, last.info.sequence);

    // The exposure lengthens the period: 100 ms per frame.
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(h, 100000));
    // One frame may still be under way with the old exposure, so it is taken before the clock
    // starts. At 100 ms each the rate is then about 10 per second, against the limit of 15.
    Grab(h);
    t0 = Qpc();
    for (int i = 0; i < 5; ++i)
        Grab(h);
    fps = 5.0 / Seconds(Qpc() - t0);
    printf("[ sim      ] exposure 100 ms: %.1f frames/s measured\n", fps);
    EXPECT_LT(fps, 15.0);
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(h, 10000));

    Frame a = Grab(h);
    Sleep(200);
    Frame b = Grab(h);
    ASSERT_TRUE(a.decoded && b.decoded);
    // Six periods of 33 ms pass during the sleep of 200 ms. A grab with priority 1 must then
    // return a recent frame, so the number jumps instead of counting on by one.
    EXPECT_GE(b.info.sequence, a.info.sequence + 3) << "a slow consumer sees the frames it missed";
}

// The frame wait sleeps until shortly before a frame is due and yields the rest: a clocked
// frame is never handed out before the camera made it, and a wait with no frame ends at its
// time-out, neither before it nor long after.
// The benchmark splits a frame's time at the camera's own copy: each conversion that writes a
// frame counts once, for no longer than its call took; a refused one does not count.
TEST_F(SimTest, CopyTotalsCountEachConversionWithinItsCall)
{
    int h = Open("SIM00002");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    Grab(h);  // the first renders the scene
    uint64_t frames0 = 0, frames1 = 0;
    double seconds0 = 0, seconds1 = 0;
    // The totals run on over the life of the simulator, so the test takes the difference of two
    // readings.
    ASSERT_EQ(0, g_sim.KvSimGetCopyTotals(&frames0, &seconds0));
    std::vector<BYTE> pixels;
    double callSeconds = 0;
    for (int i = 0; i < 5; ++i) {
        FrameHead head = {};
        BYTE* raw = nullptr;
        ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
        pixels.resize(static_cast<size_t>(head.frameWidth) * head.frameHeight * 3);  // widest
        const int64_t t0 = Qpc();
        EXPECT_EQ(0, g_sdk.CameraImageProcess(h, raw, pixels.data(), &head));
        callSeconds += Seconds(Qpc() - t0);
        EXPECT_EQ(0, g_sdk.CameraReleaseImageBuffer(h, raw));
        // The buffer was released just above, so this extra conversion is refused. It lies outside
        // the timed part, and the count of 5 shows that it was not added to the totals.
        if (i == 4)  // released: refused
            EXPECT_EQ(KvSimStatusBadBuffer, g_sdk.CameraImageProcess(h, raw, pixels.data(), &head));
    }
    ASSERT_EQ(0, g_sim.KvSimGetCopyTotals(&frames1, &seconds1));
    EXPECT_EQ(5u, frames1 - frames0);
    EXPECT_GT(seconds1 - seconds0, 0.0);
    // The simulator's own time for a copy lies inside the call that was timed from outside, so the
    // sum cannot exceed the callers' sum.
    EXPECT_LE(seconds1 - seconds0, callSeconds);
    // Both outputs may be null.
    EXPECT_EQ(0, g_sim.KvSimGetCopyTotals(nullptr, nullptr));
}

TEST_F(SimTest, FrameWaitHandsOutNoFrameBeforeItsTimeAndKeepsItsTimeOut)
{
    int h = Open("SIM00002");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    Grab(h);
    // Two seconds: the wait learns how late its timed waits come back within the first second.
    std::vector<double> lateUs;
    for (int i = 0; i < 60; ++i) {
        Frame f = Grab(h);
        ASSERT_EQ(0, f.status);
        ASSERT_TRUE(f.decoded);
        // Both values come from the same counter, so they are compared as ticks, without the
        // rounding that a conversion to seconds would bring.
        EXPECT_GE(f.handedOut, f.info.timestamp) << "frame " << i << " handed out before it was made";
        lateUs.push_back(Seconds(f.handedOut - f.info.timestamp) * 1e6);
    }
    // Sorting puts the median of the 60 values at index 30 and the worst at the end. Both are
    // printed for the reader and not checked.
    std::sort(lateUs.begin(), lateUs.end());
    printf("[ sim      ] made -> handed out: median %.0f us, worst %.0f us\n", lateUs[30],
           lateUs.back());

    // Seconds(1) is the length of one tick, so its inverse is the counter's frequency.
    const double freq = 1.0 / Seconds(1);
    struct Case {
        const char* what;
        int triggerMode;
        int stallMs;
        UINT timeoutMs;
    } cases[] = {
        {"no trigger", 1, 0, 100},
        {"stalled", 0, 400, 150},
        {"no trigger, short", 1, 0, 7},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, c.triggerMode));
        if (c.stallMs) {
            ASSERT_EQ(0, g_sim.KvSimStall(h, c.stallMs));
        }
        const int64_t t0 = Qpc();
        EXPECT_EQ(KvSimStatusTimeout, Grab(h, c.timeoutMs).status) << c.what;
        const int64_t waited = Qpc() - t0;
        // The time-out in ticks: at 10,000,000 ticks per second, 100 ms is 1,000,000. The lower
        // bound has no tolerance, as a wait must not end early; the upper one allows 150 ms for
        // the scheduler.
        EXPECT_GE(waited, (int64_t)(c.timeoutMs * freq / 1000)) << c.what << ": ended before its time-out";
        EXPECT_LT(Seconds(waited), c.timeoutMs / 1000.0 + 0.15) << c.what;
        // The handle outlives this reset, as the next round sets the trigger mode on it again.
        g_sim.KvSimReset();
    }
}

TEST_F(SimTest, MaxFpsZeroDeliversAsFastAsFramesAreTaken)
{
    std::string path = TempFile("kvsim_fast.ini", "[Fast]\nSN=FAST\nPresets=640x480\nMaxFps=0\n");
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(path.c_str()));
    int h = Open("FAST");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    const int n = 300;
    std::vector<BYTE> dest(640 * 480 * 3);
    uint32_t firstSeq = 0, lastSeq = 0;
    int64_t t0 = Qpc();
    for (int i = 0; i < n; ++i) {
        FrameHead head = {};
        BYTE* raw = nullptr;
        ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
        ASSERT_EQ(0, g_sdk.CameraImageProcess(h, raw, dest.data(), &head));
        g_sdk.CameraReleaseImageBuffer(h, raw);
        KvSimFrameInfo info = {};
        ASSERT_TRUE(KvSimDecodeFrame(dest.data(), 640, 480, 24, 640 * 3, true, &info));
        if (i == 0)
            firstSeq = info.sequence;
        lastSeq = info.sequence;
    }
    double fps = n / Seconds(Qpc() - t0);
    printf("[ sim      ] MaxFps 0, 640x480 RGB24: %.0f frames/s (decode included)\n", fps);
    // With MaxFps=0 there is no clock that could run ahead of the consumer. After 300 frames the
    // number must have risen by exactly 299, however slowly they were taken.
    EXPECT_EQ(firstSeq + n - 1, lastSeq);  // made on demand: no gaps
    EXPECT_GT(fps, 100.0);

    // What a frame costs next to one copy of it (printed; speed is the benchmark's business).
    ResolutionRecord big = {};
    // A custom record that enlarges a 640 x 480 field to 1920 x 1080 through zoom pair A, so the
    // small configured sensor can deliver a full-size frame for the comparison.
    big.index = 255;
    big.fieldWidth = big.width = 640;
    big.fieldHeight = big.height = 480;
    big.zoomWidthA = 1920;
    big.zoomHeightA = 1080;
    ASSERT_EQ(0, g_sdk.CameraSetImageResolution(h, &big));
    std::vector<BYTE> frame(1920 * 1080 * 3), copy(frame.size());
    FrameHead head = {};
    BYTE* raw = nullptr;
    ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1));
    g_sdk.CameraImageProcess(h, raw, frame.data(), &head);  // renders the scene once
    g_sdk.CameraReleaseImageBuffer(h, raw);
    t0 = Qpc();
    for (int i = 0; i < 50; ++i) {
        g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1);
        g_sdk.CameraImageProcess(h, raw, frame.data(), &head);
        g_sdk.CameraReleaseImageBuffer(h, raw);
    }
    double perFrame = Seconds(Qpc() - t0) / 50;
    t0 = Qpc();
    for (int i = 0; i < 50; ++i) {
        memcpy(copy.data(), frame.data(), frame.size());
        frame[(size_t)i] ^= copy[(size_t)i + 1];  // keeps the copies from being folded away
    }
    double perCopy = Seconds(Qpc() - t0) / 50;
    printf("[ sim      ] 1920x1080 RGB24: %.0f us per frame, %.0f us per memcpy\n", perFrame * 1e6,
           perCopy * 1e6);
}

// ---- concurrency ---------------------------------------------------------------------------

TEST_F(SimTest, OneHandleServesStreamingAndControlsFromSeveralThreads)
{
    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    std::atomic<bool> stop(false);
    std::atomic<int> bad(0), good(0);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Changes settings without a pause until told to stop. The resolution is read and written
        // back unchanged, so the other threads may rely on 1280 x 960 in each frame they get.
        while (!stop) {
            g_sdk.CameraSetIspOutFormat(h, IspFormatMono8);
            g_sdk.CameraSetIspOutFormat(h, IspFormatBgr24);
            g_sdk.CameraSetExposureTime(h, 5000);
            g_sdk.CameraSetExposureTime(h, 10000);
            int v;
            g_sdk.CameraGetContrast(h, &v);
            ResolutionRecord r = {};
            g_sdk.CameraGetImageResolution(h, &r);
            g_sdk.CameraSetImageResolution(h, &r);
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // Sized for three bytes per pixel. The format may switch between the wait and the
            // conversion, and this holds a frame in either of the two.
            std::vector<BYTE> dest(1280 * 960 * 3);
            for (int i = 0; i < 40; ++i) {
                FrameHead head = {};
                BYTE* raw = nullptr;
                int s = g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1);
                // Two threads share one stream, so the other one may have taken the frame. A
                // time-out is therefore no error; it just does not count as a good frame.
                if (s == KvSimStatusTimeout)
                    continue;
                if (s != 0 || head.frameWidth != 1280 || head.frameHeight != 960) {
                    ++bad;
                    continue;
                }
                if (g_sdk.CameraImageProcess(h, raw, dest.data(), &head) != 0)
                    ++bad;
                if (g_sdk.CameraReleaseImageBuffer(h, raw) != 0)
                    ++bad;
                ++good;
            }
        });
    // The two frame threads end by themselves after 40 rounds each. Only then is the settings
    // thread told to stop, so it disturbs them to the end.
    threads[1].join();
    threads[2].join();
    stop = true;
    threads[0].join();
    EXPECT_EQ(0, bad.load());
    // Together the threads make 80 attempts, so more than half must have brought a frame.
    EXPECT_GT(good.load(), 40) << "changing settings all the time must not hold frames back";
}

// ---- windows -------------------------------------------------------------------------------

TEST_F(SimTest, SettingPagesAreHiddenUntilShownAndGoWithTheCamera)
{
    int h = Open("SIM00001");
    // The bytes are written as escapes, so the encoding of this source file cannot alter the title
    // that the page has to show unchanged.
    const char title[] = "[SimCam Color]\xcf\xe0\xbb\xfa\xc9\xe8\xd6\xc3";  // GBK
    ASSERT_EQ(0, g_sdk.CameraCreateSettingPage(h, nullptr, title, nullptr, nullptr, 0xFFFFFFDF));
    ASSERT_EQ(0, g_sdk.CameraCreateSettingPage(h, nullptr, "second", nullptr, nullptr, 0));
    HWND pages[4] = {};
    // Pages are listed in the order they were created, so pages[0] is the one with the long title
    // and pages[1] the newest. The result is the number of pages.
    ASSERT_EQ(2, g_sim.KvSimGetSettingPages(h, pages, 4));
    char text[64] = {};
    GetWindowTextA(pages[0], text, sizeof text);
    EXPECT_STREQ(title, text);
    char cls[64] = {};
    GetClassNameA(pages[0], cls, sizeof cls);
    EXPECT_STREQ(KVSIM_SETTING_PAGE_CLASS, cls);
    EXPECT_FALSE(IsWindowVisible(pages[0]));
    EXPECT_FALSE(IsWindowVisible(pages[1]));
    EXPECT_NE(nullptr, GetDlgItem(pages[0], KvSimIdExposureEdit));
    EXPECT_NE(nullptr, GetDlgItem(pages[0], KvSimIdTriggerMode));

    ASSERT_EQ(0, g_sdk.CameraShowSettingPage(h, 1));
    EXPECT_TRUE(IsWindowVisible(pages[1]));  // the newest one

    // The controls are live: choosing a trigger mode sets it on the camera.
    HWND combo = GetDlgItem(pages[1], KvSimIdTriggerMode);
    SendMessageA(combo, CB_SETCURSEL, 1, 0);
    // CB_SETCURSEL changes the selection without telling the parent window, so the notification a
    // user's choice would cause is sent by hand.
    SendMessageA(pages[1], WM_COMMAND, MAKEWPARAM(KvSimIdTriggerMode, CBN_SELCHANGE), (LPARAM)combo);
    int mode = 0;
    g_sdk.CameraGetTriggerMode(h, &mode);
    EXPECT_EQ(1, mode);
    // BM_CLICK behaves like a real click and makes the button notify its parent itself, so no
    // extra message is needed here.
    SendDlgItemMessageA(pages[1], KvSimIdAutoExposure, BM_CLICK, 0, 0);
    int ae = 0;
    g_sdk.CameraGetAeState(h, &ae);
    EXPECT_EQ(1, ae);

    ASSERT_EQ(0, g_sdk.CameraShowSettingPage(h, 0));
    EXPECT_FALSE(IsWindowVisible(pages[1]));

    // Closed by the user: gone from the list.
    SendMessageA(pages[0], WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(pages[0]));
    EXPECT_EQ(1, g_sim.KvSimGetSettingPages(h, nullptr, 0));

    Close(h);
    EXPECT_FALSE(IsWindow(pages[1]));
    EXPECT_EQ(0, g_sim.KvSimGetSettingPages(h, nullptr, 0));
}

TEST_F(SimTest, ClosingTheCameraDestroysASettingPageOfAnotherThread)
{
    int h = Open("SIM00001");
    std::atomic<HWND> page(nullptr);
    std::atomic<bool> done(false);
    // Windows lets a window be destroyed only by the thread that created it. Closing the camera
    // from the test's thread therefore needs this thread to take part.
    std::thread owner([&] {
        if (g_sdk.CameraCreateSettingPage(h, nullptr, "other thread", nullptr, nullptr, 0) == 0) {
            HWND w = nullptr;
            g_sim.KvSimGetSettingPages(h, &w, 1);
            page = w;
        }
        // Keeps the owner handling messages until the test is done. A request from another thread
        // reaches a window through this; a thread that merely slept would never act on it.
        while (!done)
            kvtest::PumpMessages(10);
    });
    for (int i = 0; i < 200 && !page.load(); ++i)
        Sleep(10);
    ASSERT_NE(nullptr, page.load());
    EXPECT_TRUE(IsWindow(page.load()));
    Close(h);
    // Close must not return before the page on the other thread is gone, so the check follows
    // without any wait.
    EXPECT_FALSE(IsWindow(page.load()));
    done = true;
    owner.join();
}

// Scripts the region dialog: fills the edits and presses a button when it appears.
struct DialogScript {
    // A hook procedure gets no pointer of the caller's, so it finds its script here. One script
    // can be active at a time.
    static DialogScript* current;
    int x, y, w, h;
    int button;
    // Keeps the hook from filling the dialog again when it is activated a second time, and tells
    // the test whether the dialog appeared at all.
    bool seen = false;
    char title[64] = {};
    HHOOK hook = nullptr;

    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam)
    {
        // For this hook code wParam is the window about to be activated. Other windows of the
        // thread come through here too, so the title decides whether it is the region dialog.
        if (code == HCBT_ACTIVATE && current) {
            HWND dialog = (HWND)wParam;
            GetWindowTextA(dialog, current->title, sizeof current->title);
            if (strcmp(current->title, KVSIM_CUSTOMIZE_TITLE) == 0 && !current->seen) {
                current->seen = true;
                SetDlgItemInt(dialog, KvSimIdOffsetX, (UINT)current->x, TRUE);
                SetDlgItemInt(dialog, KvSimIdOffsetY, (UINT)current->y, TRUE);
                SetDlgItemInt(dialog, KvSimIdWidth, (UINT)current->w, TRUE);
                SetDlgItemInt(dialog, KvSimIdHeight, (UINT)current->h, TRUE);
                // Posted, not sent: the activation is still in progress inside the hook, and the
                // button press has to wait until the dialog runs its message loop.
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(current->button, BN_CLICKED), 0);
            }
        }
        // The result of the chain is passed on, because a non-zero value from this kind of hook
        // would prevent the activation.
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    DialogScript(int x_, int y_, int w_, int h_, int button_) : x(x_), y(y_), w(w_), h(h_), button(button_)
    {
        // Set before the hook is installed, and cleared by the destructor after its removal, so an
        // installed hook always finds its script.
        current = this;
        // The hook is limited to the calling thread, so the dialog must be opened from the thread
        // that constructed the script.
        hook = SetWindowsHookExA(WH_CBT, Hook, nullptr, GetCurrentThreadId());
    }
    ~DialogScript()
    {
        UnhookWindowsHookEx(hook);
        current = nullptr;
    }
};
DialogScript* DialogScript::current = nullptr;

TEST_F(SimTest, CustomizeResolutionDialogFillsTheRecordOnOkOnly)
{
    int h = Open("SIM00001");
    ResolutionRecord r = {};
    g_sdk.CameraGetImageResolution(h, &r);
    {
        // The block ends the script, and with it the hook, before the next one is made; two at a
        // time would share the static pointer.
        DialogScript script(100, 60, 640, 400, IDOK);
        ASSERT_EQ(0, g_sdk.CameraCustomizeResolution(h, &r));
        EXPECT_TRUE(script.seen);
    }
    EXPECT_EQ(255, r.index);
    EXPECT_EQ(100, r.fieldHOffset);
    EXPECT_EQ(60, r.fieldVOffset);
    EXPECT_EQ(640, r.fieldWidth);
    EXPECT_EQ(400, r.fieldHeight);
    EXPECT_EQ(640, r.width);
    EXPECT_EQ(400, r.height);
    EXPECT_EQ(0, g_sdk.CameraSetImageResolution(h, &r));

    // Values past the sensor are pulled into it.
    {
        DialogScript script(2500, 0, 400, 5000, IDOK);
        ASSERT_EQ(0, g_sdk.CameraCustomizeResolution(h, &r));
    }
    // Offset 2500 plus width 400 would end at 2900, past the 2592 of the sensor. The width is kept
    // and the offset moves back to 2192, while the height of 5000 shrinks to 1944.
    EXPECT_EQ(2592 - 400, r.fieldHOffset);
    EXPECT_EQ(1944, r.fieldHeight);
    EXPECT_EQ(0, g_sdk.CameraSetImageResolution(h, &r));

    // A copy taken before the dialog is cancelled, to show that none of the typed values reaches
    // the record.
    ResolutionRecord keep = r;
    {
        DialogScript script(1, 2, 3, 4, IDCANCEL);
        EXPECT_EQ(KvSimStatusCancelled, g_sdk.CameraCustomizeResolution(h, &r));
        EXPECT_TRUE(script.seen);
    }
    EXPECT_EQ(0, memcmp(&keep, &r, sizeof r));
}

// ---- unplug and replug ---------------------------------------------------------------------

// Every operation that takes a handle, called once on h with harmless arguments; the status of
// each by name. raw is a buffer the camera handed out before.
std::vector<std::pair<std::string, int>> CallEveryOperation(int h, BYTE* raw)
{
    std::vector<BYTE> dest(2592 * 1944 * 3);  // the largest frame, should a call work
    FrameHead head = {};
    BYTE* out = nullptr;
    int i = 0;
    UINT u = 0;
    double d = 0;
    ResolutionRecord r = {};
    CameraCapability cap = {};
    r.width = r.height = r.fieldWidth = r.fieldHeight = 64;
    std::vector<std::pair<std::string, int>> s;
// The argument list is passed with its own parentheses, so putting it behind g_sdk.name forms the
// call. Each status is stored under the operation's name, which the unplug test uses to report
// failures and to check that the list is complete.
#define KV_CALL(name, args) s.emplace_back(#name, g_sdk.name args)
    KV_CALL(CameraGetCapability, (h, &cap));
    KV_CALL(CameraPlay, (h));
    KV_CALL(CameraStop, (h));
    KV_CALL(CameraRstTimeStamp, (h));
    KV_CALL(CameraGetImageBufferPriority, (h, &head, &out, 1000u, 1u));
    KV_CALL(CameraImageProcess, (h, raw, dest.data(), &head));
    KV_CALL(CameraReleaseImageBuffer, (h, raw));
    KV_CALL(CameraImageOverlay, (h, dest.data(), &head));
    KV_CALL(CameraGetTriggerMode, (h, &i));
    KV_CALL(CameraSetTriggerMode, (h, 1));
    KV_CALL(CameraSoftTrigger, (h));
    KV_CALL(CameraSoftTriggerEx, (h, 1u));
    KV_CALL(CameraSetIspOutFormat, (h, (UINT)IspFormatMono8));
    KV_CALL(CameraGetIspOutFormat, (h, &u));
    KV_CALL(CameraGetImageResolution, (h, &r));
    KV_CALL(CameraSetImageResolution, (h, &r));
    KV_CALL(CameraCustomizeResolution, (h, &r));  // would show a dialog on a live camera
    KV_CALL(CameraGetRotate, (h, &i));
    KV_CALL(CameraSetContrast, (h, 50));
    KV_CALL(CameraGetContrast, (h, &i));
    KV_CALL(CameraSetSaturation, (h, 50));
    KV_CALL(CameraGetSaturation, (h, &i));
    KV_CALL(CameraSetSharpness, (h, 50));
    KV_CALL(CameraGetSharpness, (h, &i));
    KV_CALL(CameraSetGamma, (h, 50));
    KV_CALL(CameraGetGamma, (h, &i));
    KV_CALL(CameraSetMonochrome, (h, 1));
    KV_CALL(CameraGetMonochrome, (h, &i));
    KV_CALL(CameraSetAnalogGain, (h, 200));
    KV_CALL(CameraGetAnalogGain, (h, &i));
    KV_CALL(CameraSetAeState, (h, 1));
    KV_CALL(CameraGetAeState, (h, &i));
    KV_CALL(CameraSetAeTarget, (h, 100));
    KV_CALL(CameraSetExposureTime, (h, 5000.0));
    KV_CALL(CameraGetExposureLineTime, (h, &d));
    KV_CALL(CameraGetExposureTime, (h, &d));
    KV_CALL(CameraSpecialControl, (h, 0x1000u, 0x670u, &i));
    KV_CALL(CameraSetExtTrigSignalType, (h, 1));
    KV_CALL(CameraSetStrobeMode, (h, 1));
    KV_CALL(CameraSetIOState, (h, 1, 1u));
    KV_CALL(CameraGetIOState, (h, 1, &u));
    KV_CALL(CameraSetFrameSpeed, (h, 2));
    KV_CALL(CameraSetMirror, (h, 0, 1));
    KV_CALL(CameraSetOnceWB, (h));
    KV_CALL(CameraSetAntiFlick, (h, 1));
    KV_CALL(CameraSaveParameter, (h, 1));
    KV_CALL(CameraLoadParameter, (h, 1));
    KV_CALL(CameraSetExtTrigJitterTime, (h, 10u));
    KV_CALL(CameraSetExtTrigDelayTime, (h, 10u));
    KV_CALL(CameraSetStrobeDelayTime, (h, 10u));
    KV_CALL(CameraCreateSettingPage, (h, (HWND) nullptr, "lost", nullptr, nullptr, 0xFFFFFFDFu));
    KV_CALL(CameraSetParameterMask, (h, 0xFFFFFFFFu));
    KV_CALL(CameraShowSettingPage, (h, 1));
#undef KV_CALL
    uint32_t frames = 0;
    // The controls that take a handle are held to the same rule as the SDK's operations, so their
    // statuses join the same list.
    s.emplace_back("KvSimStall", g_sim.KvSimStall(h, 10));
    s.emplace_back("KvSimFireTrigger", g_sim.KvSimFireTrigger(h));
    s.emplace_back("KvSimSetRotation", g_sim.KvSimSetRotation(h, 1));
    s.emplace_back("KvSimGetFramesMade", g_sim.KvSimGetFramesMade(h, &frames));
    s.emplace_back("KvSimOverrideFrameSize", g_sim.KvSimOverrideFrameSize(h, 64, 48, 1));
    return s;
}

TEST_F(SimTest, UnplugLosesEveryHandleOfThatCameraOnly)
{
    int color = Open("SIM00001");
    int mono = Open("SIM00002");
    ASSERT_EQ(0, g_sdk.CameraPlay(color));
    ASSERT_EQ(0, g_sdk.CameraPlay(mono));
    FrameHead head = {};
    BYTE* held = nullptr;  // a raw frame the caller still holds at the loss
    ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(color, &head, &held, 1000, 1));
    ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00001"));

    std::vector<std::pair<std::string, int>> statuses;
    {
        // One of the calls opens the region dialog on a live camera, where the test would wait for
        // a user. The script would cancel it and record that it was seen.
        DialogScript script(0, 0, 64, 48, IDCANCEL);  // ends the region dialog if it shows
        statuses = CallEveryOperation(color, held);
        EXPECT_FALSE(script.seen) << "the region dialog showed for a lost camera";
    }
    // Holds for each entry, the release and conversion of the frame still held included.
    for (const auto& s : statuses)
        EXPECT_EQ(KvSimStatusDeviceLost, s.second) << s.first;
    // The table holds every operation on a handle but CameraUnInit.
    std::vector<std::string> called;
    for (const auto& s : statuses)
        called.push_back(s.first);
// strcmp is non-zero for different names, so the three operations that are not called with a lost
// handle there are left out. Any other entry of KVSDK_OPERATIONS without a line in
// CallEveryOperation fails here by name.
#define KV_CHECK_CALLED(name, params)                                                    \
    if (strcmp(#name, "CameraSdkInit") && strcmp(#name, "CameraInit") &&                 \
        strcmp(#name, "CameraUnInit")) {                                                 \
        EXPECT_NE(std::find(called.begin(), called.end(), #name), called.end()) << #name; \
    }
    KVSDK_OPERATIONS(KV_CHECK_CALLED)
#undef KV_CHECK_CALLED
    EXPECT_NE(kvtest::SimCallLog(g_sim, color)
                  .find("CameraGetTriggerMode(" + std::to_string(color) + ") = -13"),
              std::string::npos);

    // Gone from the list; CameraInit answers as for a camera that is not there.
    EXPECT_EQ(SimCameraList(), "SIM00002\tSimCam Mono\tNET-1000M\tmono\n");
    CameraDevInfo info = DevInfo("SIM00001");
    int h = 12345;
    EXPECT_EQ(KvSimStatusNoDevice, g_sdk.CameraInit(&info, -1, -1, &h));
    EXPECT_EQ(12345, h);
    EXPECT_EQ(0, g_sim.KvSimUnplug("SIM00001"));  // away already

    // The other camera goes on as before.
    for (int i = 0; i < 3; ++i) {
        Frame f = Grab(mono);
        ASSERT_EQ(0, f.status);
        EXPECT_TRUE(f.decoded);
    }
    int mode = -1;
    EXPECT_EQ(0, g_sdk.CameraGetTriggerMode(mono, &mode));

    // Serial numbers nobody has, and no serial number at all.
    EXPECT_EQ(KvSimStatusNoDevice, g_sim.KvSimUnplug("NOPE0001"));
    EXPECT_EQ(KvSimStatusNoDevice, g_sim.KvSimReplug("NOPE0001"));
    EXPECT_EQ(KvSimStatusNoDevice, g_sim.KvSimUnplug(""));
    EXPECT_EQ(KvSimStatusBadArgument, g_sim.KvSimUnplug(nullptr));
    EXPECT_EQ(KvSimStatusBadArgument, g_sim.KvSimReplug(nullptr));
    // Replugging a camera that is present is accepted and leaves its open handle working, as the
    // next call shows.
    EXPECT_EQ(0, g_sim.KvSimReplug("SIM00002"));  // not away: nothing changes
    EXPECT_EQ(0, g_sdk.CameraGetTriggerMode(mono, &mode));
    {
        kvtest::SimUnplugged away(g_sim, "NOPE0001");
        EXPECT_EQ(KvSimStatusNoDevice, away.Status());
    }

    // CameraUnInit frees a lost handle all the same, once.
    EXPECT_EQ(2, g_sim.KvSimOpenCameraCount());
    // The status reports the loss, yet the handle is freed: the count goes down, and a second
    // close answers with the bad-handle status, no longer with the loss.
    EXPECT_EQ(KvSimStatusDeviceLost, CloseLost(color));
    EXPECT_EQ(1, g_sim.KvSimOpenCameraCount());
    EXPECT_EQ(KvSimStatusBadHandle, g_sdk.CameraUnInit(color));
    EXPECT_EQ(KvSimStatusBadHandle, g_sdk.CameraPlay(color));
}

TEST_F(SimTest, UnplugEndsAFrameWaitAtOnce)
{
    // Waits that would otherwise last: a stalled stream, a trigger that never comes, a stopped
    // camera, and one without a time-out.
    struct Case {
        const char* name;
        int triggerMode;
        bool play;
        UINT timeoutMs;
    } cases[] = {
        {"stalled stream", 0, true, 5000},
        {"no trigger", 1, true, 5000},
        {"stopped", 0, false, 5000},
        {"no time-out", 1, true, INFINITE},
    };
    const double kBound = 0.05;  // seconds from the unplug to the wait's return: a wake, not a poll
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round leaves the camera unplugged, so it is brought back here. In the first round
        // it is present and the call changes nothing.
        ASSERT_EQ(0, g_sim.KvSimReplug("SIM00001"));
        int h = Open("SIM00001");
        ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(h, c.triggerMode));
        if (c.play) {
            ASSERT_EQ(0, g_sdk.CameraPlay(h));
        }
        // Holds back frames for much longer than the test waits, so that nothing but the unplug
        // can end the wait.
        ASSERT_EQ(0, g_sim.KvSimStall(h, 20000));
        std::atomic<int> status(1);
        std::atomic<int64_t> returned(0);
        HANDLE began = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread waiter([&] {
            SetEvent(began);
            FrameHead head = {};
            BYTE* raw = nullptr;
            status = g_sdk.CameraGetImageBufferPriority(h, &head, &raw, c.timeoutMs, 1);
            // Stored after the status, so once the main thread sees a non-zero time the status is
            // there as well. The time is taken on this thread, which keeps the polling and the
            // join out of the measurement.
            returned = Qpc();
        });
        WaitForSingleObject(began, 5000);
        CloseHandle(began);
        Sleep(150);  // the waiter is inside the wait by now
        // Still 1 means the call has not returned. Without this check a wait that failed at once
        // could pass for one ended by the unplug.
        EXPECT_EQ(1, status.load()) << "the wait ended before the unplug";
        const int64_t unplugged = Qpc();
        ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00001"));
        for (int i = 0; i < 200 && returned.load() == 0; ++i)
            Sleep(10);
        if (returned.load() == 0)
            CloseLost(h);  // frees the waiter of a broken unplug
        waiter.join();
        EXPECT_EQ(KvSimStatusDeviceLost, status.load());
        EXPECT_LT(Seconds(returned.load() - unplugged), kBound);
        printf("[unplug] %s: the wait returned %.2f ms after the unplug began\n", c.name,
               Seconds(returned.load() - unplugged) * 1000.0);
        // The fallback above may already have closed the handle and taken it out of m_open; this
        // keeps it from being closed twice.
        if (std::find(m_open.begin(), m_open.end(), h) != m_open.end())
            CloseLost(h);
    }
}

const char* kReplugCamera =
    "[Replug]\n"
    "SN=RPL00001\n"
    "Presets=1920x1080,1280x720,640x480\n"
    "Current=1\n"
    "ExposureUs=20000\n"
    "GainMin=100\n"
    "GainMax=1600\n"
    "Gain=400\n"
    "Contrast=120\n";

TEST_F(SimTest, ReplugOpensANewHandleWithTheConfiguredSettings)
{
    std::string path = TempFile("kvsim_replug.ini", kReplugCamera);
    ASSERT_EQ(0, g_sim.KvSimSetConfigPath(path.c_str()));
    int old = Open("RPL00001");
    // Every setting changed from here on differs from the configured or default value, so one that
    // survives the replug shows up in the checks on the new handle.
    ASSERT_EQ(0, g_sdk.CameraSetExposureTime(old, 30000));
    ASSERT_EQ(0, g_sdk.CameraSetAnalogGain(old, 800));
    ASSERT_EQ(0, g_sdk.CameraSetContrast(old, 60));
    ASSERT_EQ(0, g_sdk.CameraSetAeState(old, 1));
    ASSERT_EQ(0, g_sdk.CameraSetTriggerMode(old, 1));
    ASSERT_EQ(0, g_sdk.CameraSetIspOutFormat(old, IspFormatMono8));
    ASSERT_EQ(0, g_sdk.CameraSetIOState(old, 2, 1));
    CameraCapability cap = {};
    ASSERT_EQ(0, g_sdk.CameraGetCapability(old, &cap));
    ResolutionRecord r = cap.resolutionPresets[2];
    ASSERT_EQ(0, g_sdk.CameraSetImageResolution(old, &r));
    // Saves the changed settings in set 1, the gain of 800 among them, for the check after the
    // replug.
    ASSERT_EQ(0, g_sdk.CameraSaveParameter(old, 1));
    ASSERT_EQ(0, g_sdk.CameraPlay(old));

    // The helper unplugs the camera and plugs it back in at the end of its scope, if Replug was
    // not called before, so a failed assertion does not leave the camera away.
    kvtest::SimUnplugged away(g_sim, "RPL00001");
    ASSERT_EQ(0, away.Status());
    EXPECT_EQ(SimCameraList(), "");
    ASSERT_EQ(0, away.Replug());
    EXPECT_EQ(SimCameraList(), "RPL00001\tReplug\tUSB2.0\tcolor\n");
    EXPECT_EQ(KvSimStatusDeviceLost, g_sdk.CameraPlay(old)) << "the old handle stays lost";

    // Open while the lost handle is not closed yet: not busy, a new handle.
    int h = Open("RPL00001");
    ASSERT_NE(0, h);
    EXPECT_NE(old, h);
    double e = 0;
    int gain = 0, contrast = 0, ae = -1, mode = -1;
    UINT format = 0, io = 9;
    EXPECT_EQ(0, g_sdk.CameraGetExposureTime(h, &e));
    EXPECT_EQ(20000.0, e);
    EXPECT_EQ(0, g_sdk.CameraGetAnalogGain(h, &gain));
    EXPECT_EQ(400, gain);
    EXPECT_EQ(0, g_sdk.CameraGetContrast(h, &contrast));
    EXPECT_EQ(120, contrast);
    EXPECT_EQ(0, g_sdk.CameraGetAeState(h, &ae));
    EXPECT_EQ(0, ae);
    EXPECT_EQ(0, g_sdk.CameraGetTriggerMode(h, &mode));
    EXPECT_EQ(0, mode);
    EXPECT_EQ(0, g_sdk.CameraGetIspOutFormat(h, &format));
    EXPECT_EQ((UINT)IspFormatBgr24, format);
    EXPECT_EQ(0, g_sdk.CameraGetIOState(h, 2, &io));
    EXPECT_EQ(0u, io);
    ASSERT_EQ(0, g_sdk.CameraGetImageResolution(h, &r));
    EXPECT_EQ(1, r.index);
    EXPECT_EQ(KvSimStatusDeviceLost, g_sdk.CameraPlay(old));

    // A fresh camera streams from its own first frame, in colour, at the configured size.
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    Frame f = Grab(h);
    ASSERT_EQ(0, f.status);
    EXPECT_EQ(1280, f.head.frameWidth);
    EXPECT_EQ(720, f.head.frameHeight);
    EXPECT_EQ(24, f.bitsPerPixel);
    ASSERT_TRUE(f.decoded);
    // The new session counts its own frames. The number must be small, with some room for frames
    // made before the first was taken.
    EXPECT_LE(f.info.sequence, 3u);

    // Closing the lost handle leaves the new one alone.
    EXPECT_EQ(KvSimStatusDeviceLost, CloseLost(old));
    EXPECT_EQ(0, Grab(h).status);

    // Saved parameter sets live in the camera: they are still there after the power cycle.
    ASSERT_EQ(0, g_sdk.CameraLoadParameter(h, 1));
    EXPECT_EQ(0, g_sdk.CameraGetAnalogGain(h, &gain));
    EXPECT_EQ(800, gain);

    // A camera that comes back changed (another sensor): the configuration at the new open.
    ASSERT_EQ(0, g_sim.KvSimUnplug("RPL00001"));
    EXPECT_EQ(KvSimStatusDeviceLost, CloseLost(h));
    // Overwrites the file under the same path while the camera is away. The new open has to read
    // it again, which shows in the single preset of 800 x 600.
    TempFile("kvsim_replug.ini", "[Replug]\nSN=RPL00001\nPresets=800x600\n");
    ASSERT_EQ(0, g_sim.KvSimReplug("RPL00001"));
    h = Open("RPL00001");
    ASSERT_EQ(0, g_sdk.CameraGetCapability(h, &cap));
    ASSERT_EQ(1, cap.resolutionPresetCount);
    EXPECT_EQ(800, cap.resolutionPresets[0].width);
}

TEST_F(SimTest, ResetAndTheTestHelperPlugCamerasBackAndLostHandlesStayLost)
{
    {
        kvtest::SimUnplugged away(g_sim, "SIM00002");
        EXPECT_EQ(SimCameraList(), "SIM00001\tSimCam Color\tUSB2.0\tcolor\n");
    }
    EXPECT_EQ(SimCameraList(),
              "SIM00001\tSimCam Color\tUSB2.0\tcolor\nSIM00002\tSimCam Mono\tNET-1000M\tmono\n")
        << "the helper plugs the camera back in at its end";

    int h = Open("SIM00001");
    ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00001"));
    ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00002"));
    g_sim.KvSimReset();
    EXPECT_EQ(SimCameraList(),
              "SIM00001\tSimCam Color\tUSB2.0\tcolor\nSIM00002\tSimCam Mono\tNET-1000M\tmono\n");
    int mode = 0;
    // The reset brings the cameras back but not the sessions: a handle lost before it stays lost,
    // and the camera is opened again beside it.
    EXPECT_EQ(KvSimStatusDeviceLost, g_sdk.CameraGetTriggerMode(h, &mode));
    EXPECT_NE(0, Open("SIM00001"));
    EXPECT_NE(0, Open("SIM00002"));
    EXPECT_EQ(KvSimStatusDeviceLost, CloseLost(h));
}

TEST_F(SimTest, UnplugWhileSeveralThreadsUseOneHandle)
{
    // Every call that begins after KvSimUnplug returned answers the loss; calls before it
    // work. Several rounds, so the unplug lands in different places of the calls.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, g_sim.KvSimReplug("SIM00001"));
        int h = Open("SIM00001");
        ASSERT_EQ(0, g_sdk.CameraPlay(h));
        std::atomic<bool> unplugged(false), stop(false);
        std::atomic<int> wrong(0), before(0), after(0);
        // Sorts one status. A call begun after the unplug must report the loss. One begun before
        // may work, or report the loss because the unplug overtook it; any other status counts as
        // wrong only if okBefore says that nothing else could explain it.
        auto check = [&](bool begunAfter, int status, bool okBefore) {
            if (begunAfter) {
                ++after;
                if (status != KvSimStatusDeviceLost)
                    ++wrong;
            } else if (status == SdkStatusOk) {
                ++before;
            } else if (status != KvSimStatusDeviceLost && okBefore) {
                ++wrong;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                std::vector<BYTE> dest(1280 * 960 * 3);
                while (!stop) {
                    FrameHead head = {};
                    BYTE* raw = nullptr;
                    // The flag is read before the call, never after it. A call that began before
                    // the unplug and ended after it would otherwise be held to the stricter rule.
                    bool late = unplugged;
                    int s = g_sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1);
                    check(late, s, false);  // the other thread may take the frame: -12
                    if (s != SdkStatusOk)
                        continue;
                    late = unplugged;
                    check(late, g_sdk.CameraImageProcess(h, raw, dest.data(), &head), true);
                    late = unplugged;
                    check(late, g_sdk.CameraReleaseImageBuffer(h, raw), true);
                }
            });
        threads.emplace_back([&] {
            while (!stop) {
                bool late = unplugged;
                check(late, g_sdk.CameraSetExposureTime(h, 5000), true);
                int v = 0;
                late = unplugged;
                check(late, g_sdk.CameraGetContrast(h, &v), true);
                ResolutionRecord r = {};
                late = unplugged;
                check(late, g_sdk.CameraGetImageResolution(h, &r), true);
            }
        });
        // The delay grows from 60 ms in round 0 to 123 ms in round 9, so the unplug meets the
        // threads at different points.
        Sleep(60 + 7 * round);
        ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00001"));
        // Set after KvSimUnplug has returned, so a thread that reads true can be sure its next
        // call begins after the unplug.
        unplugged = true;
        Sleep(50);
        stop = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(0, wrong.load());
        // Guards against an empty test: some calls must have worked before the unplug and some
        // must have been made after it.
        EXPECT_GT(before.load(), 0);
        EXPECT_GT(after.load(), 0);
        EXPECT_EQ(KvSimStatusDeviceLost, CloseLost(h));
    }
}

TEST_F(SimTest, UnplugReplugCyclesLeaveHandlesAndThreadsFlat)
{
    // Each cycle: open, stream, hold a frame, a thread blocked in a wait; unplug, the wait
    // returns, the lost handle is closed; replug.
    auto cycle = [&](int n) {
        SCOPED_TRACE(n);
        int h = Open("SIM00001");
        ASSERT_NE(0, h);
        ASSERT_EQ(0, g_sdk.CameraPlay(h));
        FrameHead head = {};
        BYTE* held = nullptr;
        ASSERT_EQ(0, g_sdk.CameraGetImageBufferPriority(h, &head, &held, 1000, 1));
        // With the stream stalled for 20 seconds the second wait cannot get a frame, so its end
        // must come from the unplug.
        ASSERT_EQ(0, g_sim.KvSimStall(h, 20000));
        std::atomic<int> status(1);
        std::thread waiter([&] {
            FrameHead wh = {};
            BYTE* raw = nullptr;
            status = g_sdk.CameraGetImageBufferPriority(h, &wh, &raw, 5000, 1);
        });
        // Cycles through delays of 0, 1 and 2 ms.
        Sleep(n % 3);  // before, at or inside the wait
        ASSERT_EQ(0, g_sim.KvSimUnplug("SIM00001"));
        waiter.join();
        ASSERT_EQ(KvSimStatusDeviceLost, status.load());
        ASSERT_EQ(KvSimStatusDeviceLost, CloseLost(h));
        ASSERT_EQ(0, g_sim.KvSimOpenCameraCount());
        ASSERT_EQ(0, g_sim.KvSimReplug("SIM00001"));
        // The call log grows with each operation, which would look like a leak in the heap
        // figures.
        g_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    };
    // An ASSERT inside the lambda leaves just the lambda, so the loop itself has to ask whether
    // one failed.
    for (int n = 0; n < 10 && !HasFatalFailure(); ++n)
        cycle(n);  // warm: the first thread and the first camera make what stays
    const kvtest::ProcessFigures warm = kvtest::MeasureProcess();
    for (int n = 10; n < 210 && !HasFatalFailure(); ++n)
        cycle(n);
    const kvtest::ProcessFigures end = kvtest::MeasureProcess();
    printf("[cycles] 200 unplug/replug: handles %lu -> %lu, threads %lu -> %lu, heap in use "
           "%.1f -> %.1f KiB\n",
           (unsigned long)warm.handles, (unsigned long)end.handles, (unsigned long)warm.threads,
           (unsigned long)end.threads, warm.heapBytes / 1024.0, end.heapBytes / 1024.0);
    // A figure of zero would mean that nothing was measured, and the comparisons after it would
    // then prove nothing.
    EXPECT_NE(0u, warm.handles);
    EXPECT_LE(end.handles, warm.handles + 2) << "handles grow over 200 cycles";
    EXPECT_NE(0u, warm.threads);
    EXPECT_EQ(end.threads, warm.threads) << "threads grow over 200 cycles";
    // The allowance of 4 KiB over 200 cycles is about 20 bytes each, so even a small block lost
    // per cycle exceeds it: 24 bytes would add up to 4800.
    EXPECT_LE(end.heapBytes, warm.heapBytes + 4 * 1024) << "heap grows over 200 cycles";
}

}  // namespace

// ---- another process unplugs ---------------------------------------------------------------

namespace {

// The child's side: named by KVSIM_CROSS_CHILD, it holds SIM00001 open and streaming with a
// thread in a frame wait without a time-out, and prints what it sees, a line each, as the
// parent unplugs and replugs the camera.
std::string CrossEventName(const std::string& tag, const char* what)
{
    // The tag is the process id of the parent, so two test runs at the same time do not signal
    // each other. The Local prefix keeps the names within the session.
    return "Local\\kvsimtest." + tag + "." + what;
}

std::string ChildTag()
{
    char tag[64] = {};
    const DWORD n = GetEnvironmentVariableA("KVSIM_CROSS_CHILD", tag, sizeof tag);
    // GetEnvironmentVariableA returns the length without the terminator, or the size it needs if
    // the buffer is too small. The second condition therefore rejects a value that did not fit,
    // and an empty result means this is not the child.
    return n > 0 && n < sizeof tag ? std::string(tag, n) : std::string();
}

struct ChildLine {
    const char* key;
    long long value;
};

// Finds the first "key value" line in the child's output, which also contains the test framework's
// own lines. A key that is absent gives LLONG_MIN, which matches none of the expected values. No
// key may be the ending of another, since the search does not look at what stands before it.
long long ChildValue(const std::string& out, const char* key)
{
    const std::string k = std::string(key) + " ";
    const size_t at = out.find(k);
    return at == std::string::npos ? LLONG_MIN : atoll(out.c_str() + at + k.size());
}

}  // namespace

TEST(SimCrossProcessChild, HoldsTheCameraAnotherProcessUnplugs)
{
    const std::string tag = ChildTag();
    if (tag.empty())
        GTEST_SKIP() << "the other process of SimTest.AnotherProcessUnplugsAndReplugs";
    // This test does not use the fixture, so it loads the DLL itself and closes its own handles at
    // the end.
    ASSERT_TRUE(LoadSimulator());
    // If an event of this name exists, CreateEventA opens it, so parent and child share the four
    // events. They are manual-reset and stay signalled, so a signal sent before the other side
    // waits is not lost.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "ready").c_str());
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "probe").c_str());
    HANDLE checked = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "checked").c_str());
    HANDLE back = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "back").c_str());
    ASSERT_TRUE(ready && probe && checked && back);
    // Each line is flushed at once, so the parent can read what was reported even if it has to end
    // this process.
    auto say = [](const char* key, long long value) {
        printf("%s %lld\n", key, value);
        fflush(stdout);
    };
    CameraDevInfo info = DevInfo("SIM00001");
    int h = 0;
    ASSERT_EQ(0, g_sdk.CameraInit(&info, -1, -1, &h));
    ASSERT_EQ(0, g_sdk.CameraPlay(h));
    std::atomic<int> waitStatus(1);
    std::atomic<long long> waitEnded(0);
    std::atomic<int> framesBefore(0);
    std::thread waiter([&] {
        for (;;) {
            FrameHead head = {};
            BYTE* raw = nullptr;
            const int status = g_sdk.CameraGetImageBufferPriority(h, &head, &raw, INFINITE, 1);
            if (status != 0) {
                waitEnded = Qpc();
                waitStatus = status;
                return;
            }
            g_sdk.CameraReleaseImageBuffer(h, raw);
            // True for the third frame alone, so the event is set once, when the stream is known
            // to run.
            if (++framesBefore == 3)
                SetEvent(ready);  // streaming, and back in a wait without a time-out
        }
    });
    const bool probed = WaitForSingleObject(probe, 20000) == WAIT_OBJECT_0;
    // Straight after the other process's KvSimUnplug returned.
    double exposure = 0;
    say("call-after-unplug", g_sdk.CameraGetExposureTime(h, &exposure));
    // Polls for up to five seconds. If the wait has not ended by then, the handle is closed below
    // to free the thread.
    for (int i = 0; i < 500 && waitStatus == 1; ++i)
        Sleep(10);
    const bool waitEndedByUnplug = waitStatus != 1;
    if (!waitEndedByUnplug)
        g_sdk.CameraUnInit(h);  // ends the wait, so the report comes all the same
    waiter.join();
    say("probed", probed ? 1 : 0);
    say("wait-status", waitStatus.load());
    say("wait-ended-qpc", waitEnded.load());
    int again = 0;
    say("init-while-away", g_sdk.CameraInit(&info, -1, -1, &again));
    say("listed-while-away", SimCameraList().find("SIM00001") != std::string::npos ? 1 : 0);
    // Tells the parent that the checks on the absent camera are done. The parent replugs after
    // this signal, so those checks cannot meet the camera again.
    SetEvent(checked);
    say("replugged", WaitForSingleObject(back, 20000) == WAIT_OBJECT_0 ? 1 : 0);
    say("init-after-replug", g_sdk.CameraInit(&info, -1, -1, &again));
    say("play-after-replug", g_sdk.CameraPlay(again));
    FrameHead head = {};
    BYTE* raw = nullptr;
    const int grabbed = g_sdk.CameraGetImageBufferPriority(again, &head, &raw, 2000, 1);
    say("frame-after-replug", grabbed);
    if (grabbed == 0)
        g_sdk.CameraReleaseImageBuffer(again, raw);
    say("old-handle-after-replug", g_sdk.CameraPlay(h));
    g_sdk.CameraUnInit(again);
    g_sdk.CameraUnInit(h);
    for (HANDLE e : {ready, probe, checked, back})
        CloseHandle(e);
}

TEST_F(SimTest, AnotherProcessUnplugsAndReplugs)
{
    // This process unplugs the camera another process has open: its handle is lost before
    // KvSimUnplug returns here (its wait without a time-out ends, a call after answers the
    // loss), CameraInit and the list there no longer find it, and after KvSimReplug here it
    // opens there under a new handle and streams, the old one staying lost.
    const std::string tag = std::to_string(GetCurrentProcessId());
    // The events exist before the child is started, so both sides refer to the same ones from the
    // beginning.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "ready").c_str());
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "probe").c_str());
    HANDLE checked = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "checked").c_str());
    HANDLE back = CreateEventA(nullptr, TRUE, FALSE, CrossEventName(tag, "back").c_str());
    ASSERT_TRUE(ready && probe && checked && back);
    const std::string outPath = kvtest::NewTempFile("xpu");
    // The third member makes the file handle inheritable; without it the child could not use it as
    // its standard output.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self +
                          "\" --gtest_filter=SimCrossProcessChild.HoldsTheCameraAnotherProcessUnplugs";
    // The child gets a copy of this process's environment when it is created, so the variable is
    // needed just for that call. It is deleted right after, so that the child's test still skips
    // itself when it runs in this process.
    SetEnvironmentVariableA("KVSIM_CROSS_CHILD", tag.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
    SetEnvironmentVariableA("KVSIM_CROSS_CHILD", nullptr);
    // The child holds its own inherited handle by now, so this one is no longer needed.
    CloseHandle(out);
    ASSERT_TRUE(started);

    const bool childReady = WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(childReady) << "the other process did not stream";
    // The two readings around the call bracket the time in which the child's wait must have ended.
    const int64_t unplugCalled = Qpc();
    EXPECT_EQ(0, g_sim.KvSimUnplug("SIM00001"));
    const int64_t unplugReturned = Qpc();
    // Sent after KvSimUnplug has returned, so the child's next call certainly begins after the
    // unplug.
    SetEvent(probe);
    const bool childChecked = WaitForSingleObject(checked, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(childChecked);
    EXPECT_EQ(0, g_sim.KvSimReplug("SIM00001"));
    SetEvent(back);
    const bool ended = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    // A child that hangs is ended, so the clean-up below can run and its output so far appears in
    // the failure message.
    if (!ended)
        TerminateProcess(pi.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    for (HANDLE e : {ready, probe, checked, back})
        CloseHandle(e);
    std::string text;
    {
        std::ifstream in(outPath, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    DeleteFileA(outPath.c_str());
    ASSERT_TRUE(ended) << text;
    EXPECT_EQ(0u, code) << text;

    // The keys are those the child prints through its say helper, so a renamed key must be changed
    // on both sides. The time at which the wait ended is checked apart, as it has no fixed value.
    const ChildLine expected[] = {
        {"probed", 1},
        {"call-after-unplug", KvSimStatusDeviceLost},
        {"wait-status", KvSimStatusDeviceLost},
        {"init-while-away", KvSimStatusNoDevice},
        {"listed-while-away", 0},
        {"replugged", 1},
        {"init-after-replug", 0},
        {"play-after-replug", 0},
        {"frame-after-replug", 0},
        {"old-handle-after-replug", KvSimStatusDeviceLost},
    };
    for (const ChildLine& line : expected)
        EXPECT_EQ(line.value, ChildValue(text, line.key)) << line.key << "\n" << text;
    // The wait there ended while KvSimUnplug ran here, not after it returned.
    const long long waitEnded = ChildValue(text, "wait-ended-qpc");
    // The child's reading and this process's readings come from the same system-wide counter, so
    // they can be compared directly.
    EXPECT_GE(waitEnded, unplugCalled) << text;
    EXPECT_LE(waitEnded, unplugReturned) << text;
    printf("[cross-process] KvSimUnplug took %.1f ms with the other process's handle lost\n",
           Seconds(unplugReturned - unplugCalled) * 1000.0);
}
