#include "module/MFc_testApp.h"

CMFc_testApp::CMFc_testApp() : CWinApp(nullptr) {}

BOOL CMFc_testApp::InitInstance()
{
    CWinApp::InitInstance();
    return TRUE;
}

// The one application object.
CMFc_testApp theApp;
