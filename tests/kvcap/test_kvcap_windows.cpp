// kvcap's windows end to end: kvcap.exe runs as a child process on the test's display, and the
// test finds its windows by process, reads and closes them through their handles.
#include "KvcapTestUtil.h"

#include "resources/resource.h"
#include "sim/KvSimControl.h"
#include "sim/KvSimFrame.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <string>

using namespace kvcaptest;

namespace {

constexpr DWORD kStillRunning = 0xFFFFFFFF;

// The first child window of parent with the control number id, or of the window class.
HWND FindChild(HWND parent, int id, const char* windowClass = nullptr)
{
    struct Find {
        int id;
        const char* cls;
        HWND found;
    } find = {id, windowClass, nullptr};
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM param) -> BOOL {
            Find* f = reinterpret_cast<Find*>(param);
            char cls[64] = {};
            GetClassNameA(child, cls, sizeof cls);
            if (f->cls ? lstrcmpA(cls, f->cls) != 0 : GetDlgCtrlID(child) != f->id)
                return TRUE;
            f->found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

class KvcapWindows : public KvcapTest {
protected:
    void SetUp() override
    {
        KvcapTest::SetUp();
        SetUpSimCameras();
        ASSERT_FALSE(HasFailure());
    }
};

TEST_F(KvcapWindows, PropsStaysUntilTheCameraSettingsWindowIsClosed)
{
    KvcapProcess props("props usb1 --page camera");
    ASSERT_TRUE(props.Started());
    // The page closes its frame and shows the SDK's window in its place.
    HWND settings = WaitForWindow(props.Id(), KVSIM_SETTING_PAGE_CLASS, 20000);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(WindowText(settings), "[SimCam Color]Camera Settings");
    EXPECT_EQ(props.Wait(1500), kStillRunning) << "kvcap ended with the settings window open";
    EXPECT_TRUE(IsWindow(settings) && IsWindowVisible(settings));
    EXPECT_TRUE(ProcessWindows(props.Id(), "#32770").empty()) << "the frame stayed";

    // Closed by the user: kvcap releases the camera and ends.
    PostMessageA(settings, WM_CLOSE, 0, 0);
    EXPECT_EQ(props.Wait(20000), 0u);
}

TEST_F(KvcapWindows, PropsShowsTheResolutionPageUntilTheFrameIsClosed)
{
    struct Case {
        const char* args;
        int tabs;  // pages in the frame
    } cases[] = {
        {"props usb1 --page resolution", 1},
        {"props usb1", 2},  // the resolution page first, the camera page on the second tab
    };
    for (const Case& c : cases) {
        KvcapProcess props(c.args);
        ASSERT_TRUE(props.Started());
        HWND frame = WaitForWindow(props.Id(), "#32770", 20000);
        ASSERT_NE(frame, nullptr) << c.args;
        // The page is up with the camera's presets (SIM00001 has four).
        HWND preset = nullptr;
        for (int i = 0; i < 40 && !preset; ++i) {
            preset = FindChild(frame, IDC_RESOLUTION_FIRST + 3);
            if (!preset)
                kvtest::PumpMessages(50);
        }
        EXPECT_NE(preset, nullptr) << c.args;
        HWND tabs = FindChild(frame, 0, WC_TABCONTROLA);
        ASSERT_NE(tabs, nullptr) << c.args;
        EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), c.tabs) << c.args;
        EXPECT_EQ(props.Wait(1500), kStillRunning) << c.args;
        EXPECT_TRUE(ProcessWindows(props.Id(), KVSIM_SETTING_PAGE_CLASS).empty()) << c.args;

        PostMessageA(frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        EXPECT_EQ(props.Wait(20000), 0u) << c.args;
    }
}

TEST_F(KvcapWindows, PropsSaysThatItsChoicesAreNotKept)
{
    const std::string out = TempDir("props") + "\\out.txt";
    {
        KvcapProcess props("props usb1 --page resolution", out);
        ASSERT_TRUE(props.Started());
        HWND frame = WaitForWindow(props.Id(), "#32770", 20000);
        ASSERT_NE(frame, nullptr);
        HWND gray = nullptr;
        for (int i = 0; i < 40 && !gray; ++i) {
            gray = FindChild(frame, IDC_FORMAT_GRAY8);
            if (!gray)
                kvtest::PumpMessages(50);
        }
        ASSERT_NE(gray, nullptr);
        SendMessageA(gray, BM_CLICK, 0, 0);
        // Cancel too hands the page's choice to the pin.
        PostMessageA(frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        EXPECT_EQ(props.Wait(20000), 0u);
    }
    char text[1024] = {};
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    EXPECT_NE(strstr(text, "note: what was chosen in the pages holds only while kvcap has the "
                           "camera open; the next command opens usb1 as before. To capture with "
                           "the choices: kvcap capture usb1 --format gray8"),
              nullptr) << text;
}

// The frame number in a preview title "... - frame N - R fps"; 0 when it has none.
unsigned TitleFrame(const std::string& title)
{
    size_t at = title.find(" - frame ");
    return at == std::string::npos ? 0u : static_cast<unsigned>(strtoul(title.c_str() + at + 9, nullptr, 10));
}

// The simulated camera with a 640x480 sensor, so that a 640x480 picture holds the whole scene:
// eight bars of 80 pixels over the upper two thirds, the gray ramp below, the band at the top.
class KvcapPreview : public KvcapWindows {
protected:
    void SetUp() override
    {
        KvcapWindows::SetUp();
        m_config = TempDir("preview") + "\\sim.ini";
        FILE* f = fopen(m_config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("[SimCam Color]\nSN=SIM00001\nPresets=640x480\n", f);
        fclose(f);
        SetEnvironmentVariableA("KVSIM_CONFIG", m_config.c_str());
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("KVSIM_CONFIG", nullptr);
        KvcapWindows::TearDown();
    }
    std::string m_config;
};

TEST_F(KvcapPreview, WindowShowsTheLivePictureAndOpensTheSettings)
{
    // Bars from the left (B, G, R): white, yellow, cyan, green, magenta, red, blue, black.
    static const BYTE kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                     {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    struct Case {
        const char* args;
        bool gray;
    } cases[] = {
        {"preview usb1 --size 640x480", false},
        {"preview usb1 --size 640x480 --format gray8", true},  // 8 bits with the gray palette
    };
    for (const Case& c : cases) {
        KvcapProcess preview(c.args);
        ASSERT_TRUE(preview.Started());
        HWND window = WaitForWindow(preview.Id(), "KvcapPreview", 20000);
        ASSERT_NE(window, nullptr) << c.args;
        // The title counts the frames and gives the rate once there are three.
        std::string title;
        for (int i = 0; i < 200 && title.find(" fps") == std::string::npos; ++i) {
            kvtest::PumpMessages(50);
            title = WindowText(window);
        }
        const std::string start = std::string("usb1 - SimCam Color - 640x480 ") +
                                  (c.gray ? "gray8" : "rgb24") + " - frame ";
        EXPECT_EQ(title.compare(0, start.size(), start), 0) << title;
        EXPECT_GE(TitleFrame(title), 3u) << title;

        SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        kvtest::PumpMessages(300);
        RECT client = {};
        ASSERT_TRUE(GetClientRect(window, &client));
        ASSERT_EQ(client.right, 640) << c.args;
        ASSERT_EQ(client.bottom, 480) << c.args;
        POINT origin = {0, 0};
        ClientToScreen(window, &origin);
        RECT onScreen = {origin.x, origin.y, origin.x + 640, origin.y + 480};
        kvtest::ScreenPixels shot = kvtest::GrabScreen(onScreen);
        ASSERT_FALSE(shot.pixels.empty()) << c.args;

        // The band: the frame's number, the right way up.
        KvSimFrameInfo info = {};
        ASSERT_TRUE(KvSimDecodeFrame(shot.pixels.data(), 640, 480, 24, shot.stride, false, &info))
            << c.args;
        EXPECT_TRUE(info.upright) << c.args;
        EXPECT_GE(info.sequence, 1u) << c.args;
        // The bars, in colour or as their luma.
        int lastLuma = 256;
        for (int bar = 0; bar < 8; ++bar) {
            const BYTE* p = shot.At(40 + 80 * bar, 200);
            if (c.gray) {
                EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << c.args << " bar " << bar;
                EXPECT_LT(p[0], lastLuma) << c.args << " bar " << bar;  // darker to the right
                lastLuma = p[0];
            } else {
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(p[ch], kBars[bar][ch], 8) << c.args << " bar " << bar;
            }
        }
        EXPECT_LT(shot.At(10, 420)[1] + 100, shot.At(630, 420)[1]) << "the ramp, " << c.args;

        // S opens the camera settings; the picture runs on, and the preview stays.
        PostMessageA(window, WM_KEYDOWN, 'S', 0);
        HWND settings = WaitForWindow(preview.Id(), KVSIM_SETTING_PAGE_CLASS, 20000);
        EXPECT_NE(settings, nullptr) << c.args;
        const unsigned before = TitleFrame(WindowText(window));
        kvtest::PumpMessages(700);
        EXPECT_GT(TitleFrame(WindowText(window)), before) << c.args;
        if (settings)
            PostMessageA(settings, WM_CLOSE, 0, 0);
        EXPECT_EQ(preview.Wait(500), kStillRunning) << c.args;

        // Closing the window ends the command.
        PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(preview.Wait(20000), 0u) << c.args;
    }
}

// The rate in a preview title "... - R fps"; negative when it has none.
double TitleRate(const std::string& title)
{
    size_t end = title.rfind(" fps");
    size_t at = title.rfind(" - ", end);
    return end == std::string::npos || at == std::string::npos ? -1.0
                                                                : atof(title.c_str() + at + 3);
}

// The title's rate follows the camera: after a long exposure set in the settings window, the
// frames of the last second, not the average since the start.
TEST_F(KvcapPreview, TheTitleGivesTheRateOfTheLastSecond)
{
    KvcapProcess preview("preview usb1 --size 640x480 --set gain=200");
    ASSERT_TRUE(preview.Started());
    HWND window = WaitForWindow(preview.Id(), "KvcapPreview", 20000);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 100 && TitleRate(WindowText(window)) < 20.0; ++i)
        kvtest::PumpMessages(50);
    kvtest::PumpMessages(1500);  // a stretch at the camera's 30 fps
    const std::string fast = WindowText(window);
    EXPECT_NEAR(TitleRate(fast), 30.0, 3.0) << fast;

    PostMessageA(window, WM_KEYDOWN, 'S', 0);
    HWND settings = WaitForWindow(preview.Id(), KVSIM_SETTING_PAGE_CLASS, 20000);
    ASSERT_NE(settings, nullptr);
    HWND exposure = FindChild(settings, KvSimIdExposureEdit);
    HWND apply = FindChild(settings, KvSimIdApply);
    ASSERT_TRUE(exposure && apply);
    SendMessageA(exposure, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("500000"));  // 2 frames a second
    SendMessageA(apply, BM_CLICK, 0, 0);
    kvtest::PumpMessages(3000);
    const std::string slow = WindowText(window);
    EXPECT_NEAR(TitleRate(slow), 2.0, 0.6) << slow;

    PostMessageA(settings, WM_CLOSE, 0, 0);
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(preview.Wait(20000), 0u);
}

}  // namespace
