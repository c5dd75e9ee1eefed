// Saving one captured frame as PNG (WIC) or BMP.
#pragma once

#include "tools/kvcap/Camera.h"

#include <string>
#include <vector>

namespace kvcap {

// frame holds the image as DirectShow delivered it: rows of format.Stride() bytes, bottom-up
// for a positive height; 24-bit BGR or 8-bit gray. Throw Failure when the file cannot be written.
void SavePng(const std::string& path, const VideoFormat& format, const std::vector<BYTE>& frame);
void SaveBmp(const std::string& path, const VideoFormat& format, const std::vector<BYTE>& frame);

}  // namespace kvcap
