/*
 * Turns a slot index into the names users see, and user text back into a slot. SlotAt derives a
 * whole Slot from the index alone. ParseSlot compares the text with every slot's own names first
 * and reads the bindings only if none fits, so a slot name wins over a camera called the same.
 * Text that fits no slot, or the cameras of several, throws a Failure with the usage exit code.
 */
#include "tools/kvcap/Slots.h"

#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/Registry.h"

#include <stdlib.h>

#include <vector>

namespace kvcap {

namespace {

constexpr int kSlotsPerFamily = kvcam::kSlotCount / 2;

}  // namespace

Slot SlotAt(kvcam::SlotIndex index)
{
    Slot s;
    s.index = index;
    s.clsid = kvcam::SlotClsid(index);
    s.name = Narrow(kvcam::SlotFriendlyName(index));
    s.gige = index >= kSlotsPerFamily;
    // The first half of the indexes is USB and the second GigE, each numbered from 1: index 23 is
    // usb24 and index 24 is gige1.
    int number = (s.gige ? index - kSlotsPerFamily : index) + 1;
    s.shortName = (s.gige ? "gige" : "usb") + std::to_string(number);
    return s;
}

Slot ParseSlot(const std::string& text)
{
    std::string lower = Lower(text);
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        Slot s = SlotAt(i);
        if (lower == s.shortName || lower == Lower(s.name) || lower == Lower(GuidText(s.clsid)))
            return s;
    }
    // The bound cameras' serial numbers and names, as users know their cameras.
    const SdkSetup setup = ReadSdkSetup();
    std::vector<Slot> found;
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        Binding b = ReadBinding(setup.company, kvcam::SlotClsid(i));
        // Empty text is ruled out so that it cannot match a blank name. Serial numbers must match
        // exactly, while friendly names ignore case.
        if (b.complete && !text.empty() &&
            (text == b.text[FieldSerialNumber] || lower == Lower(b.FriendlyName())))
            found.push_back(SlotAt(i));
    }
    if (found.size() == 1)
        return found[0];
    if (found.size() > 1) {
        std::string slots;
        for (const Slot& s : found)
            slots += (slots.empty() ? "" : ", ") + s.shortName;
        throw Failure("'" + text + "' names the cameras of several slots (" + slots +
                          "): use the slot", ExitUsage);
    }
    throw Failure("unknown slot '" + text +
                      "': use usb1..usb24, gige1..gige24, a bound camera's serial number or "
                      "name (kvcap slots), a filter name such as \"" + SlotAt(0).name +
                      "\" or its CLSID such as " + GuidText(SlotAt(0).clsid),
                  ExitUsage);
}

}  // namespace kvcap
