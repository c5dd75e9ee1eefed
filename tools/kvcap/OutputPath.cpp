/*
 * Puts output files in place only when whole and words the system's errors for the user. A writer
 * takes a name from PendingPath, fills that file with WriteAll, closes it and calls CommitFile to
 * move it over the target. CheckOutputPath can be called before the work starts and tries the
 * target name itself. FileErrorReason looks at the path again to find what is missing, so its
 * answer reflects the disk at the time of the call.
 */
#include "tools/kvcap/OutputPath.h"

#include "tools/kvcap/Kvcap.h"

namespace kvcap {

namespace {

bool IsDirectory(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a missing
    // path look like a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Parent(const std::string& path)
{
    // "C:\a\b.png" gives "C:\a", then "C:", then an empty string, which is what stops the walk in
    // MissingPart.
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The part of the path that is missing: the drive, or the first folder that does not exist.
std::string MissingPart(const std::string& path)
{
    if (path.size() >= 2 && path[1] == ':') {
        const std::string root = path.substr(0, 2) + "\\";
        if (GetDriveTypeA(root.c_str()) == DRIVE_NO_ROOT_DIR)
            return "there is no drive " + path.substr(0, 2);
    }
    std::string missing;
    // Walks up until a folder exists, so the last one noted is the topmost missing. For
    // C:\a\b\c.png with no C:\a, it notes C:\a\b, then C:\a, and reports C:\a.
    for (std::string dir = Parent(path); !dir.empty() && !IsDirectory(dir); dir = Parent(dir))
        missing = dir;
    if (!missing.empty())
        return "the folder " + missing + " does not exist";
    return std::string();
}

}  // namespace

std::string FileErrorReason(const std::string& path, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: {
        std::string missing = MissingPart(path);
        return missing.empty() ? "the folder does not exist" : missing;
    }
    case ERROR_ACCESS_DENIED:
        // Windows reports opening a folder for writing as access denied, so this case is told
        // apart here.
        if (IsDirectory(path))
            return "it is a folder";
        return "access is denied (a read-only file or folder, or no permission to write there)";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "another program has the file open";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "the disk is full";
    case ERROR_WRITE_PROTECT:
        return "the disk is write-protected";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return "it is not a valid file name";
    case ERROR_FILENAME_EXCED_RANGE:
        return "the path is too long";
    case ERROR_NOT_READY:
        return "the drive is not ready";
    default:
        return HrText(HRESULT_FROM_WIN32(error));
    }
}

std::string PendingPath(const std::string& path)
{
    // The process id keeps two running instances from writing the same pending file. Staying in
    // the target's folder keeps the move on one volume, where it is a rename and not a copy.
    return path + "." + std::to_string(GetCurrentProcessId()) + ".kvcap-part";
}

void CommitFile(const std::string& pending, const std::string& path)
{
    if (!MoveFileExA(pending.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Read before DeleteFileA, which can overwrite the last error.
        const DWORD error = GetLastError();
        DeleteFileA(pending.c_str());
        throw Failure("cannot write " + path + ": " + FileErrorReason(path, error));
    }
}

bool WriteAll(HANDLE file, const void* data, size_t size, DWORD* error)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 256 MB: 600 MB
        // is written as 256, 256 and 88.
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr)) {
            *error = GetLastError();
            return false;
        }
        if (written == 0) {
            *error = ERROR_DISK_FULL;
            return false;
        }
        p += written;
        size -= written;
    }
    return true;
}

void CheckOutputPath(const std::string& path)
{
    if (IsDirectory(path))
        throw Failure("cannot write " + path + ": it is a folder");
    // An existing file is opened without truncation and keeps its contents. CREATE_NEW fails if a
    // file appears in the meantime, so the delete at the end removes only a file made here.
    const bool existed = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              existed ? OPEN_EXISTING : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw Failure("cannot write " + path + ": " + FileErrorReason(path, error));
    }
    CloseHandle(file);
    if (!existed)
        DeleteFileA(path.c_str());
}

}  // namespace kvcap
