// The "Video Filter Page" on a capture filter with a simulated camera: the SDK's settings window
// it creates, titles and shows, and what it asks of the frame that hosts it.
#include "PageFixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace pagetest;

namespace {

class CameraPageTest : public PageTest {
protected:
    // The settings windows the simulator made for the filter's camera, newest last.
    std::vector<HWND> SettingWindows()
    {
        HWND windows[16] = {};
        int n = m_sim.KvSimGetSettingPages(Handle(), windows, 16);
        return std::vector<HWND>(windows, windows + (n < 16 ? n : 16));
    }
};

}  // namespace

TEST_F(CameraPageTest, ConnectingCreatesTheHiddenSettingsWindowAndDeactivatingShowsIt)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IPropertyPage> page = CreatePage(kClsidCameraPage);
    ASSERT_TRUE(page);
    PROPPAGEINFO info = {};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_STREQ(info.pszTitle, L"Video Filter Page");
    CoTaskMemFree(info.pszTitle);

    ClearLog();
    ASSERT_EQ(page->SetPageSite(&m_site), S_OK);
    IUnknown* objects[1] = {m_filter.Get()};
    ASSERT_EQ(page->SetObjects(1, objects), S_OK);
    // No dialog exists yet, so no parent window goes to the SDK.
    EXPECT_EQ(LoggedCalls(),
              "CameraCreateSettingPage(h, 0000000000000000, \"[Sim SIM00001]Camera Settings\", "
              "0000000000000000, 0000000000000000, 0xFFFFFFDF);"
              "CameraSetParameterMask(h, 0xFFFFFFFF)");
    std::vector<HWND> windows = SettingWindows();
    ASSERT_EQ(windows.size(), 1u);
    HWND settings = windows[0];
    EXPECT_FALSE(IsWindowVisible(settings));
    EXPECT_EQ(WindowText(settings), "[Sim SIM00001]Camera Settings");

    // Activation asks the frame to go: minimise (sent and posted) to P and G, close to G.
    RECT rect = {0, 0, 100, 100};
    ASSERT_EQ(page->Activate(m_host->Parent(), &rect, FALSE), S_OK);
    kvtest::PumpMessages(100);
    EXPECT_EQ(m_host->ParentMinimises(), 2);
    EXPECT_EQ(m_host->FrameMinimises(), 2);
    EXPECT_EQ(m_host->FrameCloses(), 1);
    EXPECT_FALSE(IsWindowVisible(settings));

    ClearLog();
    ASSERT_EQ(page->Deactivate(), S_OK);
    EXPECT_EQ(LoggedCalls(), "CameraShowSettingPage(h, 1)");
    kvtest::PumpMessages(50);
    EXPECT_TRUE(IsWindowVisible(settings));

    // The SDK window outlives the page's connection.
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    page.Reset();
    EXPECT_TRUE(IsWindow(settings));
    EXPECT_EQ(CountCalls("CameraShowSettingPage"), 1);
}

TEST_F(CameraPageTest, TitleFollowsTheLanguage)
{
    struct Case {
        const char* language;
        const char* title;
    };
    const Case cases[] = {
        {"English", "[Sim SIM00001]Camera Settings"},
        {"Chinese", "[Sim SIM00001]\xCF\xE0\xBB\xFA\xC9\xE8\xD6\xC3"},  // "相机设置"
        {"TradChinese", "[Sim SIM00001]Camera Settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        SetLanguage(c.language);
        CreateFilter();  // the open publishes the language
        ASSERT_FALSE(HasFatalFailure());
        ComPtr<IPropertyPage> page = CreatePage(kClsidCameraPage);
        ASSERT_TRUE(page);
        IUnknown* objects[1] = {m_filter.Get()};
        ASSERT_EQ(page->SetObjects(1, objects), S_OK);
        std::vector<HWND> windows = SettingWindows();
        ASSERT_FALSE(windows.empty());
        EXPECT_EQ(WindowText(windows.back()), c.title);
        EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
        page.Reset();
        ReleaseFilter();
    }
}

TEST_F(CameraPageTest, PageConnectedButNeverActivatedShowsNothing)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IPropertyPage> page = CreatePage(kClsidCameraPage);
    ASSERT_TRUE(page);
    IUnknown* objects[1] = {m_filter.Get()};
    ASSERT_EQ(page->SetObjects(1, objects), S_OK);
    ASSERT_EQ(page->SetObjects(0, nullptr), S_OK);
    page.Reset();
    std::vector<HWND> windows = SettingWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(IsWindowVisible(windows[0]));
    EXPECT_EQ(CountCalls("CameraShowSettingPage"), 0);
}

