// The module's entry point and its self-registration exports.
#include "baseclasses/WinApp.h"
#include "baseclasses/streams.h"

// The run time's start-up has constructed the static objects (the application object and the
// camera slot table) before this runs, and destroys them after process detach returns.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved)
{
    // The application object's InitInstance / ExitInstance; its answer does not decide the load.
    AfxDllProcessNotify(hInstance, reason);
    return DllEntryPoint(hInstance, reason, reserved);
}

STDAPI DllRegisterServer()
{
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    return AMovieDllRegisterServer2(FALSE);
}
