// The module's application object: one static instance, constructed by the run time's start-up
// before DllMain sees process attach.
#pragma once

#include "baseclasses/WinApp.h"

class CMFc_testApp : public CWinApp {
public:
    CMFc_testApp();
    BOOL InitInstance() override;
};
