/*
 * Runs the program under test as a child process and gives tests the means to judge what it did.
 * Kvcap builds a command line and hands it to RunProgram, which blocks until the child ends and
 * returns its exit code and both output streams, while KvcapProcess leaves the child running so a
 * test can act on it meanwhile. The registry, device and window helpers then look at the state the
 * child left or shows. KvcapTest clears the machine-wide settings before and after each test, so
 * tests that share these settings must not run at the same time.
 */
#include "KvcapTestUtil.h"

#include "camera/SlotCatalogue.h"

#include <dshow.h>

#include <stdio.h>

#include <thread>

namespace kvcaptest {

namespace {

// Owns one Win32 handle, with null as the empty state. It suits CreatePipe; INVALID_HANDLE_VALUE,
// which CreateFile returns on failure, would be taken for a handle to close.
class Handle {
public:
    Handle() = default;
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Closes the handle held so far, so that a call that writes through the pointer cannot leak
    // it.
    HANDLE* Out() { Reset(); return &m_h; }
    HANDLE Get() const { return m_h; }
    void Reset()
    {
        if (m_h)
            CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    HANDLE m_h = nullptr;
};

// Only the program path is quoted here. The arguments are appended as they are, so callers quote
// values that contain spaces.
std::string CommandLine(const std::string& args)
{
    return "\"" + kvtest::BinPath("kvcap.exe") + "\" " + args;
}

// Runs on a thread of its own for each pipe. ReadFile fails once the last write end is closed and
// the pipe is drained, which is the normal end of the loop. Appending by length keeps zero bytes
// in the output.
void ReadAll(HANDLE pipe, std::string* out)
{
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out->append(buffer, n);
}

}  // namespace

// A timeout is a non-fatal test failure, so the caller still gets the result with whatever the
// child printed.
RunResult Kvcap(const std::string& args, DWORD timeoutMs)
{
    RunResult r = RunProgram(CommandLine(args), timeoutMs);
    EXPECT_FALSE(r.timedOut) << "kvcap " << args << " did not end in time (a message box?)\n"
                             << r.out << r.err;
    return r;
}

// When the pipes or the process cannot be created, the test is marked failed and the result keeps
// its defaults, exit code 0xFFFFFFFF and empty texts.
RunResult RunProgram(const std::string& commandLine, DWORD timeoutMs)
{
    RunResult r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.Out(), outWrite.Out(), &sa, 0) ||
        !CreatePipe(errRead.Out(), errWrite.Out(), &sa, 0)) {
        ADD_FAILURE() << "cannot create pipes";
        return r;
    }
    // The security attributes made all four pipe ends inheritable. The child needs only the write
    // ends, so inheritance is taken off the read ends.
    SetHandleInformation(outRead.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.Get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite.Get();
    si.hStdError = errWrite.Get();
    PROCESS_INFORMATION pi = {};
    std::string line = commandLine;
    // Wine's start of a process now and then fails on a loaded machine (1359, an internal
    // error) with nothing wrong in the program: it is tried once more.
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        const DWORD first = GetLastError();
        Sleep(200);
        // CreateProcess takes a writable buffer, so the text is restored in case the first try
        // changed it.
        line = commandLine;
        if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << line << ": " << first << ", then " << GetLastError();
            return r;
        }
        printf("started %s at the second try (the first failed with %lu)\n", line.c_str(), first);
    }
    // The parent's write ends must go before the readers are joined. While one stays open the pipe
    // never reports its end, and both joins would wait for ever.
    outWrite.Reset();
    errWrite.Reset();
    // Both pipes are drained at once, while the child runs. Read one after the other, or only
    // after the wait, a full pipe would block the child's next write and it would never end.
    std::thread outReader(ReadAll, outRead.Get(), &r.out);
    std::thread errReader(ReadAll, errRead.Get(), &r.err);
    if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        r.timedOut = true;
        TerminateProcess(pi.hProcess, 0xFFFFFFFF);
        // TerminateProcess only starts the end of the process, so this waits for it before the
        // exit code is read.
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    outReader.join();
    errReader.join();
    // Text-mode output ends lines with CR LF.
    for (std::string* text : {&r.out, &r.err}) {
        std::string::size_type at;
        // Each search starts again from the beginning, so several CRs before one LF all go:
        // "\r\r\n" becomes "\r\n", then "\n". A CR without an LF after it stays.
        while ((at = text->find("\r\n")) != std::string::npos)
            text->erase(at, 1);
    }
    return r;
}

