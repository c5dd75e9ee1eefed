// KvSimControl.h - the test control of the simulated camera SDK (DOZIDARO_X64.dll from sim/).
//
// Beyond the 56 operations of the maker's SDK the simulator exports the KvSim* functions below.
// The module never calls them; tests, the benchmark and the tools do, through KvSimApi, which
// binds them with GetProcAddress on the DLL the process has already loaded (or loads it).
// Statuses, window classes, titles and control IDs of the simulator are listed here too.
#pragma once

#include <windows.h>

#include <stdint.h>

// Statuses of the simulator (0 is success; -11 and -12 are the SDK's own meanings).
enum {
    KvSimStatusFailed = -1,         // internal failure
    KvSimStatusBadHandle = -2,      // no open camera with this handle
    KvSimStatusBadArgument = -3,    // null pointer, unknown code or value outside its set
    KvSimStatusOutOfRange = -4,     // resolution does not fit the sensor, or empty output
    KvSimStatusNotSupported = -5,   // operation not available on this camera
    KvSimStatusNoDevice = -6,       // CameraInit: no configured camera has this serial number
    KvSimStatusBusy = -7,           // CameraInit: the camera is already open
    KvSimStatusConfigError = -8,    // CameraInit: the configuration file is malformed
    KvSimStatusCancelled = -9,      // CameraCustomizeResolution: the user pressed Cancel
    KvSimStatusBadBuffer = -10,     // raw buffer not handed out by this camera, or released
    KvSimStatusTimeout = -12,       // no frame within the wait
    KvSimStatusDeviceLost = -13,    // the camera of this handle was unplugged (KvSimUnplug);
                                    // every call on the handle answers this from then on
};

// Handle argument of the log functions: every handle (CameraSdkInit and failed CameraInit
// calls are logged under handle 0).
#define KVSIM_ALL_HANDLES (-1)

// Count argument of KvSimInjectFault and KvSimOverrideFrameSize.
#define KVSIM_ALWAYS (-1)

// Settings window (CameraCreateSettingPage): top-level window of this class, hidden until
// CameraShowSettingPage(h, 1), titled with the caller's text. Controls act at once.
#define KVSIM_SETTING_PAGE_CLASS "KvSimSettingPage"
enum {
    KvSimIdExposureEdit = 1001,   // exposure, microseconds (applied on KvSimIdApply)
    KvSimIdGainEdit = 1002,       // analog gain (applied on KvSimIdApply)
    KvSimIdAutoExposure = 1003,   // check box: auto exposure on/off
    KvSimIdTriggerMode = 1004,    // combo box: 0 continuous, 1 software, 2 external
    KvSimIdApply = 1005,          // push button: applies the two edits
};

// Region dialog (CameraCustomizeResolution): a modal dialog (class "#32770", no owner) with
// this title. Edits are pre-filled from the record passed in; OK fills the record (index 255)
// and the call returns 0, Cancel returns KvSimStatusCancelled. Values outside the sensor are
// clamped into it.
#define KVSIM_CUSTOMIZE_TITLE "KvSim Customize Resolution"
enum {
    KvSimIdOffsetX = 1101,
    KvSimIdOffsetY = 1102,
    KvSimIdWidth = 1103,
    KvSimIdHeight = 1104,
    // IDOK and IDCANCEL are the buttons.
};

#define KVSIM_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

