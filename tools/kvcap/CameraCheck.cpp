/*
 * Finds out why a slot's camera cannot be used by loading the camera SDK and asking it directly.
 * CheckCamera tries the module's filter first and, once that is released, falls back to
 * WhyNotOpened, which attempts CameraInit with the bound camera's record and turns the status into
 * a kind and a reason. SdkLoadProblem tests the library alone, and SimulatedCameras parses the
 * list that some libraries export. Each successful load is paired with a FreeLibrary, and whatever
 * the library has to say is copied before that call.
 */
#include "tools/kvcap/CameraCheck.h"

#include "tools/kvcap/Camera.h"
#include "tools/kvcap/Kvcap.h"

#include "sdk/CameraSdk.h"
#include "sim/KvSimControl.h"

#include <string.h>

namespace kvcap {

namespace {

// The library the module loads: the same module instance once the module has loaded it.
HMODULE LoadSdk(const SdkSetup& setup)
{
    // The altered search path makes Windows look for the library's own dependencies in its
    // directory instead of the program's. Each success adds a reference that the caller must free.
    return LoadLibraryExA(setup.libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Taking the array by reference keeps its length, so sizeof gives 32 and not the size of a
// pointer. At most 31 bytes are copied over the zeros, which leaves a terminator: a text of 40
// characters keeps its first 31.
void CopyText(char (&field)[32], const std::string& text)
{
    memset(field, 0, sizeof field);
    memcpy(field, text.data(), text.size() < sizeof field - 1 ? text.size() : sizeof field - 1);
}

// The library's names as the module binds them: a file without one of them is not the SDK.
const char* const kSdkOperationNames[] = {
#define KVCAP_SDK_NAME(name, params) #name,
    KVSDK_OPERATIONS(KVCAP_SDK_NAME)
#undef KVCAP_SDK_NAME
};

// The export is optional; without it the result is empty. Call this before FreeLibrary, since the
// function lives in the library.
std::string ConfigError(HMODULE sdk)
{
    PFN_KvSimGetConfigError get = reinterpret_cast<PFN_KvSimGetConfigError>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "KvSimGetConfigError")));
    char text[512] = {};
    if (get)
        get(text, sizeof text);
    return text;
}

}  // namespace

std::string SdkLoadProblem(const SdkSetup& setup)
{
    const std::string& path = setup.libraryPath;
    // MAX_PATH counts the terminator, so with its value of 260 the longest path accepted has 259
    // characters.
    if (path.size() >= MAX_PATH)
        return "the camera SDK path " + path + " is too long (" + std::to_string(path.size()) +
               " characters, the module takes fewer than " + std::to_string(MAX_PATH) + ")";
    HMODULE sdk = LoadSdk(setup);
    if (!sdk) {
        // Read at once, because building the message could make calls that change the last error.
        const DWORD error = GetLastError();
        return "the camera SDK " + path + " does not load: " +
               HrText(HRESULT_FROM_WIN32(error), path) + " (kvcap setup --sdk-path DIR)";
    }
    std::string missing;
    for (const char* name : kSdkOperationNames) {
        if (!GetProcAddress(sdk, name)) {
            missing = name;
            break;
        }
    }
    // This drops only the reference taken above; a copy the module has loaded stays in place.
    FreeLibrary(sdk);
    if (!missing.empty())
        return "the camera SDK " + path + " is not the camera SDK the module needs: it has no " +
               missing + " (kvcap setup --sdk-path DIR)";
    return std::string();
}

const char* CameraState::Word() const
{
    switch (kind) {
    case Opened: return "opened";
    case Missing: return "missing";
    case InUse: return "in use";
    case Refused: return "refused";
    default: return "not checked";
    }
}

