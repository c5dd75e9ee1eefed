// Test control of the simulated SDK: the call log, injected faults and the KvSim* exports.
#include "sim/SimInternal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>

namespace kvsim {

namespace {

// Lets a test steer and observe the simulated SDK. LogCall records calls as text lines and counts
// them by handle and name, TakeFault decides whether a call must fail, and the exported KvSim*
// functions read or change that state or act on one live camera. The log with its counts and the
// fault list have a lock each, and the two are not held together here. Functions for one camera
// first get it through FindLiveCamera, return its status on failure, and then work under the
// camera's own lock.
struct LogEntry {
    int handle;
    std::string line;
};

struct Fault {
    std::string operation;
    int handle;  // 0: any
    int status;
    int remaining;  // < 0: always
};

const size_t kMaxLogLines = 200000;  // older lines go; the counts stay exact

SrwLock g_logLock;  // guards g_log and g_counts
std::deque<LogEntry> g_log;
std::map<std::pair<int, std::string>, int> g_counts;

SrwLock g_faultLock;  // guards g_faults
std::vector<Fault> g_faults;

// -1 until SetLanguage is called; ResetControls leaves it as it is.
std::atomic<int> g_language(-1);

bool Matches(int wanted, int handle)
{
    return wanted == KVSIM_ALL_HANDLES || wanted == handle;
}

}  // namespace

std::string Format(const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    // n does not count the terminator, so 255 characters still fit the 256 bytes while 256 need
    // the larger buffer.
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    // The first vsnprintf used up args, so the list has to be started again for the second pass.
    va_start(args, format);
    vsnprintf(&big[0], big.size(), format, args);
    va_end(args);
    big.resize((size_t)n);
    return big;
}

std::string DescribeRecord(const ResolutionRecord* r)
{
    if (!r)
        return "NULL";
    // One byte longer than a 32-byte field and zeroed, so %s finds a terminator even when the
    // record's text fills its field.
    char description[33] = {};
    memcpy(description, r->description, sizeof r->description);
    return Format("{index=%d, \"%s\", field=%d,%d %dx%d, size=%dx%d, zoomA=%dx%d, zoomB=%dx%d}",
                  r->index, description, r->fieldHOffset, r->fieldVOffset, r->fieldWidth,
                  r->fieldHeight, r->width, r->height, r->zoomWidthA, r->zoomHeightA,
                  r->zoomWidthB, r->zoomHeightB);
}

void LogCall(int handle, const char* name, const std::string& args, int status, bool injected)
{
    // Formatted before the lock is taken, to keep the time under it short.
    std::string line = Format("%s(%s) = %d%s", name, args.c_str(), status,
                              injected ? " (injected)" : "");
    ScopedLock hold(g_logLock);
    g_log.push_back(LogEntry{handle, std::move(line)});
    if (g_log.size() > kMaxLogLines)
        g_log.pop_front();
    ++g_counts[std::make_pair(handle, std::string(name))];
}

// KVSIM_FAULTS="Operation=status,..." injects faults into every handle for good, for tests that
// run a program using the SDK as a child process. Read once, at the first call that may fail.
void AddFaultsFromEnvironment()
{
    // Runs with g_faultLock already held by TakeFault, so it must not take it again.
    char text[1024] = {};
    DWORD n = GetEnvironmentVariableA("KVSIM_FAULTS", text, sizeof text);
    // A value that does not fit the buffer is ignored as a whole, not cut.
    if (n == 0 || n >= sizeof text)
        return;
    std::string all(text, n);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(at, end - at);
        size_t eq = item.find('=');
        char* tail = nullptr;
        long status = eq == std::string::npos ? 0 : strtol(item.c_str() + eq + 1, &tail, 10);
        // "CameraInit=-4" adds status -4 for CameraInit on any handle, without a limit. Items with
        // no name, no '=' or anything but a whole number after it are skipped silently; without
        // '=' tail stays null. Spaces around the name are kept and would prevent a match.
        if (eq > 0 && eq != std::string::npos && tail && !*tail && tail != item.c_str() + eq + 1)
            g_faults.push_back(Fault{item.substr(0, eq), 0, (int)status, -1});
        at = end + 1;
    }
}

// The first matching fault in list order wins, and *status is written only when the result is
// true.
bool TakeFault(const char* name, int handle, int* status)
{
    ScopedLock hold(g_faultLock);
    // Guarded by g_faultLock and not cleared by ResetControls, so environment faults that a reset
    // removes do not come back.
    static bool environmentRead = false;
    if (!environmentRead) {
        environmentRead = true;
        AddFaultsFromEnvironment();
    }
    if (g_faults.empty())
        return false;
    for (size_t i = 0; i < g_faults.size(); ++i) {
        Fault& f = g_faults[i];
        if (f.operation != name || (f.handle != 0 && f.handle != handle))
            continue;
        *status = f.status;
        // A count of 2 fails two calls: it drops to 1, then to 0, where the entry is erased.
        // Negative counts are left alone. The status is copied first because f refers into the
        // vector being changed.
        if (f.remaining > 0 && --f.remaining == 0)
            g_faults.erase(g_faults.begin() + (ptrdiff_t)i);
        return true;
    }
    return false;
}