// The test-control operations: X(name, return type, parameter list).
#define KVSIM_CONTROL_OPERATIONS(X)                                                               \
    /* Configuration file for the next CameraInit calls; NULL goes back to KVSIM_CONFIG, then */   \
    /* DOZIDARO_X64.ini beside the DLL, then the two built-in cameras. */                         \
    X(KvSimSetConfigPath, int, (const char* path))                                                \
    /* Text of the last configuration error ("" when the last read succeeded); returns the */     \
    /* length of the full text. */                                                                \
    X(KvSimGetConfigError, int, (char* buffer, int size))                                         \
    /* Log lines of a handle (or KVSIM_ALL_HANDLES), each "Name(args) = status\n", oldest */     \
    /* first, copied into buffer (always zero-terminated when size > 0). Returns the size the */  \
    /* whole text needs, terminator included. */                                                  \
    X(KvSimGetCallLog, int, (int hCamera, char* buffer, int size))                                \
    /* Number of calls of the named operation on a handle (or KVSIM_ALL_HANDLES). */              \
    X(KvSimCountCalls, int, (int hCamera, const char* operation))                                 \
    X(KvSimClearCallLog, void, (int hCamera))                                                     \
    /* Makes the named operation return status instead of working: for the next count calls, */  \
    /* KVSIM_ALWAYS for every call, 0 to cancel. hCamera 0 matches every handle. */              \
    X(KvSimInjectFault, int, (const char* operation, int hCamera, int status, int count))        \
    /* The next count frames (KVSIM_ALWAYS: all) have this delivered size, whatever the */        \
    /* resolution: larger frames, or 0 x 0 for empty ones. count 0 cancels. */                   \
    X(KvSimOverrideFrameSize, int, (int hCamera, int width, int height, int count))              \
    /* No frame is delivered for the next milliseconds; the camera's clock runs on. */            \
    X(KvSimStall, int, (int hCamera, int milliseconds))                                           \
    /* The camera with this serial number goes away: every call on its open handles answers */    \
    /* KvSimStatusDeviceLost (a frame wait in progress at once), it leaves KvSimListCameras */    \
    /* and CameraInit finds no such camera. CameraUnInit still frees a lost handle. 0, or */      \
    /* KvSimStatusNoDevice for a serial number no configuration or open camera has. */            \
    /* For every process of the machine (a Wine prefix) that has the simulator loaded: its */     \
    /* handles of the camera are lost before this returns (each process waited for at most */     \
    /* 2 s), and its CameraInit and list no longer find the camera. */                            \
    X(KvSimUnplug, int, (const char* serialNumber))                                               \
    /* The camera is back: listed again, and CameraInit opens it under a new handle with the */   \
    /* settings the configuration gives, as after a power cycle. Old handles stay lost. 0 */      \
    /* (also for a camera that is not away), or KvSimStatusNoDevice as KvSimUnplug. For every */  \
    /* process, as KvSimUnplug. */                                                                \
    X(KvSimReplug, int, (const char* serialNumber))                                               \
    /* An external trigger: in trigger mode 2 the camera makes one frame. */                      \
    X(KvSimFireTrigger, int, (int hCamera))                                                       \
    /* Changes the camera's rotation (0..3) while it is open. */                                  \
    X(KvSimSetRotation, int, (int hCamera, int rotation))                                         \
    /* Frames the camera has made since it was opened. */                                         \
    X(KvSimGetFramesMade, int, (int hCamera, uint32_t* frames))                                   \
    /* The settings windows of a handle, newest last; returns how many exist. */                  \
    X(KvSimGetSettingPages, int, (int hCamera, HWND* windows, int max))                           \
    /* The language of the last CameraSdkInit, -1 before the first. */                            \
    X(KvSimGetLanguage, int, (void))                                                              \
    /* Number of handles open now, lost ones too until their CameraUnInit. */                     \
    X(KvSimOpenCameraCount, int, (void))                                                          \
    /* Frames CameraImageProcess has written in this process, every handle, and the seconds */    \
    /* their copy into the destination took: the camera's own share of a frame, for the */         \
    /* benchmark. Either pointer may be NULL. */                                                  \
    X(KvSimGetCopyTotals, int, (uint64_t* frames, double* seconds))                               \
    /* 1 when the activation context active as this DLL was loaded redirected comctl32.dll */     \
    /* (the loading module's own context with its common controls), else 0. */                    \
    X(KvSimLoadedInContext, int, (void))                                                          \
    /* The cameras the configuration holds now, one line each: "SN\tFriendlyName\tPortType\t */    \
    /* color|mono\n", copied as KvSimGetCallLog copies. Returns the size the text needs with */    \
    /* its terminator, or -1 for a configuration error (the reason in KvSimGetConfigError). */    \
    X(KvSimListCameras, int, (char* buffer, int size))                                            \
    /* Clears faults, frame overrides, stalls, the call log, the saved parameter sets and the */  \
    /* configuration path, and plugs every unplugged camera back in (for every process). */       \
    /* Open cameras stay open, */                                                                 \
    /* lost handles stay lost. */                                                                 \
    X(KvSimReset, void, (void))

#define KVSIM_DECLARE_PFN(name, ret, params) typedef ret(KVSIM_CALL* PFN_##name) params;
KVSIM_CONTROL_OPERATIONS(KVSIM_DECLARE_PFN)
#undef KVSIM_DECLARE_PFN

#ifdef KVSIM_EXPORTS
#define KVSIM_DECLARE_EXPORT(name, ret, params) __declspec(dllexport) ret KVSIM_CALL name params;
KVSIM_CONTROL_OPERATIONS(KVSIM_DECLARE_EXPORT)
#undef KVSIM_DECLARE_EXPORT
#endif

#ifdef __cplusplus
}  // extern "C"

// Binds the test control of the simulator. Bind() uses the DOZIDARO_X64.dll already loaded in
// the process (the one the module loaded), or loads the given path.
struct KvSimApi {
#define KVSIM_DECLARE_MEMBER(name, ret, params) PFN_##name name = nullptr;
    KVSIM_CONTROL_OPERATIONS(KVSIM_DECLARE_MEMBER)
#undef KVSIM_DECLARE_MEMBER
    HMODULE module = nullptr;

    // True when every entry point was found.
    bool Bind(const char* pathIfNotLoaded = nullptr)
    {
        module = GetModuleHandleA("DOZIDARO_X64.dll");
        if (!module && pathIfNotLoaded)
            module = LoadLibraryA(pathIfNotLoaded);
        if (!module)
            return false;
        bool all = true;
#define KVSIM_BIND_MEMBER(name, ret, params)                                           \
    name = reinterpret_cast<PFN_##name>(reinterpret_cast<void*>(GetProcAddress(module, #name))); \
    all = all && name != nullptr;
        KVSIM_CONTROL_OPERATIONS(KVSIM_BIND_MEMBER)
#undef KVSIM_BIND_MEMBER
        return all;
    }
};
#endif