// A file that cannot be opened is treated like one that was not named: that stream stays with the
// parent's own output.
KvcapProcess::KvcapProcess(const std::string& args, const std::string& outFile,
                           const std::string& errFile)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::string& path) {
        // FILE_SHARE_READ lets the test read the file while the child is still writing it.
        return path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = open(outFile);
    HANDLE err = open(errFile);
    const bool redirected = out != INVALID_HANDLE_VALUE || err != INVALID_HANDLE_VALUE;
    if (redirected) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // STARTF_USESTDHANDLES replaces all three standard handles, so a stream without a file is
        // given the parent's handle explicitly.
        si.hStdOutput = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = err != INVALID_HANDLE_VALUE ? err : GetStdHandle(STD_ERROR_HANDLE);
    }
    std::string line = CommandLine(args);
    // Handles are inherited only when a file is redirected. A failed start is not retried or
    // reported here: m_info is zeroed, and Started() tells the test.
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, redirected, 0, nullptr, nullptr, &si,
                        &m_info))
        m_info = PROCESS_INFORMATION();
    // The child has inherited its own copies, so the parent's are closed whether or not the start
    // succeeded.
    for (HANDLE h : {out, err})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
}

KvcapProcess::~KvcapProcess()
{
    if (!m_info.hProcess)
        return;
    if (WaitForSingleObject(m_info.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(m_info.hProcess, 0xFFFFFFFF);
        WaitForSingleObject(m_info.hProcess, 5000);
    }
    CloseHandle(m_info.hThread);
    CloseHandle(m_info.hProcess);
}

// A process that never started gives 0xFFFFFFFF too. A timeout of 0 only asks whether the process
// has ended, and a later call may wait again, since the handle stays open until destruction.
DWORD KvcapProcess::Wait(DWORD timeoutMs)
{
    if (!m_info.hProcess || WaitForSingleObject(m_info.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(m_info.hProcess, &code);
    return code;
}

// "kvcap: x\n" gives "kvcap: x", while "kvcap: x\ny\n", a missing final line end or another prefix
// gives an empty string.
std::string OneErrorLine(const RunResult& r)
{
    const std::string& e = r.err;
    if (e.compare(0, 7, "kvcap: ") != 0 || e.empty() || e.back() != '\n')
        return std::string();
    std::string line = e.substr(0, e.size() - 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line.find('\n') == std::string::npos ? line : std::string();
}

// Any failure to open the key, denied access included, counts as absent.
bool KeyExists(HKEY root, const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Asks for the size first, then reads that many bytes. The data is raw: a string value keeps its
// stored terminator, which ReadText checks and removes.
bool ReadValue(HKEY root, const std::string& path, const char* name, std::string* data, DWORD* type)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        data->assign(size, '\0');
        rc = RegQueryValueExA(key, name, nullptr, type,
                              reinterpret_cast<BYTE*>(size ? &(*data)[0] : nullptr), &size);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Problems come back as text in angle brackets, so a failed comparison shows what was wrong. The
// stored bytes "NOSUCH\0" give "NOSUCH".
std::string ReadText(const std::string& path, const char* name)
{
    std::string data;
    DWORD type = 0;
    if (!ReadValue(HKEY_LOCAL_MACHINE, path, name, &data, &type))
        return "<missing>";
    if (type != REG_SZ)
        return "<type " + std::to_string(type) + ">";
    if (data.empty() || data.back() != '\0')
        return "<unterminated>";
    return data.substr(0, data.size() - 1);
}

// The first two bytes of Data4 form the fourth group and the other six the last. The result has 38
// characters, in upper case.
std::string ClsidText(const CLSID& g)
{
    char text[64];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string CameraKey(const std::string& company, int slot)
{
    return "Software\\" + company + "\\Cameras\\" + ClsidText(kvcam::SlotClsid(slot));
}

std::vector<std::pair<CLSID, std::string>> VideoInputDevices()
{
    std::vector<std::pair<CLSID, std::string>> found;
    ICreateDevEnum* devices = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&devices)))) {
        ADD_FAILURE() << "no system device enumerator";
        return found;
    }
    IEnumMoniker* monikers = nullptr;
    // An empty category gives S_FALSE and a null enumerator. SUCCEEDED would accept that and the
    // loop would call through null, hence the comparison with S_OK.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                 reinterpret_cast<void**>(&bag)))) {
                VARIANT clsid, name;
                VariantInit(&clsid);
                VariantInit(&name);
                // A device without a readable CLSID is still listed, with GUID_NULL, so a test
                // that expects no devices sees it.
                CLSID c = GUID_NULL;
                if (SUCCEEDED(bag->Read(L"CLSID", &clsid, nullptr)) && clsid.vt == VT_BSTR)
                    CLSIDFromString(clsid.bstrVal, &c);
                std::string n;
                if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
                    char text[256] = {};
                    WideCharToMultiByte(CP_ACP, 0, name.bstrVal, -1, text, sizeof text - 1,
                                        nullptr, nullptr);
                    n = text;
                }
                VariantClear(&clsid);
                VariantClear(&name);
                found.emplace_back(c, n);
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devices->Release();
    return found;
}

// Deletes only the plain files directly in the directory; subfolders and their contents stay. The
// path comes back without a trailing backslash.
std::string TempDir(const std::string& leaf)
{
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    std::string dir = std::string(base) + "kvcap-test-" + leaf;
    std::string pattern = dir + "\\*";
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA(pattern.c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((dir + "\\" + fd.cFileName).c_str());
        } while (FindNextFileA(find, &fd));
        FindClose(find);
    }
    // Fails when the directory is already there, which is fine, so the result is not looked at.
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

void ClearKvcapSettings()
{
    for (const char* tree : {"Software\\Didideda Zedozo", "Software\\Korvanta", "Software\\KvcapTest"})
        kvtest::DeleteRegTree(tree);
    IFilterMapper2* mapper = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IFilterMapper2, reinterpret_cast<void**>(&mapper)))) {
        // Tries every slot and ignores the results, so a slot that was never published does not
        // stop the rest.
        for (int i = 0; i < kvcam::kSlotCount; ++i)
            mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, kvcam::SlotClsid(i));
        mapper->Release();
    }
}

