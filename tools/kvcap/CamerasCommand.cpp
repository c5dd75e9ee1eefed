// cameras: what can be found. Every bound slot with what opening its camera gives, and the
// simulated SDK's own cameras where the SDK in use is the simulator.
#include "tools/kvcap/CameraCheck.h"
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/Registry.h"
#include "tools/kvcap/Slots.h"

#include "sim/KvSimControl.h"

#include <stdio.h>

#include <map>
#include <vector>

namespace kvcap {

// Walks the slots in order, skipping those without a binding key, and collects which slots name
// which serial number, so that the simulator's cameras can be matched to them afterwards.
int CmdCameras(const Options& opt)
{
    opt.ExpectPositional(0, "");
    const SdkSetup setup = ReadSdkSetup();
    // An SDK that does not load is the reason for every slot: said once, after the list.
    const std::string sdkProblem = setup.companyReadable && GetFileAttributesA(setup.libraryPath.c_str()) !=
                                                                INVALID_FILE_ATTRIBUTES
                                       ? SdkLoadProblem(setup)
                                       : std::string();
    // Two slots bound to one camera share an entry, whose text then reads as both short names
    // joined by a comma.
    std::map<std::string, std::string> boundTo;  // serial number -> slots
    bool any = false;
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        const Slot slot = SlotAt(i);
        const Binding b = ReadBinding(setup.company, slot.clsid);
        if (!b.keyExists)
            continue;
        // The heading waits for the first bound slot, so an empty list shows just the hint below.
        if (!any)
            printf("%-7s %-10s %-24s %s\n", "slot", "SN", "name", "state");
        any = true;
        // A reference into the map: the append on the next line changes the stored text.
        std::string& slots = boundTo[b.text[FieldSerialNumber]];
        slots += (slots.empty() ? "" : ", ") + slot.shortName;
        // One slot at a time: each filter closes its camera before the next opens.
        CameraState state;
        // With an SDK problem no camera is opened, and the state keeps its default kind,
        // NotChecked, with a reason pointing to the note after the list.
        if (sdkProblem.empty())
            state = CheckCamera(slot);
        else
            state.reason = "the camera SDK does not load (see below)";
        const std::string detail =
            state.kind == CameraState::Opened ? "\"" + state.name + "\"" : state.reason;
        printf("%-7s %-10s %-24s %-12s %s\n", slot.shortName.c_str(),
               b.text[FieldSerialNumber].c_str(), ("\"" + b.FriendlyName() + "\"").c_str(),
               state.Word(), detail.c_str());
        // Opening the next camera can take a while; the flush shows each row before that, even
        // into a pipe.
        fflush(stdout);
    }
    if (!any)
        printf("no slot is bound to a camera (kvcap bind SLOT --sn SN)\n");
    if (!sdkProblem.empty())
        printf("note: %s\n", sdkProblem.c_str());

    std::vector<SimulatedCamera> simulated;
    std::string error;
    if (SimulatedCameras(setup, &simulated, &error)) {
        printf("\nthe SDK in use is the simulator (%s); its cameras:\n", setup.libraryPath.c_str());
        if (!error.empty())
            printf("  its configuration cannot be read: %s\n", error.c_str());
        else
            printf("%-10s %-24s %-12s %-7s %s\n", "SN", "name", "port", "sensor", "bound to");
        for (const SimulatedCamera& c : simulated) {
            // Looked up with find, as indexing would add an empty entry and an unbound camera
            // would show a blank instead of "-".
            auto slots = boundTo.find(c.serialNumber);
            printf("%-10s %-24s %-12s %-7s %s\n", c.serialNumber.c_str(),
                   ("\"" + c.friendlyName + "\"").c_str(), c.portType.c_str(), c.sensor.c_str(),
                   slots == boundTo.end() ? "-" : slots->second.c_str());
        }
    }
    return ExitOk;
}

}  // namespace kvcap

namespace kvcap {

// Recognises the simulator by its exported function: a library that does not load and one without
// the export end in the same message. Both actions are called through the one pointer type, so the
// two exports must keep the same signature.
int CmdSimulate(const Options& opt)
{
    opt.ExpectPositional(2, "unplug|replug SN");
    const std::string action = Lower(opt.Positional()[0]);
    const std::string& sn = opt.Positional()[1];
    if (action != "unplug" && action != "replug")
        throw UsageError("simulate", "say unplug or replug, not '" + opt.Positional()[0] + "'");
    const SdkSetup setup = ReadSdkSetup();
    // With this flag the library's own dependencies are looked for in its folder first, not in
    // kvcap's.
    HMODULE sdk = LoadLibraryExA(setup.libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const char* name = action == "unplug" ? "KvSimUnplug" : "KvSimReplug";
    PFN_KvSimUnplug call = sdk ? reinterpret_cast<PFN_KvSimUnplug>(
                                     reinterpret_cast<void*>(GetProcAddress(sdk, name)))
                               : nullptr;
    if (!call) {
        if (sdk)
            FreeLibrary(sdk);
        throw Failure("the camera SDK " + setup.libraryPath +
                      " is not the simulator: only its cameras can be unplugged by kvcap");
    }
    const int status = call(sn.c_str());
    // The status is a plain number, so the library can go before it is examined, and the throws
    // below leave no module reference behind.
    FreeLibrary(sdk);
    if (status == KvSimStatusNoDevice)
        throw Failure("the simulator has no camera " + sn + " (kvcap cameras lists its cameras)");
    if (status != 0)
        throw Failure(std::string(name) + " answered " + std::to_string(status));
    if (action == "unplug")
        printf("%s unplugged: gone for every program that has the simulator open, until kvcap "
               "simulate replug %s (or until the last of them ends)\n",
               sn.c_str(), sn.c_str());
    else
        printf("%s plugged back in\n", sn.c_str());
    return ExitOk;
}

}  // namespace kvcap
