// The pages in the system's property frame (OleCreatePropertyFrame), as an application shows
// them from the filter's and the pin's page lists. The page classes come from the module's class
// objects, registered with COM for the test.
#include "PageFixture.h"
#include "KvModuleObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace pagetest;

namespace {

// The frame window of this thread that holds a control with this number, if any.
struct FindControl {
    int id;
    HWND control;
};

BOOL CALLBACK FindControlInChildren(HWND child, LPARAM param)
{
    FindControl* find = reinterpret_cast<FindControl*>(param);
    if (GetDlgCtrlID(child) == find->id) {
        find->control = child;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindControlInTopLevel(HWND window, LPARAM param)
{
    FindControl* find = reinterpret_cast<FindControl*>(param);
    if (IsWindowVisible(window))
        EnumChildWindows(window, FindControlInChildren, param);
    return find->control ? FALSE : TRUE;
}

HWND FindThreadControl(int id)
{
    FindControl find = {id, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), FindControlInTopLevel, reinterpret_cast<LPARAM>(&find));
    return find.control;
}

// What the frame's timer does once the page is up; set before the frame runs.
std::function<bool()> g_whenUp;  // true when done
int g_ticks = 0;
bool g_closedByWatchdog = false;

// Runs inside the frame's modal loop. After about 10 s it closes the frame itself, so a frame
// that would not close fails the test instead of hanging it.
void CALLBACK FrameTimer(HWND, UINT, UINT_PTR timer, DWORD)
{
    ++g_ticks;
    if (g_ticks > 100) {
        KillTimer(nullptr, timer);
        g_closedByWatchdog = true;
        HWND cancel = FindThreadControl(IDCANCEL);
        if (cancel)
            PostMessageA(cancel, BM_CLICK, 0, 0);
        return;
    }
    // The action may pump messages, and this timer with them: it runs once at a time.
    static bool running = false;
    if (running || !g_whenUp)
        return;
    running = true;
    if (g_whenUp())
        g_whenUp = nullptr;
    running = false;
}

class PropertyFrameTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        if (HasFatalFailure())
            return;
        const CLSID* pages[2] = {&kClsidCameraPage, &kClsidResolutionPage};
        for (int i = 0; i < 2; ++i) {
            ComPtr<IClassFactory> factory;
            ASSERT_EQ(kvtest::GetModuleClassObject(*pages[i], factory.Put()), S_OK);
            ASSERT_EQ(CoRegisterClassObject(*pages[i], factory.Get(), CLSCTX_INPROC_SERVER,
                                            REGCLS_MULTIPLEUSE, &m_cookies[i]),
                      S_OK);
        }
        g_whenUp = nullptr;
        g_ticks = 0;
        g_closedByWatchdog = false;
    }
    void TearDown() override
    {
        for (DWORD cookie : m_cookies)
            if (cookie)
                CoRevokeClassObject(cookie);
        g_whenUp = nullptr;
        PageTest::TearDown();
    }

    // Shows the object's pages in a property frame and returns when the frame has closed.
    HRESULT ShowFrame(IUnknown* object)
    {
        ComPtr<ISpecifyPropertyPages> specify;
        HRESULT hr = object->QueryInterface(IID_ISpecifyPropertyPages, specify.PutVoid());
        if (FAILED(hr))
            return hr;
        CAUUID pages = {};
        hr = specify->GetPages(&pages);
        if (FAILED(hr))
            return hr;
        IUnknown* objects[1] = {object};
        UINT_PTR timer = SetTimer(nullptr, 0, 100, FrameTimer);
        hr = OleCreatePropertyFrame(m_host->Frame(), 10, 10, L"Camera", 1, objects, pages.cElems,
                                    pages.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
        KillTimer(nullptr, timer);
        CoTaskMemFree(pages.pElems);
        kvtest::PumpMessages(100);
        return hr;
    }

    std::vector<HWND> SettingWindows()
    {
        HWND windows[16] = {};
        int n = m_sim.KvSimGetSettingPages(Handle(), windows, 16);
        return std::vector<HWND>(windows, windows + (n < 16 ? n : 16));
    }

    DWORD m_cookies[2] = {0, 0};
};

}  // namespace

TEST_F(PropertyFrameTest, FilterPagesCloseTheFrameAndShowTheSettingsWindow)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ShowFrame(m_filter.Get()), S_OK);
    EXPECT_FALSE(g_closedByWatchdog) << "the frame did not close by itself";
    std::vector<HWND> windows = SettingWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(IsWindowVisible(windows[0]));
    EXPECT_EQ(WindowText(windows[0]), "[Sim SIM00001]Camera Settings");
    EXPECT_TRUE(SaveWindowPng(windows[0], ScreenshotPath("sim_settings_window.png")));
}

TEST_F(PropertyFrameTest, FilterWithoutACameraShowsTheMessageAndNoWindow)
{
    UseConfig("[Other]\nSN=SIM99999\nPresets=640x480\n");  // nothing answers to SIM00001
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    m_boxes->Clear();  // the failed open's own message
    // The page cannot connect, so the frame stays: close it as the user would.
    g_whenUp = [] {
        HWND cancel = FindThreadControl(IDCANCEL);
        if (cancel)
            PostMessageA(cancel, BM_CLICK, 0, 0);
        return cancel != nullptr;
    };
    ShowFrame(m_filter.Get());
    EXPECT_FALSE(g_closedByWatchdog);
    std::vector<kvtest::CaughtBox> boxes = m_boxes->Boxes();
    m_boxes->Clear();
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Camera is not inited correctly!");
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraCreateSettingPage"), 0);
    EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraShowSettingPage"), 0);
}

TEST_F(PropertyFrameTest, PinPageCancelledAfterChoosingAPresetStillHandsItOver)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    bool clicked = false;
    g_whenUp = [&clicked] {
        HWND preset = FindThreadControl(IDC_RESOLUTION_FIRST + 1);
        HWND cancel = FindThreadControl(IDCANCEL);
        if (!preset || !cancel)
            return false;
        SaveWindowPng(GetAncestor(preset, GA_ROOT), ScreenshotPath("frame_resolution_page.png"));
        SendMessageA(preset, BM_CLICK, 0, 0);
        clicked = true;
        PostMessageA(cancel, BM_CLICK, 0, 0);
        return true;
    };
    EXPECT_EQ(ShowFrame(m_pin.Get()), S_OK);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(g_closedByWatchdog);
    ResolutionRecord r = {};
    ASSERT_EQ(m_pinCamera->GetCurrentResolution(&r), S_OK);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 1024);
}