// The SDK path is set before the binds because bind opens the camera it binds. The checks are
// non-fatal, so fixtures that depend on them test HasFailure() afterwards.
void SetUpSimCameras()
{
    const std::string sdk = "\"" + kvtest::BinDir() + "\"";
    EXPECT_EQ(Kvcap("register").exitCode, 0u);
    EXPECT_EQ(Kvcap("setup --sdk-path " + sdk + " --language English").exitCode, 0u);
    EXPECT_EQ(Kvcap("bind usb1 --sn SIM00001 --friendly-name \"SimCam Color\"").exitCode, 0u);
    EXPECT_EQ(Kvcap("bind gige1 --sn SIM00002 --friendly-name \"SimCam Mono\"").exitCode, 0u);
}

namespace {

struct WindowSearch {
    DWORD processId;
    const char* windowClass;
    std::vector<HWND> found;
};

// Returns TRUE for skipped windows as well, since FALSE would end the enumeration.
BOOL CALLBACK CollectWindow(HWND window, LPARAM param)
{
    WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId || !IsWindowVisible(window))
        return TRUE;
    char cls[64] = {};
    GetClassNameA(window, cls, sizeof cls);
    if (!search->windowClass || lstrcmpA(cls, search->windowClass) == 0)
        search->found.push_back(window);
    return TRUE;
}

}  // namespace

std::vector<HWND> ProcessWindows(DWORD processId, const char* windowClass)
{
    WindowSearch search = {processId, windowClass, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Searches at least once, even with a timeout of 0. The unsigned subtraction stays right when the
// tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
HWND WaitForWindow(DWORD processId, const char* windowClass, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    do {
        std::vector<HWND> windows = ProcessWindows(processId, windowClass);
        if (!windows.empty())
            return windows.front();
        kvtest::PumpMessages(50);
    } while (GetTickCount() - start < timeoutMs);
    return nullptr;
}

// Text beyond 511 characters is cut, and a window without a title gives an empty string.
std::string WindowText(HWND window)
{
    char text[512] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

void KvcapTest::SetUp()
{
    kvtest::ComTest::SetUp();
    ClearKvcapSettings();
}

void KvcapTest::TearDown()
{
    // Clears before the base class tears down, because the unregistering needs COM on this thread
    // and is silently skipped when the mapper cannot be created.
    ClearKvcapSettings();
    kvtest::ComTest::TearDown();
}

}  // namespace kvcaptest
