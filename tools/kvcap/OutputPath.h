// Output files: checked before the work that would fill them, and their failures in words.
#pragma once

#include <windows.h>

#include <string>

namespace kvcap {

// Why path cannot be written, from the system's error code: "the folder Z:\x does not exist",
// "there is no drive Q:", "access is denied", ... for "cannot write PATH: REASON".
std::string FileErrorReason(const std::string& path, DWORD error);

// Throws Failure("cannot write PATH: REASON") unless a file can be created (or, where one is,
// written) at path. A file made for the check is removed again; one that was there stays as it
// was.
void CheckOutputPath(const std::string& path);

}  // namespace kvcap
