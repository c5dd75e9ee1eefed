// Whether a slot is listed among the video input devices (kvcap publish): such a slot is
// created by capture applications that list and activate devices on their own threads.
#pragma once

#include <windows.h>

namespace kvcam {

// True when the slot's class has an entry in the video input device category.
bool IsSlotPublished(const CLSID& clsid);

}  // namespace kvcam
