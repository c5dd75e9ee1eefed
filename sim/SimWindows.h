// The simulator's windows: the camera settings window and the region dialog.
#pragma once

#include "sim/SimInternal.h"

namespace kvsim {

// A new hidden settings window for the camera on the calling thread.
int CreateSettingPage(int handle, HWND parent, const char* title);
// Shows (1) or hides (0) the camera's newest settings window.
int ShowSettingPage(int handle, int show);
// The modal region dialog; fills *record (index 255) on OK.
int RunCustomizeDialog(int sensorWidth, int sensorHeight, ResolutionRecord* record);

}  // namespace kvsim