void SetLanguage(int language)
{
    g_language = language;
}

void ResetControls()
{
    {
        ScopedLock hold(g_faultLock);
        g_faults.clear();
    }
    {
        ScopedLock hold(g_logLock);
        g_log.clear();
        g_counts.clear();
    }
    ClearParameterSets();
    SetConfigPath(nullptr);
    SetLastConfigError(std::string());
}

}  // namespace kvsim

using namespace kvsim;

extern "C" {

int KVSIM_CALL KvSimSetConfigPath(const char* path)
{
    SetConfigPath(path);
    return SdkStatusOk;
}

// Returns the full length without the terminator, unlike KvSimListCameras and KvSimGetCallLog,
// which include it. A longer text is cut to fit and still terminated; a null buffer just asks for
// the length.
int KVSIM_CALL KvSimGetConfigError(char* buffer, int size)
{
    std::string text = LastConfigError();
    if (buffer && size > 0) {
        size_t n = text.size() < (size_t)size - 1 ? text.size() : (size_t)size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return (int)text.size();
}

// Loads the configuration anew on each call, which also replaces the text that KvSimGetConfigError
// returns. Gives one line per camera with tabs between the fields, or -1 if loading fails; with no
// cameras the result is 1, for the terminator.
int KVSIM_CALL KvSimListCameras(char* buffer, int size)
{
    std::vector<CameraConfig> cameras;
    std::string error;
    if (!LoadConfiguration(&cameras, &error))
        return -1;
    std::string text;
    for (const CameraConfig& c : cameras) {
        if (IsUnplugged(c.serialNumber))
            continue;  // away, as CameraInit would not find it
        text += c.serialNumber + "\t" + c.friendlyName + "\t" + c.portType + "\t" +
                (c.mono ? "mono" : "color") + "\n";
    }
    if (buffer && size > 0) {
        size_t n = text.size() < (size_t)size - 1 ? text.size() : (size_t)size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return (int)text.size() + 1;
}

// The log can grow between a call that asks for the size and the one that fetches the text, so
// compare the second result with the buffer size too.
int KVSIM_CALL KvSimGetCallLog(int hCamera, char* buffer, int size)
{
    std::string text;
    {
        ScopedLock hold(g_logLock);
        for (const LogEntry& e : g_log)
            if (Matches(hCamera, e.handle)) {
                text += e.line;
                text += '\n';
            }
    }
    if (buffer && size > 0) {
        size_t n = text.size() < (size_t)size - 1 ? text.size() : (size_t)size - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return (int)text.size() + 1;
}

// Sums the counters, not the lines, so calls whose lines were dropped from the log still count, as
// do those with an injected status.
int KVSIM_CALL KvSimCountCalls(int hCamera, const char* operation)
{
    if (!operation)
        return 0;
    ScopedLock hold(g_logLock);
    int n = 0;
    for (const auto& c : g_counts)
        if (Matches(hCamera, c.first.first) && c.first.second == operation)
            n += c.second;
    return n;
}

void KVSIM_CALL KvSimClearCallLog(int hCamera)
{
    ScopedLock hold(g_logLock);
    if (hCamera == KVSIM_ALL_HANDLES) {
        g_log.clear();
        g_counts.clear();
        return;
    }
    std::deque<LogEntry> kept;
    for (LogEntry& e : g_log)
        if (e.handle != hCamera)
            kept.push_back(std::move(e));
    g_log.swap(kept);
    // erase returns the next entry, which keeps the iterator valid while entries are removed.
    for (auto it = g_counts.begin(); it != g_counts.end();)
        it = it->first.first == hCamera ? g_counts.erase(it) : std::next(it);
}

// Replaces the fault with the same operation and the same handle value; a count of 0 only removes
// it. New faults go to the end, so an older one for handle 0, meaning any, is used before a newer
// one for a single handle.
int KVSIM_CALL KvSimInjectFault(const char* operation, int hCamera, int status, int count)
{
    if (!operation || !*operation)
        return KvSimStatusBadArgument;
    ScopedLock hold(g_faultLock);
    for (size_t i = 0; i < g_faults.size(); ++i)
        if (g_faults[i].operation == operation && g_faults[i].handle == hCamera) {
            g_faults.erase(g_faults.begin() + (ptrdiff_t)i);
            break;
        }
    if (count != 0)
        g_faults.push_back(Fault{operation, hCamera, status, count < 0 ? -1 : count});
    return SdkStatusOk;
}

int KVSIM_CALL KvSimOverrideFrameSize(int hCamera, int width, int height, int count)
{
    // Besides the limit per side, the area may not exceed 67108864 pixels: 16384x4096 just passes,
    // 16384x4097 does not. Zero sides are accepted.
    if (width < 0 || height < 0 || width > 16384 || height > 16384 ||
        (long long)width * height > 64LL * 1024 * 1024)
        return KvSimStatusBadArgument;
    CameraPtr camera;
    int status = FindLiveCamera(hCamera, &camera);
    if (status != SdkStatusOk)
        return status;
    ScopedLock hold(camera->lock);
    camera->overrideWidth = width;
    camera->overrideHeight = height;
    camera->overrideCount = count < 0 ? -1 : count;
    return SdkStatusOk;
}

int KVSIM_CALL KvSimStall(int hCamera, int milliseconds)
{
    if (milliseconds < 0)
        return KvSimStatusBadArgument;
    CameraPtr camera;
    int status = FindLiveCamera(hCamera, &camera);
    if (status != SdkStatusOk)
        return status;
    ScopedLock hold(camera->lock);
    // Converts milliseconds to clock ticks, widened to 64 bits before multiplying: 500 ms at
    // 10000000 ticks a second is 5000000000 / 1000 = 5000000 ticks.
    camera->stallUntil = Now() + (int64_t)milliseconds * Frequency() / 1000;
    // Wakes threads sleeping on frameEvent, which find the new stallUntil already set.
    WakeAllConditionVariable(&camera->frameEvent);
    return SdkStatusOk;
}

int KVSIM_CALL KvSimFireTrigger(int hCamera)
{
    CameraPtr camera;
    int status = FindLiveCamera(hCamera, &camera);
    if (status != SdkStatusOk)
        return status;
    ScopedLock hold(camera->lock);
    if (camera->settings.triggerMode != 2 || !camera->playing)
        return KvSimStatusNotSupported;
    MakeTriggeredFrame(*camera);
    return SdkStatusOk;
}

int KVSIM_CALL KvSimSetRotation(int hCamera, int rotation)
{
    if (rotation < 0 || rotation > 3)
        return KvSimStatusBadArgument;
    CameraPtr camera;
    int status = FindLiveCamera(hCamera, &camera);
    if (status != SdkStatusOk)
        return status;
    ScopedLock hold(camera->lock);
    camera->rotation = rotation;
    return SdkStatusOk;
}

int KVSIM_CALL KvSimGetFramesMade(int hCamera, uint32_t* frames)
{
    if (!frames)
        return KvSimStatusBadArgument;
    CameraPtr camera;
    int status = FindLiveCamera(hCamera, &camera);
    if (status != SdkStatusOk)
        return status;
    ScopedLock hold(camera->lock);
    // Runs before framesMade is read and under the same lock, so no other holder of it can change
    // the count in between.
    AdvanceClock(*camera, Now());
    *frames = camera->framesMade;
    return SdkStatusOk;
}

int KVSIM_CALL KvSimGetSettingPages(int hCamera, HWND* windows, int max)
{
    // Returns the number of windows found even when max is smaller, so a null array can be used to
    // ask for the count.
    std::vector<HWND> list = CameraWindows(hCamera);
    for (int i = 0; windows && i < max && i < (int)list.size(); ++i)
        windows[i] = list[(size_t)i];
    return (int)list.size();
}

int KVSIM_CALL KvSimGetLanguage(void)
{
    return g_language.load();
}

namespace {

// Set as the DLL is loaded: whether the activation context active then redirects the common
// controls, as the module's own context does.
int g_loadedInContext = 0;

int ActiveContextRedirectsCommonControls()
{
    ACTCTX_SECTION_KEYED_DATA data = {};
    // Must be set before the call, which checks the structure's size and fails otherwise.
    data.cbSize = sizeof data;
    return FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                    L"comctl32.dll", &data)
               ? 1
               : 0;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_loadedInContext = ActiveContextRedirectsCommonControls();
    else if (reason == DLL_PROCESS_DETACH)
        LeaveSharedTable();
    return TRUE;
}

int KVSIM_CALL KvSimLoadedInContext(void)
{
    return g_loadedInContext;
}

int KVSIM_CALL KvSimOpenCameraCount(void)
{
    return OpenCameraCount();
}

int KVSIM_CALL KvSimGetCopyTotals(uint64_t* frames, double* seconds)
{
    uint64_t n = 0;
    int64_t ticks = 0;
    CopyTotals(&n, &ticks);
    // Either pointer may be null if the caller wants just the other total.
    if (frames)
        *frames = n;
    if (seconds)
        *seconds = static_cast<double>(ticks) / static_cast<double>(Frequency());
    return SdkStatusOk;
}

int KVSIM_CALL KvSimUnplug(const char* serialNumber)
{
    if (!serialNumber)
        return KvSimStatusBadArgument;
    return UnplugCamera(serialNumber);
}

int KVSIM_CALL KvSimReplug(const char* serialNumber)
{
    if (!serialNumber)
        return KvSimStatusBadArgument;
    return ReplugCamera(serialNumber);
}

void KVSIM_CALL KvSimReset(void)
{
    // Also drops the path set by KvSimSetConfigPath, so the next load goes by KVSIM_CONFIG or the
    // default file again.
    ResetControls();
    ResetOpenCameraControls();
    ReplugAllCameras();
}

}  // extern "C"
