// kvcap's windows end to end: kvcap.exe runs as a child process on the test's display, and the
// test finds its windows by process, reads and closes them through their handles.
#include "KvcapTestUtil.h"

#include "resources/resource.h"
#include "sim/KvSimControl.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>

using namespace kvcaptest;

namespace {

constexpr DWORD kStillRunning = 0xFFFFFFFF;

HWND FindChild(HWND parent, int id)
{
    struct Find {
        int id;
        HWND found;
    } find = {id, nullptr};
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM param) -> BOOL {
            Find* f = reinterpret_cast<Find*>(param);
            if (GetDlgCtrlID(child) != f->id)
                return TRUE;
            f->found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

HWND FindChildOfClass(HWND parent, const char* windowClass)
{
    struct Find {
        const char* cls;
        HWND found;
    } find = {windowClass, nullptr};
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM param) -> BOOL {
            Find* f = reinterpret_cast<Find*>(param);
            char cls[64] = {};
            GetClassNameA(child, cls, sizeof cls);
            if (lstrcmpA(cls, f->cls) != 0)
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
        HWND tabs = FindChildOfClass(frame, WC_TABCONTROLA);
        ASSERT_NE(tabs, nullptr) << c.args;
        EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), c.tabs) << c.args;
        EXPECT_EQ(props.Wait(1500), kStillRunning) << c.args;
        EXPECT_TRUE(ProcessWindows(props.Id(), KVSIM_SETTING_PAGE_CLASS).empty()) << c.args;

        PostMessageA(frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        EXPECT_EQ(props.Wait(20000), 0u) << c.args;
    }
}

}  // namespace
