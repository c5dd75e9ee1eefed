// The 48 camera slots: their order (SlotIndex), friendly names and CLSIDs.
// 0..23 are USB 2.0 cameras #1..#24, 24..47 GigE cameras #1..#24. The order binds each filter
// class to its slot and must not change.
#pragma once

#include <windows.h>

namespace kvcam {

using SlotIndex = int;
constexpr SlotIndex kSlotCount = 48;
constexpr SlotIndex kNoSlot = -1;

// The CLSID of a slot; every slot CLSID differs from the others only in its last two bytes.
const CLSID& SlotClsid(SlotIndex slot);
// "Korvanta USB2.0 CAMERA #n" or "Korvanta GIGE CAMERA #n".
const wchar_t* SlotFriendlyName(SlotIndex slot);
// The slot whose CLSID equals the given one in all 16 bytes, trying 0..47 in order; kNoSlot if none.
SlotIndex FindSlot(const CLSID& clsid);

}  // namespace kvcam
