// CBasePropertyPage driven directly, as a frame would, and hosted by the system's property frame.
#include "KvTestSupport.h"
#include "PageTestSupport.h"

#include "baseclasses/ComPtr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kvbase::ComPtr;
using pagebase::Behaviour;
using pagebase::CTestPage;
using pagebase::Events;
using Strings = std::vector<std::string>;

// The page through the layer's class object, as COM makes it.
ComPtr<IPropertyPage> MakePage()
{
    // Goes through the class object, so creation by CLSID is tested too. A failed step leaves the
    // returned pointer empty, which is why callers assert on it before use.
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(S_OK, DllGetClassObject(pagebase::kClsidTestPage, IID_IClassFactory, factory.PutVoid()));
    ComPtr<IPropertyPage> page;
    if (factory) {
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()));
    }
    return page;
}

// The probe dialog needs a procedure of its own; FALSE leaves each message to the default dialog
// handling.
INT_PTR CALLBACK IgnoreDialogMessages(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

// Gives each test a clean log, default page answers and a visible host window. The object and the
// site are members, so they outlive the pages a test body holds in local pointers.
class PageTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        // The page's template is a resource of this program, so the base classes need this
        // module's handle to find it.
        g_hInst = GetModuleHandleA(nullptr);
        Events().clear();
        // A fresh record puts all three answers back to S_OK, whatever the test before had set.
        Behaviour() = pagebase::PageBehaviour();
        CTestPage::s_lastActiveWindow = nullptr;
        // The host must be visible: IsWindowVisible is true for a child only if its parents are
        // visible as well, and the tests use it on the page's dialog.
        m_host = CreateWindowExA(0, "STATIC", "page host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                                 600, 500, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_host);
    }
    void TearDown() override
    {
        DestroyWindow(m_host);
        // The test body's local pointers are gone by now, so a count above zero means that a page
        // was never released.
        EXPECT_EQ(0, pagebase::g_livePages);
        kvtest::ComTest::TearDown();
    }

    HRESULT Connect(IPropertyPage* page)
    {
        // The object's count starts at 0 and Connect adds nothing to it, so References()
        // afterwards shows just what the page holds.
        IUnknown* objects[] = {&m_object};
        return page->SetObjects(1, objects);
    }

    HWND m_host = nullptr;
    pagebase::TestObject m_object;
    pagebase::TestPageSite m_site;
    // Left, top, right, bottom: the page is 300 wide and 200 high, at an offset that differs in x
    // and y so that a swap would show.
    const RECT m_rect = {20, 30, 320, 230};
};

TEST_F(PageTest, ConnectActivateDeactivateDisconnectRunTheHooksInOrder)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, page->SetPageSite(&m_site));
    ASSERT_EQ(S_OK, Connect(page.Get()));
    EXPECT_EQ(1, m_object.References());

    ASSERT_EQ(S_OK, page->Activate(m_host, &m_rect, FALSE));
    // IPropertyPage has no way to ask for the dialog, so the handle comes from what OnActivate
    // recorded.
    HWND dialog = CTestPage::s_lastActiveWindow;
    ASSERT_TRUE(IsWindow(dialog));
    EXPECT_EQ(m_host, GetParent(dialog));
    EXPECT_TRUE(GetWindowLongA(dialog, GWL_STYLE) & WS_CHILD);
    EXPECT_TRUE(IsWindowVisible(dialog));
    // Moved to the given rectangle, in the parent's client coordinates.
    RECT placed = {};
    GetWindowRect(dialog, &placed);
    // The RECT is mapped as two points, from screen to host client coordinates. Checking right and
    // bottom as well as left and top also checks the size.
    MapWindowPoints(nullptr, m_host, reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(m_rect.left, placed.left);
    EXPECT_EQ(m_rect.top, placed.top);
    EXPECT_EQ(m_rect.right, placed.right);
    EXPECT_EQ(m_rect.bottom, placed.bottom);
    // A second activation while active is refused.
    EXPECT_EQ(E_UNEXPECTED, page->Activate(m_host, &m_rect, FALSE));

    ASSERT_EQ(S_OK, page->Deactivate());
    EXPECT_FALSE(IsWindow(dialog));
    ASSERT_EQ(S_OK, page->SetObjects(0, nullptr));
    EXPECT_EQ(0, m_object.References());
    ASSERT_EQ(S_OK, page->SetPageSite(nullptr));
    EXPECT_EQ(0, m_site.References());

    // Released before the comparison, because "destroyed" is logged only when the page goes away.
    page.Reset();
    EXPECT_EQ((Strings{"OnConnect", "WM_INITDIALOG", "OnActivate", "OnDeactivate", "OnDisconnect",
                       "destroyed"}),
              Events());
}

