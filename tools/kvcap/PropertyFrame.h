// The property pages of a camera in the system's property frame, and the windows they leave open:
// the camera settings page closes its frame and shows the SDK's own settings window instead.
#pragma once

#include "tools/kvcap/Camera.h"

#include <windows.h>

#include <string>

namespace kvcap {

enum class PageChoice { Both, Camera, Resolution };
// "camera" / "resolution"; throws a usage error for the command otherwise.
PageChoice ParsePageChoice(const std::string& command, const std::string& text);

// Shows the chosen pages of the camera's filter (camera settings) and capture pin (resolution
// and format) in a property frame owned by owner (may be null). Both: the resolution page
// first, so that it stays reachable; choosing the camera tab closes the frame and opens the
// SDK's window. Returns when the frame has closed; throws Failure when it cannot be shown.
void ShowPropertyFrame(Camera& camera, PageChoice choice, HWND owner);

// The visible top-level windows of the calling thread, other than except; the pages create
// theirs on the thread that shows the frame.
int CountOpenWindows(HWND except = nullptr);

}  // namespace kvcap
