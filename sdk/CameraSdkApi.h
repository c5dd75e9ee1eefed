// Binding of the camera SDK library DOZIDARO_X64.dll: located through the registry, loaded by its
// full path inside the module's activation context, and bound by name, operation by operation.
//
// Call the SDK through the module-wide table: g_cameraSdk.CameraPlay(hCamera). The entries are
// null until the first successful LoadCameraSdk. Every load binds all entries again while other
// threads may be calling through them, so each entry is an atomic pointer, stored whole; loading
// yields the same addresses while the path stays the same.
#pragma once

#include <windows.h>

#include "sdk/CameraSdk.h"

#include <atomic>
#include <stdint.h>
#include <string>

namespace kvcam {

struct CameraSdkApi {
#define KVSDK_API_MEMBER(name, params) std::atomic<PFN_##name> name{nullptr};
    KVSDK_OPERATIONS(KVSDK_API_MEMBER)
#undef KVSDK_API_MEMBER
};

extern CameraSdkApi g_cameraSdk;
// Handle of the library bound into g_cameraSdk; null before the first successful load.
extern HMODULE g_sdkModule;
// The language the last LoadCameraSdk read from "Language" (0 English, 1 Simplified Chinese,
// 2 Traditional Chinese); 0 from the start of each call.
extern int32_t g_loaderLanguage;

// LoadCameraSdk results.
enum : int32_t {
    SdkLoadOk = 0,
    SdkLoadFailed = -1,   // the library could not be loaded or bound; the user has been told
    SdkLoadNoCompany = -5,  // "Software\Didideda Zedozo" "Company" unreadable; nothing shown
};

// Reads the settings, loads the library and binds every operation. Not reentrant: the module
// calls it under g_cameraSlotLock, so loads never overlap. A library that lacks one of the
// operations is refused with a message naming it, and the previous binding stays in place.
int32_t LoadCameraSdk();

// The company name that names the per-camera keys; "Korvanta" when it cannot be read.
std::string GetCompanyName();

// The registry locations the loader reads (HKEY_LOCAL_MACHINE).
constexpr const char kCompanyKey[] = "Software\\Didideda Zedozo";
constexpr const char kCompanyValue[] = "Company";
constexpr const char kSettingsKeyFormat[] = "Software\\%s\\Settings_X64";
constexpr const char kLanguageValue[] = "Language";
constexpr const char kSdkPathValue[] = "SdkPath";
constexpr const char kDefaultCompany[] = "Korvanta";
constexpr const char kSdkFileName[] = "\\DOZIDARO_X64.dll";  // joined unchanged to the directory

}  // namespace kvcam
