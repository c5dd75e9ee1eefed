// The module's registration and the slots' entries in the video input device category.
#pragma once

#include "tools/kvcap/Slots.h"

#include <windows.h>

#include <map>
#include <string>

namespace kvcap {

// The slot's class is registered as an in-process server (the module's own registration).
bool IsModuleRegistered(const Slot& slot);

// The slots that ordinary capture applications list (ICreateDevEnum, video input devices):
// slot index -> the name they list. COM must be initialised.
std::map<int, std::string> PublishedSlots();

// Enters the slot's filter in the video input device category under the given name (ANSI).
HRESULT PublishSlot(const Slot& slot, const std::string& friendlyName);
// Removes that entry; S_FALSE when there was none.
HRESULT UnpublishSlot(const Slot& slot);

}  // namespace kvcap
