// The 48 slots as the user names them: usb1..usb24, gige1..gige24, or the filter's name.
#pragma once

#include "module/SlotCatalogue.h"

#include <windows.h>

#include <string>

namespace kvcap {

struct Slot {
    kvcam::SlotIndex index = kvcam::kNoSlot;
    CLSID clsid = {};
    std::string shortName;  // "usb1", "gige24"
    std::string name;       // "Korvanta USB2.0 CAMERA #1"
    bool gige = false;
    // "usb1 (Korvanta USB2.0 CAMERA #1)" for messages.
    std::string Label() const { return shortName + " (" + name + ")"; }
};

Slot SlotAt(kvcam::SlotIndex index);
// Accepts usbN / gigeN (any case), the slot's name (any case), its CLSID in braces, or the
// serial number (exactly) or friendly name (any case) of the camera bound to it; throws a
// Failure naming the accepted forms otherwise, or the slots when a camera names several.
Slot ParseSlot(const std::string& text);

}  // namespace kvcap