TEST_F(CameraPageTest, FilterWithoutACameraGetsAMessageAndNoWindow)
{
    UseConfig("[Other]\nSN=SIM99999\nPresets=640x480\n");  // nothing answers to SIM00001
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    m_boxes->Clear();  // the failed open's own message

    ComPtr<IPropertyPage> page = CreatePage(kClsidCameraPage);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->SetPageSite(&m_site), S_OK);
    IUnknown* objects[1] = {m_filter.Get()};
    EXPECT_EQ(page->SetObjects(1, objects), E_NOINTERFACE);
    std::vector<kvtest::CaughtBox> boxes = m_boxes->Boxes();
    m_boxes->Clear();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Camera is not inited correctly!");
    EXPECT_EQ(boxes[0].caption, "Error");
    RECT rect = {0, 0, 100, 100};
    EXPECT_EQ(page->Activate(m_host->Parent(), &rect, FALSE), E_UNEXPECTED);

    // An object without the camera interface is refused without a message.
    ComPtr<IPropertyPage> other = CreatePage(kClsidResolutionPage);
    IUnknown* noInterface[1] = {other.Get()};
    EXPECT_EQ(page->SetObjects(1, noInterface), E_NOINTERFACE);
    EXPECT_EQ(m_boxes->Count(), 0u);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraCreateSettingPage"), 0);
}

namespace {

// The page's own operations follow IPropertyPage's in its vtable, in their published order
// (OnConnect, OnDisconnect, OnActivate, OnDeactivate, OnApplyChanges, ...): OnApplyChanges is
// slot 18. Apply never reaches it, since neither page becomes dirty.
HRESULT CallOnApplyChanges(IPropertyPage* page)
{
    using Hook = HRESULT (*)(IPropertyPage*);
    void** table = *reinterpret_cast<void***>(page);
    return reinterpret_cast<Hook>(table[18])(page);
}

}  // namespace

// OnApplyChanges of both pages: S_OK while connected, E_POINTER once disconnected; Apply
// answers S_OK on the clean page either way it is connected.
TEST_F(CameraPageTest, OnApplyChangesOfBothPagesAnswersByTheirConnection)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    struct PageCase {
        const char* name;
        CLSID clsid;
        IUnknown* object;
    };
    const PageCase pages[] = {{"camera page on the filter", kClsidCameraPage, m_filter.Get()},
                              {"resolution page on the pin", kClsidResolutionPage, m_pin.Get()}};
    for (const PageCase& c : pages) {
        SCOPED_TRACE(c.name);
        ComPtr<IPropertyPage> page = CreatePage(c.clsid);
        ASSERT_TRUE(page);
        EXPECT_EQ(CallOnApplyChanges(page.Get()), E_POINTER) << "never connected";
        ASSERT_EQ(page->SetPageSite(&m_site), S_OK);
        IUnknown* objects[1] = {c.object};
        ASSERT_EQ(page->SetObjects(1, objects), S_OK);
        EXPECT_EQ(CallOnApplyChanges(page.Get()), S_OK);
        EXPECT_EQ(page->IsPageDirty(), S_FALSE);
        EXPECT_EQ(page->Apply(), S_OK);
        ASSERT_EQ(page->SetObjects(0, nullptr), S_OK);
        EXPECT_EQ(CallOnApplyChanges(page.Get()), E_POINTER);
        EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    }
}