TEST_F(PageTest, CallsOutOfOrderOrWithBadArgumentsAreRefused)
{
    struct Case {
        const char* what;
        std::function<HRESULT(IPropertyPage*)> call;
        HRESULT expected;
    };
    // Both pointers are valid, so the count of two is the only reason to refuse the call.
    IUnknown* two[] = {&m_object, &m_object};
    IUnknown* nullObject[] = {nullptr};
    // All cases run on one page that is neither connected nor active, so no call may change its
    // state. The cases without a rectangle expect E_POINTER, not E_UNEXPECTED, which means that
    // the argument is checked before the state.
    const Case cases[] = {
        {"two objects", [&](IPropertyPage* p) { return p->SetObjects(2, two); }, E_UNEXPECTED},
        {"null object list", [](IPropertyPage* p) { return p->SetObjects(1, nullptr); }, E_POINTER},
        {"null object", [&](IPropertyPage* p) { return p->SetObjects(1, nullObject); }, E_POINTER},
        {"activate unconnected", [&](IPropertyPage* p) { return p->Activate(m_host, &m_rect, FALSE); },
         E_UNEXPECTED},
        {"activate without rect", [&](IPropertyPage* p) { return p->Activate(m_host, nullptr, FALSE); },
         E_POINTER},
        {"deactivate inactive", [](IPropertyPage* p) { return p->Deactivate(); }, E_UNEXPECTED},
        {"show inactive", [](IPropertyPage* p) { return p->Show(SW_SHOW); }, E_UNEXPECTED},
        {"move inactive", [&](IPropertyPage* p) { return p->Move(&m_rect); }, E_UNEXPECTED},
        {"move without rect", [](IPropertyPage* p) { return p->Move(nullptr); }, E_POINTER},
        {"page info without info", [](IPropertyPage* p) { return p->GetPageInfo(nullptr); }, E_POINTER},
        {"apply unconnected", [](IPropertyPage* p) { return p->Apply(); }, E_UNEXPECTED},
        {"help", [](IPropertyPage* p) { return p->Help(L"x"); }, E_NOTIMPL},
        {"accelerator", [](IPropertyPage* p) {
             MSG msg = {};
             return p->TranslateAccelerator(&msg);
         },
         E_NOTIMPL},
        {"clear site never set", [](IPropertyPage* p) { return p->SetPageSite(nullptr); }, E_UNEXPECTED},
        {"dirty fresh page", [](IPropertyPage* p) { return p->IsPageDirty(); }, S_FALSE},
    };
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.call(page.Get())) << c.what;
    // A refused call must stop before it reaches a hook or takes a reference.
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(0, m_object.References());

    // Apply needs a site as well as an object.
    ASSERT_EQ(S_OK, Connect(page.Get()));
    EXPECT_EQ(E_UNEXPECTED, page->Apply());
    ASSERT_EQ(S_OK, page->SetPageSite(&m_site));
    EXPECT_EQ(E_UNEXPECTED, page->SetPageSite(&m_site));  // one site at a time
    // Succeeds without running OnApplyChanges, since nothing has made the page dirty.
    EXPECT_EQ(S_OK, page->Apply());
    EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
    EXPECT_EQ(0, m_site.References());
}

TEST_F(PageTest, FailedConnectLeavesNothingConnected)
{
    Behaviour().connectResult = E_NOINTERFACE;
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(E_NOINTERFACE, Connect(page.Get()));
    // The page object still holds its reference, but the base must not count a failed connect as a
    // connection.
    EXPECT_EQ(E_UNEXPECTED, page->Activate(m_host, &m_rect, FALSE));
    // What the failed OnConnect took is let go with the page.
    EXPECT_EQ(1, m_object.References());
    // The final release must run OnDisconnect even though OnConnect failed, or the reference taken
    // there would stay behind.
    page.Reset();
    EXPECT_EQ(0, m_object.References());
    EXPECT_EQ((Strings{"OnConnect", "OnDisconnect", "destroyed"}), Events());
}

