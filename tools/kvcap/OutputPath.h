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

// A file is written under a name of its own beside the one asked for and put in place only when
// whole, so that a failed or interrupted capture leaves no partial file and never replaces the
// one that was there.
std::string PendingPath(const std::string& path);
// Puts the whole pending file at path, replacing a file there; throws Failure (and removes the
// pending file) when it cannot.
void CommitFile(const std::string& pending, const std::string& path);

// WriteFile until every byte is written: false with the system's error otherwise; a write that
// stops short without one is a full disk, as the system would say on the next write.
bool WriteAll(HANDLE file, const void* data, size_t size, DWORD* error);

}  // namespace kvcap
