/*
 * Implements a scripted property page that logs the hooks the base class runs, so a test can
 * compare the list with the order it expects. A test sets the shared behaviour record first, and
 * the connect, activate and apply hooks answer with what it finds there. The log, the record and
 * the last dialog handle outlive each page, so a test must reset them before it starts.
 */
#include "PageTestSupport.h"

#include <new>

namespace pagebase {

LONG g_livePages = 0;
HWND CTestPage::s_lastActiveWindow = nullptr;

std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

PageBehaviour& Behaviour()
{
    static PageBehaviour behaviour;
    return behaviour;
}

CTestPage::CTestPage(LPUNKNOWN outer, int dialogId)
    : CBasePropertyPage("test page", outer, dialogId, IDS_TEST_PAGE_TITLE)
{
    InterlockedIncrement(&g_livePages);
}

CTestPage::~CTestPage()
{
    Events().push_back("destroyed");
    InterlockedDecrement(&g_livePages);
}

HRESULT CTestPage::OnConnect(IUnknown* pUnknown)
{
    Events().push_back("OnConnect");
    // Takes the object even when it then fails, as a real page may: the base must still let
    // it go on the final release.
    if (!m_object && pUnknown)
        pUnknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&m_object));
    return Behaviour().connectResult;
}

HRESULT CTestPage::OnDisconnect()
{
    Events().push_back("OnDisconnect");
    // Clearing the pointer matters because OnConnect takes an object only while it holds none.
    if (m_object) {
        m_object->Release();
        m_object = nullptr;
    }
    return S_OK;
}

HRESULT CTestPage::OnActivate()
{
    // The dialog exists, is the one WM_INITDIALOG came for, and is not shown yet.
    bool ready = m_hwnd && m_hwnd == m_Dlg && IsWindow(m_hwnd) && !IsWindowVisible(m_hwnd);
    Events().push_back(ready ? "OnActivate" : "OnActivate without its dialog");
    // Recorded even when the answer below is a failure, so a test can check that the dialog of a
    // failed activation is gone.
    s_lastActiveWindow = m_hwnd;
    return Behaviour().activateResult;
}

HRESULT CTestPage::OnDeactivate()
{
    Events().push_back(m_hwnd && IsWindow(m_hwnd) ? "OnDeactivate" : "OnDeactivate without its dialog");
    return S_OK;
}

HRESULT CTestPage::OnApplyChanges()
{
    Events().push_back("OnApplyChanges");
    return Behaviour().applyResult;
}

INT_PTR CTestPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // The base must have stored the dialog's handle before it passes this message on.
    if (uMsg == WM_INITDIALOG)
        Events().push_back(m_hwnd == hwnd ? "WM_INITDIALOG" : "WM_INITDIALOG before m_hwnd");
    if (uMsg == WM_COMMAND && LOWORD(wParam) == kMakeDirtyCommand) {
        Events().push_back("command");
        SetDirty();
        return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

CUnknown* CALLBACK CreateTestPage(LPUNKNOWN outer, HRESULT* phr)
{
    CTestPage* page = new (std::nothrow) CTestPage(outer);
    if (!page && phr)
        *phr = E_OUTOFMEMORY;
    return page;
}

}  // namespace pagebase