TEST_F(PageTest, FailedActivateDestroysTheDialogAndReportsTheFailure)
{
    Behaviour().activateResult = E_ACCESSDENIED;
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, Connect(page.Get()));
    EXPECT_EQ(E_ACCESSDENIED, page->Activate(m_host, &m_rect, FALSE));
    // OnActivate recorded the handle before it failed, so this looks at the very dialog that had
    // to be destroyed.
    EXPECT_FALSE(IsWindow(CTestPage::s_lastActiveWindow));
    // A failed activation leaves the page inactive, so there is nothing to deactivate.
    EXPECT_EQ(E_UNEXPECTED, page->Deactivate());

    // The page can be activated again afterwards.
    Behaviour().activateResult = S_OK;
    EXPECT_EQ(S_OK, page->Activate(m_host, &m_rect, FALSE));
    EXPECT_TRUE(IsWindow(CTestPage::s_lastActiveWindow));
    EXPECT_EQ(S_OK, page->Deactivate());
}

TEST_F(PageTest, PageWithoutItsTemplateFailsToActivateAndToMeasure)
{
    // Built directly, because the factory function always uses the default template. The new page
    // starts with no references; the query below adds the first, and Reset then deletes the page.
    CTestPage* raw = new CTestPage(nullptr, IDD_MISSING_PAGE);
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(S_OK, raw->NonDelegatingQueryInterface(IID_IPropertyPage, page.PutVoid()));
    ASSERT_EQ(S_OK, Connect(page.Get()));
    EXPECT_TRUE(FAILED(page->Activate(m_host, &m_rect, FALSE)));
    PROPPAGEINFO info = {};
    info.pszTitle = reinterpret_cast<LPOLESTR>(0x1);  // sentinel: must stay as it was
    EXPECT_TRUE(FAILED(page->GetPageInfo(&info)));
    EXPECT_EQ(reinterpret_cast<LPOLESTR>(0x1), info.pszTitle);
    page.Reset();
    // No dialog was ever created, so neither WM_INITDIALOG nor OnActivate appears, and no
    // OnDeactivate is owed.
    EXPECT_EQ((Strings{"OnConnect", "OnDisconnect", "destroyed"}), Events());
}

TEST_F(PageTest, ApplyRunsOnlyOnADirtyPageAndDirtinessReachesTheSite)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, page->SetPageSite(&m_site));
    ASSERT_EQ(S_OK, Connect(page.Get()));
    ASSERT_EQ(S_OK, page->Activate(m_host, &m_rect, FALSE));

    EXPECT_EQ(S_OK, page->Apply());  // clean: nothing to apply
    // Any message to the dialog reaches the page; this one makes it dirty.
    SendMessageA(CTestPage::s_lastActiveWindow, WM_COMMAND, MAKEWPARAM(pagebase::kMakeDirtyCommand, 0), 0);
    // S_OK means dirty and S_FALSE means clean. Both are success codes, so the exact value has to
    // be compared.
    EXPECT_EQ(S_OK, page->IsPageDirty());
    // The site is told once, with the dirty flag alone.
    EXPECT_EQ(std::vector<DWORD>{PROPPAGESTATUS_DIRTY}, m_site.StatusChanges());

    Behaviour().applyResult = E_FAIL;
    EXPECT_EQ(E_FAIL, page->Apply());
    EXPECT_EQ(S_OK, page->IsPageDirty());  // still dirty after a failed apply
    Behaviour().applyResult = S_OK;
    EXPECT_EQ(S_OK, page->Apply());
    EXPECT_EQ(S_FALSE, page->IsPageDirty());
    EXPECT_EQ(S_OK, page->Apply());

    EXPECT_EQ(S_OK, page->Deactivate());
    // Of the four Apply calls, the first and the last found a clean page. Only the failed one and
    // the successful one in between reach OnApplyChanges, hence two entries.
    EXPECT_EQ((Strings{"OnConnect", "WM_INITDIALOG", "OnActivate", "command", "OnApplyChanges",
                       "OnApplyChanges", "OnDeactivate"}),
              Events());
}

