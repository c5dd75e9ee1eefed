#include "tools/kvcap/Slots.h"

#include "tools/kvcap/Kvcap.h"

#include <stdlib.h>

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
    throw Failure("unknown slot '" + text +
                      "': use usb1..usb24, gige1..gige24 or a filter name such as \"" +
                      SlotAt(0).name + "\"",
                  ExitUsage);
}

}  // namespace kvcap
