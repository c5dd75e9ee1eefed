// Test support shared by every test program: COM per test, HKLM keys that live for one test,
// and a catcher for the message boxes the module shows.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest {

// Directory of the running test program, which is build/bin: the module and the simulated SDK
// sit beside it.
std::string BinDir();
std::string BinPath(const char* fileName);
// The file a loaded module came from, in lower case (for finding "winsxs" in it).
std::string LowerModulePath(HMODULE module);

// COM for the current thread for the lifetime of the object.
class ComScope {
public:
    explicit ComScope(DWORD model = COINIT_APARTMENTTHREADED);
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

// A fixture that gives each test its own COM initialisation.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    ComScope* m_com = nullptr;
};

// An HKEY_LOCAL_MACHINE key created for one test. Removes the whole key tree it created on
// destruction; in a key that existed before, it removes only the values it set.
class ScopedRegKey {
public:
    // path below HKLM, e.g. "Software\\Didideda Zedozo".
    explicit ScopedRegKey(const std::string& path);
    ~ScopedRegKey();
    ScopedRegKey(const ScopedRegKey&) = delete;
    ScopedRegKey& operator=(const ScopedRegKey&) = delete;

    bool SetString(const char* name, const std::string& value);  // REG_SZ with terminator
    bool SetDword(const char* name, DWORD value);
    // Any type and exact bytes: for values without terminator, binary texts, oversize data.
    bool SetRaw(const char* name, DWORD type, const void* data, DWORD size);
    bool DeleteValue(const char* name);
    HKEY Handle() const { return m_key; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_createdRoot;  // the topmost key this object created, removed with its tree
    std::vector<std::string> m_values;  // values set in a key that existed before
    HKEY m_key = nullptr;
};

// Removes HKLM\path with all its subkeys (a missing key is fine).
void DeleteRegTree(const std::string& path);

// Records every message box shown on the hooked thread, then presses its OK (or first) button.
// The hook is a WH_CBT hook on the thread that constructs the catcher, or on the given thread.
struct CaughtBox {
    std::string text;     // the narrow text, bytes as the box holds them in the ANSI code page
    std::string caption;
};

class MessageBoxCatcher {
public:
    explicit MessageBoxCatcher(DWORD threadId = GetCurrentThreadId());
    ~MessageBoxCatcher();
    MessageBoxCatcher(const MessageBoxCatcher&) = delete;
    MessageBoxCatcher& operator=(const MessageBoxCatcher&) = delete;

    std::vector<CaughtBox> Boxes() const;
    size_t Count() const;
    void Clear();

private:
    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam);
    HHOOK m_hook = nullptr;
};

// Pumps the calling thread's messages for about the given time.
void PumpMessages(DWORD milliseconds);

// What the screen shows in a rectangle (screen coordinates): 24-bit BGR rows from the top,
// stride bytes apart; empty when the screen cannot be read. Without a window manager a window
// raised with SetWindowPos(HWND_TOP) is what the screen shows there.
struct ScreenPixels {
    int width = 0, height = 0, stride = 0;
    std::vector<BYTE> pixels;
    const BYTE* At(int x, int y) const { return &pixels[static_cast<size_t>(y) * stride + x * 3]; }
};
ScreenPixels GrabScreen(const RECT& rect);

}  // namespace kvtest
