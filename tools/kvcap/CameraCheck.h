// Whether a slot's camera opens, and if not, why: the SDK is asked directly for its answer, as
// the module keeps that answer to itself.
#pragma once

#include "tools/kvcap/Registry.h"
#include "tools/kvcap/Slots.h"

#include <string>
#include <vector>

namespace kvcap {

struct CameraState {
    enum Kind { Opened, Missing, InUse, Refused, NotChecked } kind = NotChecked;
    std::string name;    // Opened: the camera's friendly name as the module reports it
    std::string reason;  // otherwise: why, in words ("no camera with serial number X ...")
    const char* Word() const;  // "opened", "missing", "in use", "refused", "not checked"
};

// Why the module could not load and bind the SDK that setup points at, in words with its path,
// or empty when it loads and has every operation the module binds. The module answers such a
// library with a message box, so kvcap asks first.
std::string SdkLoadProblem(const SdkSetup& setup);

// Opens the slot's filter and releases it again. NotChecked when the set-up is missing (the
// reason is MissingSetup's line).
CameraState CheckCamera(const Slot& slot);

// Why the SDK does not open the bound camera: CameraInit's answer for the binding, through the
// library the module loads.
CameraState WhyNotOpened(const SdkSetup& setup, const Binding& binding);

// The simulated SDK's cameras, where the SDK in use is the simulator.
struct SimulatedCamera {
    std::string serialNumber, friendlyName, portType, sensor;
};
// False when the SDK is not the simulator; error holds a configuration error.
bool SimulatedCameras(const SdkSetup& setup, std::vector<SimulatedCamera>* cameras,
                      std::string* error);

}  // namespace kvcap