TEST_F(PageTest, ShowTakesOnlyShowAndHide)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, Connect(page.Get()));
    ASSERT_EQ(S_OK, page->Activate(m_host, &m_rect, FALSE));
    HWND dialog = CTestPage::s_lastActiveWindow;
    EXPECT_EQ(S_OK, page->Show(SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(S_OK, page->Show(SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(E_INVALIDARG, page->Show(SW_MINIMIZE));
    EXPECT_EQ(E_INVALIDARG, page->Show(SW_MAXIMIZE));
    // A refused show command must leave the dialog as it was.
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(S_OK, page->Deactivate());
}

TEST_F(PageTest, LastReleaseOfAnActivePageTakesItDown)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, page->SetPageSite(&m_site));
    ASSERT_EQ(S_OK, Connect(page.Get()));
    ASSERT_EQ(S_OK, page->Activate(m_host, &m_rect, FALSE));
    HWND dialog = CTestPage::s_lastActiveWindow;
    // The page is still active, connected and sited here, so the last release has to undo all
    // three.
    page.Reset();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(0, m_site.References());
    EXPECT_EQ(0, m_object.References());
    // The hooks come before "destroyed", so the teardown runs while the page is still a complete
    // CTestPage. Called from a base class destructor, its overrides would no longer be reached.
    EXPECT_EQ((Strings{"OnConnect", "WM_INITDIALOG", "OnActivate", "OnDeactivate", "OnDisconnect",
                       "destroyed"}),
              Events());
}

TEST_F(PageTest, DialogDestroyedWithItsParentStillGetsOnDeactivate)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, Connect(page.Get()));
    // An extra window between host and page, so that the page's parent can go while the host stays
    // for TearDown.
    HWND parent = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, 400, 300, m_host,
                                  nullptr, nullptr, nullptr);
    ASSERT_EQ(S_OK, page->Activate(parent, &m_rect, FALSE));
    // Windows destroys child windows with their parent, so the dialog goes without a call to
    // Deactivate.
    DestroyWindow(parent);
    EXPECT_EQ(E_UNEXPECTED, page->Show(SW_SHOW));
    // The page still counts as active although its window is gone: one Deactivate succeeds and
    // runs the hook, and the next is refused.
    EXPECT_EQ(S_OK, page->Deactivate());
    EXPECT_EQ(E_UNEXPECTED, page->Deactivate());
    // The page is still connected and alive at this point, so the list ends before OnDisconnect.
    EXPECT_EQ((Strings{"OnConnect", "WM_INITDIALOG", "OnActivate", "OnDeactivate without its dialog"}),
              Events());
}

TEST_F(PageTest, PageInfoGivesTheTitleInTheAnsiCodePageAndTheTemplateSizeInPixels)
{
    ComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    PROPPAGEINFO info = {};
    ASSERT_EQ(S_OK, page->GetPageInfo(&info));
    ASSERT_NE(nullptr, info.pszTitle);
    // The two characters outside ASCII would come out wrong if the title were converted with
    // another code page.
    EXPECT_EQ(std::wstring(L"Test \x6D4B\x8BD5 page"), std::wstring(info.pszTitle));
    // The caller owns the title and frees it with the COM task allocator.
    CoTaskMemFree(info.pszTitle);
    EXPECT_EQ(sizeof(PROPPAGEINFO), info.cb);
    EXPECT_EQ(nullptr, info.pszDocString);
    EXPECT_EQ(nullptr, info.pszHelpFile);
    EXPECT_EQ(0u, info.dwHelpContext);

    // The 180 x 120 dialog units of the template, in the template font's pixels.
    HWND probe = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_TEST_PAGE), m_host,
                                    IgnoreDialogMessages, 0);
    ASSERT_NE(nullptr, probe);
    // The rectangle starts at 0, 0, so after mapping its right and bottom are the width and
    // height. MapDialogRect needs a real dialog made from the template, since the size of a dialog
    // unit depends on the dialog's font.
    RECT units = {0, 0, 180, 120};
    MapDialogRect(probe, &units);
    DestroyWindow(probe);
    EXPECT_EQ(units.right, info.size.cx);
    EXPECT_EQ(units.bottom, info.size.cy);
    EXPECT_GT(info.size.cx, 180);  // pixels, not dialog units
    // Measuring is not a page activation.
    EXPECT_TRUE(Events().empty());
}

// ---- Hosted by the system's property frame ----

struct FrameClose {
    // Printed when a check fails, to tell which case it was.
    const char* what;
    bool makeDirty;  // the page marks itself dirty (through the frame's own site) first
    UINT message;    // WM_CLOSE to the frame, or WM_COMMAND: a click on that button
    // The button's control ID for WM_COMMAND; otherwise it is posted along with the message.
    WPARAM wParam;
};

// A timer callback gets no user data, so the case and the tick count reach it through globals. The
// frame's message loop calls it on the test's own thread, so no lock is needed.
FrameClose g_close;
int g_ticks = 0;

