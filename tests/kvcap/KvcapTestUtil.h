// What the kvcap tests share: running kvcap.exe as a child process, reading back the registry
// and the files it wrote, and a fixture that leaves the settings as it found none.
#pragma once

#include "KvTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvcaptest {

struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;  // standard output
    std::string err;  // standard error
    bool timedOut = false;
};

// Runs build/bin/kvcap.exe with the given argument text (quoted as on a command line).
RunResult Kvcap(const std::string& args, DWORD timeoutMs = 60000);
// Runs a command line (program and arguments), its output read through pipes; a program still
// running after timeoutMs is ended (timedOut).
RunResult RunProgram(const std::string& commandLine, DWORD timeoutMs);

// A running kvcap.exe that the test drives (props); killed if still running at destruction.
class KvcapProcess {
public:
    // Its standard output goes to outFile when one is named, its standard error to errFile.
    explicit KvcapProcess(const std::string& args, const std::string& outFile = std::string(),
                          const std::string& errFile = std::string());
    ~KvcapProcess();
    KvcapProcess(const KvcapProcess&) = delete;
    KvcapProcess& operator=(const KvcapProcess&) = delete;
    DWORD Id() const { return m_info.dwProcessId; }
    bool Started() const { return m_info.hProcess != nullptr; }
    // Exit code, or 0xFFFFFFFF when it did not end in time.
    DWORD Wait(DWORD timeoutMs);

private:
    PROCESS_INFORMATION m_info = {};
};

// The one line "kvcap: ..." that a failure prints; empty when err is not exactly that.
std::string OneErrorLine(const RunResult& r);

// Registry reads (HKLM unless stated).
bool KeyExists(HKEY root, const std::string& path);
bool ReadValue(HKEY root, const std::string& path, const char* name, std::string* data, DWORD* type);
std::string ReadText(const std::string& path, const char* name);  // "<missing>" when absent

// "Software\Korvanta\Cameras\{CLSID}" for a slot index.
std::string CameraKey(const std::string& company, int slot);
std::string ClsidText(const CLSID& clsid);

// The video input devices that ICreateDevEnum lists: (CLSID, friendly name).
std::vector<std::pair<CLSID, std::string>> VideoInputDevices();

// A directory under the test's temporary folder, emptied of earlier runs.
std::string TempDir(const std::string& leaf);

// Removes every setting kvcap writes (company, settings, bindings, published entries), so each
// test starts from a machine that was never set up.
void ClearKvcapSettings();

class KvcapTest : public kvtest::ComTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Registers the module, points it at the simulated SDK and binds usb1 to SIM00001 "SimCam Color"
// and gige1 to SIM00002 "SimCam Mono", all through kvcap; a failure is a test failure.
void SetUpSimCameras();

// The visible top-level windows of a process, optionally only those of a window class.
std::vector<HWND> ProcessWindows(DWORD processId, const char* windowClass = nullptr);
// Waits (pumping this thread's messages) until the process shows a visible top-level window
// of the class, for up to timeoutMs; null if none came.
HWND WaitForWindow(DWORD processId, const char* windowClass, DWORD timeoutMs);
std::string WindowText(HWND window);

}  // namespace kvcaptest
