// A minimal stand-in for MFC's application object in a DLL: one CWinApp-derived static object,
// whose InitInstance runs on process attach and ExitInstance on process detach.
//
// The module's DllMain calls AfxDllProcessNotify(hInstance, reason) for every notification,
// after the run time has constructed the static objects (so the application object exists)
// and before the base classes' DllEntryPoint.
#pragma once

#include <windows.h>

class CWinApp {
public:
    explicit CWinApp(LPCTSTR pszAppName = nullptr);
    virtual ~CWinApp();

    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    LPCTSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;  // the module's, known from process attach on
};

// The one application object of the module, or null when there is none.
CWinApp* AfxGetApp();

// Process attach: records the instance handle and runs InitInstance, returning its result.
// Process detach: runs ExitInstance if InitInstance ran. Other notifications: nothing.
BOOL AfxDllProcessNotify(HINSTANCE hInstance, DWORD reason);
