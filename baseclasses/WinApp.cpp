#include "baseclasses/WinApp.h"

namespace {

// Written only by the static application object's constructor and destructor, which the run
// time calls under the loader lock, so no further locking is needed.
CWinApp* g_pApp = nullptr;
bool g_appInitialised = false;

}  // namespace

CWinApp::CWinApp(LPCTSTR pszAppName) : m_pszAppName(pszAppName)
{
    // One application object per module; a second one does not replace the first.
    if (!g_pApp)
        g_pApp = this;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this) {
        g_pApp = nullptr;
        g_appInitialised = false;
    }
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

CWinApp* AfxGetApp()
{
    return g_pApp;
}

BOOL AfxDllProcessNotify(HINSTANCE hInstance, DWORD reason)
{
    CWinApp* app = g_pApp;
    if (!app)
        return TRUE;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        app->m_hInstance = hInstance;
        g_appInitialised = true;
        return app->InitInstance();
    case DLL_PROCESS_DETACH:
        if (g_appInitialised) {
            g_appInitialised = false;
            app->ExitInstance();
        }
        return TRUE;
    default:
        return TRUE;
    }
}
