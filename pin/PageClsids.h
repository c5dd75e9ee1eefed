// The CLSIDs of the module's two property pages. The filter and the pin list them in their
// page lists; the factory table creates the pages by them.
#pragma once

#include <windows.h>

namespace kvcam {

// "Video Filter Page", CPropCamera: brings up the SDK's camera settings window.
// {9FF4AFAC-EE00-46BE-8A50-069DEFA9D098}
inline constexpr CLSID kClsidVideoFilterPage = {
    0x9FF4AFAC, 0xEE00, 0x46BE, {0x8A, 0x50, 0x06, 0x9D, 0xEF, 0xA9, 0xD0, 0x98}};

// "Capture Filter Page", CPropResolution: resolution, region of interest and output format.
// {FAFC2B69-56A2-4C18-B32D-2A8D5BD819FE}
inline constexpr CLSID kClsidCaptureFilterPage = {
    0xFAFC2B69, 0x56A2, 0x4C18, {0xB3, 0x2D, 0x2A, 0x8D, 0x5B, 0xD8, 0x19, 0xFE}};

}  // namespace kvcam