// Runs inside the modal loop of OleCreatePropertyFrame, where the test body is blocked. It waits
// for the page to be activated, makes it dirty if asked and then closes the frame.
void CALLBACK CloseFrameTimer(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND page = CTestPage::s_lastActiveWindow;
    if (!page || !IsWindow(page)) {
        // Give up after about ten seconds rather than hang the suite in a modal frame.
        if (++g_ticks > 100) {
            KillTimer(nullptr, timer);
            ADD_FAILURE() << "the frame never activated the page";
            HWND frame = GetForegroundWindow();
            if (frame)
                PostMessageA(frame, WM_CLOSE, 0, 0);
        }
        return;
    }
    // Stopped before anything else, so that the frame is asked to close only once.
    KillTimer(nullptr, timer);
    // Sent, not posted, so the page is already dirty when the close request is handled.
    if (g_close.makeDirty)
        SendMessageA(page, WM_COMMAND, MAKEWPARAM(pagebase::kMakeDirtyCommand, 0), 0);
    // GA_ROOT follows parents but not owners, so it stops at the frame and does not go on to the
    // host window that owns it.
    HWND frame = GetAncestor(page, GA_ROOT);
    if (g_close.message == WM_COMMAND) {
        // As the user does: a click on the frame's button.
        HWND button = GetDlgItem(frame, static_cast<int>(g_close.wParam));
        EXPECT_NE(nullptr, button) << g_close.what;
        // Posted, so that this callback returns before the frame starts to take its windows down.
        PostMessageA(button, BM_CLICK, 0, 0);
    } else {
        PostMessageA(frame, g_close.message, g_close.wParam, 0);
    }
}

// Repeats the page's life under the system frame. The frame creates pages by CLSID, so the class
// object is registered with COM for the length of the test, and no registry entry is needed.
class PageFrameTest : public PageTest, public ::testing::WithParamInterface<FrameClose> {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK, DllGetClassObject(pagebase::kClsidTestPage, IID_IClassFactory, factory.PutVoid()));
        ASSERT_EQ(S_OK, CoRegisterClassObject(pagebase::kClsidTestPage, factory.Get(), CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &m_cookie));
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, while the base fixture is still in place.
        CoRevokeClassObject(m_cookie);
        PageTest::TearDown();
    }
    DWORD m_cookie = 0;
};

TEST_P(PageFrameTest, FrameConnectsActivatesAndTakesThePageDown)
{
    // Both globals must be set before the timer starts, as the callback reads them.
    g_close = GetParam();
    g_ticks = 0;
    IUnknown* objects[] = {&m_object};
    CLSID pages[] = {pagebase::kClsidTestPage};
    // With no window the system picks the timer's ID and ignores the 0 passed in, so the returned
    // value is the one to kill. At 100 ms a tick, the limit of 100 ticks gives the ten seconds
    // mentioned above.
    UINT_PTR timer = SetTimer(nullptr, 0, 100, CloseFrameTimer);
    ASSERT_NE(0u, timer);
    HRESULT hr = OleCreatePropertyFrame(m_host, 10, 10, L"Test frame", 1, objects, 1, pages,
                                        LOCALE_USER_DEFAULT, 0, nullptr);
    // Covers a frame that returned before the callback had stopped the timer; if it is already
    // stopped, this call does nothing.
    KillTimer(nullptr, timer);
    EXPECT_EQ(S_OK, hr);
    kvtest::PumpMessages(100);

    // A clean close gives six entries. A dirty page adds "command" after "OnActivate", which makes
    // seven, whether OK or Cancel closes the frame.
    Strings expected = {"OnConnect", "WM_INITDIALOG", "OnActivate"};
    if (g_close.makeDirty)
        expected.push_back("command");
    expected.push_back("OnDeactivate");
    expected.push_back("OnDisconnect");
    expected.push_back("destroyed");
    // Whether a frame applies a dirty page on OK is the frame's business (Wine's ignores the
    // site's dirty status); the Apply rules are checked directly above.
    Strings collapsed;
    for (const std::string& e : Events()) {
        if (e != "OnApplyChanges")
            collapsed.push_back(e);
    }
    EXPECT_EQ(expected, collapsed) << g_close.what;
    EXPECT_EQ(0, m_object.References());
    // The static still holds the handle from OnActivate, so this checks that the frame's end also
    // destroyed the page's dialog.
    EXPECT_FALSE(IsWindow(CTestPage::s_lastActiveWindow));
    EXPECT_EQ(0, pagebase::g_livePages);
}

// The two dirty cases differ only in the button, so the page must be taken down alike whether its
// changes are accepted or dropped.
INSTANTIATE_TEST_SUITE_P(
    Close, PageFrameTest,
    ::testing::Values(FrameClose{"closed clean", false, WM_CLOSE, 0},
                      FrameClose{"OK on a dirty page", true, WM_COMMAND, IDOK},
                      FrameClose{"cancel on a dirty page", true, WM_COMMAND, IDCANCEL}));

}  // namespace