CameraState WhyNotOpened(const SdkSetup& setup, const Binding& binding)
{
    CameraState state;
    // The default for every path below that finds no better kind, including a library that does
    // not load and a camera that opens on this attempt.
    state.kind = CameraState::Refused;
    const std::string& sn = binding.text[FieldSerialNumber];
    HMODULE sdk = LoadSdk(setup);
    if (!sdk) {
        state.reason = "the SDK " + setup.libraryPath + " does not load: " +
                       HrText(HRESULT_FROM_WIN32(GetLastError()), setup.libraryPath);
        return state;
    }
    PFN_CameraInit init = reinterpret_cast<PFN_CameraInit>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "CameraInit")));
    PFN_CameraUnInit uninit = reinterpret_cast<PFN_CameraUnInit>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "CameraUnInit")));
    if (!init || !uninit) {
        FreeLibrary(sdk);
        state.reason = "the SDK " + setup.libraryPath + " lacks CameraInit or CameraUnInit";
        return state;
    }
    // The record as the module fills it from the binding.
    CameraDevInfo info;
    // Fields that are not filled below reach the SDK as zeros, not as stack contents.
    memset(&info, 0, sizeof info);
    CopyText(info.productSeries, binding.text[FieldProductSeries]);
    CopyText(info.interfaceName, binding.text[FieldInterface]);
    CopyText(info.friendlyName, binding.FriendlyName());
    CopyText(info.linkName, binding.text[FieldLinkName]);
    CopyText(info.driverVersion, binding.text[FieldDriverVersion]);
    CopyText(info.sensor, binding.text[FieldSensor]);
    CopyText(info.portType, binding.text[FieldPortType]);
    CopyText(info.serialNumber, sn);
    info.instance = binding.instance;
    int handle = 0;
    const int status = init(&info, -1, -1, &handle);
    if (status == 0) {
        // The attempt is only a test, so the camera is given back at once; an open handle would
        // keep it from the next program.
        uninit(handle);
        state.reason = "the module did not open it, though the SDK opens it now; try again";
    } else if (status == KvSimStatusNoDevice) {
        state.kind = CameraState::Missing;
        state.reason = "no camera with serial number " + sn +
                       " is connected (SDK status -6); check the cable and the serial number";
    } else if (status == KvSimStatusBusy) {
        state.kind = CameraState::InUse;
        state.reason = "the camera " + sn + " is in use by another program (SDK status -7)";
    } else if (status == KvSimStatusConfigError) {
        // The text has to be fetched while the library is still loaded.
        std::string why = ConfigError(sdk);
        state.reason = "the SDK's configuration is wrong (SDK status -8)" +
                       (why.empty() ? std::string() : ": " + why);
    } else {
        state.reason = "the SDK refused it (status " + std::to_string(status) + ")";
    }
    FreeLibrary(sdk);
    return state;
}

CameraState CheckCamera(const Slot& slot)
{
    CameraState state;
    SdkSetup setup;
    Binding binding;
    // The reason doubles as the test: an empty one means that setup and binding are filled in.
    // Otherwise the kind keeps its initial value, as no camera was tried.
    state.reason = MissingSetup(slot, &setup, &binding);
    if (!state.reason.empty())
        return state;
    {
        ComPtr<IBaseFilter> filter;
        ComPtr<IKVCAM_DSHOW> custom;
        HRESULT hr = CoCreateInstance(slot.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&filter));
        if (SUCCEEDED(hr))
            hr = filter->QueryInterface(IID_IKVCAM_DSHOW, reinterpret_cast<void**>(custom.GetAddressOf()));
        if (FAILED(hr)) {
            state.kind = CameraState::Refused;
            state.reason = "the filter cannot be created: " + HrText(hr);
            return state;
        }
        int32_t handle = 0;
        if (SUCCEEDED(custom->GetCameraHandle(&handle))) {
            char name[64] = {};
            // The result can be ignored because the buffer starts as zeros, so a call that writes
            // nothing gives an empty name.
            custom->GetFriendlyName(name);
            state.kind = CameraState::Opened;
            state.name.assign(name, strnlen(name, 31));
            return state;
        }
    }  // the filter goes before the SDK is asked
    return WhyNotOpened(setup, binding);
}

// False means that the library does not load or has no such list. A configuration error still
// returns true, with the text in *error and no cameras added. Found cameras are appended to what
// the vector already holds.
bool SimulatedCameras(const SdkSetup& setup, std::vector<SimulatedCamera>* cameras,
                      std::string* error)
{
    HMODULE sdk = LoadSdk(setup);
    if (!sdk)
        return false;
    PFN_KvSimListCameras list = reinterpret_cast<PFN_KvSimListCameras>(
        reinterpret_cast<void*>(GetProcAddress(sdk, "KvSimListCameras")));
    if (!list) {
        FreeLibrary(sdk);
        return false;
    }
    // The first call, without a buffer, asks for the size; a negative answer signals a
    // configuration error.
    int size = list(nullptr, 0);
    std::string text;
    if (size < 0) {
        *error = ConfigError(sdk);
    } else {
        text.assign(static_cast<size_t>(size), '\0');
        list(&text[0], size);
        // Cuts the text at its first zero, so that a terminator counted in the size does not
        // become part of the last field.
        text.resize(strlen(text.c_str()));
    }
    FreeLibrary(sdk);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line without a newline moves the position to the end of the text, which ends the
        // loop.
        at = end == std::string::npos ? text.size() : end + 1;
        SimulatedCamera c;
        std::string* fields[] = {&c.serialNumber, &c.friendlyName, &c.portType, &c.sensor};
        size_t from = 0;
        for (std::string* f : fields) {
            size_t tab = line.find('\t', from);
            *f = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
            // After the last tab the start moves to the end of the line, where substr gives an
            // empty string. A line with only two fields therefore leaves portType and sensor
            // empty.
            from = tab == std::string::npos ? line.size() : tab + 1;
        }
        // Skips blank lines and entries without a serial number.
        if (!c.serialNumber.empty())
            cameras->push_back(c);
    }
    return true;
}

}  // namespace kvcap
