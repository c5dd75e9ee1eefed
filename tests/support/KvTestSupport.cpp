/*
 * Gives tests module paths, balanced COM initialisation, registry keys that are undone, automatic
 * answers to message boxes and copies of screen pixels. The COM and registry helpers act in their
 * constructors and undo it in their destructors, so cleanup follows scope. The message box hook is
 * a static procedure with no object to write to, so catchers share one list and one lock at
 * namespace scope.
 */
#include "KvTestSupport.h"

#include <mutex>

namespace kvtest {

std::string BinDir()
{
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    // "C:\a\t.exe" gives "C:\a". A failed call leaves n at 0, so the empty string has no separator
    // and gives ".".
    return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

std::string BinPath(const char* fileName)
{
    return BinDir() + "\\" + fileName;
}

std::string LowerModulePath(HMODULE module)
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    std::string text = path;
    // The unsigned char cast keeps bytes above 0x7F from reaching tolower as negative values,
    // which is undefined.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

ComScope::ComScope(DWORD model) : m_hr(CoInitializeEx(nullptr, model)) {}

ComScope::~ComScope()
{
    // S_FALSE (COM already initialised on this thread) is a success and needs its own
    // CoUninitialize; RPC_E_CHANGED_MODE is a failure and must not get one.
    if (SUCCEEDED(m_hr))
        CoUninitialize();
}

void ComTest::SetUp()
{
    m_com = new ComScope();
    ASSERT_TRUE(SUCCEEDED(m_com->Result()));
}

// GoogleTest runs this even when the assertion in SetUp fails, so the scope is freed on that path
// too.
void ComTest::TearDown()
{
    delete m_com;
    m_com = nullptr;
}

void DeleteRegTree(const std::string& path)
{
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

ScopedRegKey::ScopedRegKey(const std::string& path) : m_path(path)
{
    // Find the first component that does not exist yet: that is the tree this object owns.
    size_t pos = 0;
    // For "A\B\C" where only A exists, the probe opens "A", fails on "A\B" and stores that. When
    // the whole path exists, m_createdRoot stays empty, and that tells the destructor to delete
    // single values only.
    while (true) {
        size_t next = path.find('\\', pos);
        std::string prefix = path.substr(0, next);
        HKEY probe = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, prefix.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
            RegCloseKey(probe);
        } else {
            m_createdRoot = prefix;
            break;
        }
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    // Must follow the probing, because this call creates every missing level and would leave
    // nothing to detect.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                    nullptr);
}

ScopedRegKey::~ScopedRegKey()
{
    // Closed before the deletion, since a deleted key lingers until its last handle is closed.
    if (m_key)
        RegCloseKey(m_key);
    if (!m_createdRoot.empty()) {
        DeleteRegTree(m_createdRoot);
    } else {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            for (const std::string& name : m_values)
                RegDeleteValueA(key, name.c_str());
            RegCloseKey(key);
        }
    }
}

bool ScopedRegKey::SetString(const char* name, const std::string& value)
{
    // The size counts the terminator: "ab" is stored as 3 bytes.
    return SetRaw(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool ScopedRegKey::SetDword(const char* name, DWORD value)
{
    return SetRaw(name, REG_DWORD, &value, sizeof value);
}

bool ScopedRegKey::SetRaw(const char* name, DWORD type, const void* data, DWORD size)
{
    if (!m_key)
        return false;
    m_values.push_back(name ? name : "");
    return RegSetValueExA(m_key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool ScopedRegKey::DeleteValue(const char* name)
{
    return m_key && RegDeleteValueA(m_key, name) == ERROR_SUCCESS;
}

namespace {
// Guards both g_boxes and g_catchers; a hooked thread may differ from the one reading the results.
std::mutex g_boxLock;
std::vector<CaughtBox> g_boxes;
int g_catchers = 0;

BOOL CALLBACK FindTextChild(HWND child, LPARAM param)
{
    char cls[32] = {};
    GetClassNameA(child, cls, sizeof cls);
    // The message text is the static control with id 0xFFFF.
    if (lstrcmpiA(cls, "Static") == 0 && GetDlgCtrlID(child) == 0xFFFF) {
        *reinterpret_cast<HWND*>(param) = child;
        // Stops the enumeration at the first match; with no match the caller's HWND stays null.
        return FALSE;
    }
    return TRUE;
}
}  // namespace

MessageBoxCatcher::MessageBoxCatcher(DWORD threadId)
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    // Only the first live catcher empties the list, so a nested one keeps what the outer one
    // caught. This precedes the hook, so no new record is lost.
    if (g_catchers++ == 0)
        g_boxes.clear();
    m_hook = SetWindowsHookExA(WH_CBT, &MessageBoxCatcher::CbtProc, nullptr, threadId);
}

MessageBoxCatcher::~MessageBoxCatcher()
{
    if (m_hook)
        UnhookWindowsHookEx(m_hook);
    std::lock_guard<std::mutex> lock(g_boxLock);
    --g_catchers;
}

std::vector<CaughtBox> MessageBoxCatcher::Boxes() const
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    return g_boxes;
}

size_t MessageBoxCatcher::Count() const
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    return g_boxes.size();
}

void MessageBoxCatcher::Clear()
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    g_boxes.clear();
}

LRESULT CALLBACK MessageBoxCatcher::CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof cls);
        // "#32770" is the class of every standard dialog, so the text child found below is what
        // marks a message box; other dialogs are neither recorded nor answered.
        if (lstrcmpA(cls, "#32770") == 0) {
            HWND textWnd = nullptr;
            EnumChildWindows(box, FindTextChild, reinterpret_cast<LPARAM>(&textWnd));
            if (textWnd) {
                CaughtBox caught;
                char buf[2048] = {};
                GetWindowTextA(textWnd, buf, sizeof buf);
                caught.text = buf;
                char cap[512] = {};
                GetWindowTextA(box, cap, sizeof cap);
                caught.caption = cap;
                {
                    std::lock_guard<std::mutex> lock(g_boxLock);
                    g_boxes.push_back(caught);
                }
                // MB_OK boxes answer IDOK; boxes with other buttons take their first one.
                HWND ok = GetDlgItem(box, IDOK);
                // Posted, not sent, so the box finishes activating and handles the click from its
                // own message loop.
                PostMessageA(box, WM_COMMAND, MAKEWPARAM(ok ? IDOK : IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(ok));
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void PumpMessages(DWORD milliseconds)
{
    DWORD end = GetTickCount() + milliseconds;
    // Runs at least once, so even 0 milliseconds drains the queue. The signed difference survives
    // the tick counter's wrap: end 5 and now 0xFFFFFFFB give 10, still time left.
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(5);
    } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

ScreenPixels GrabScreen(const RECT& rect)
{
    ScreenPixels grab;
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return grab;
    // DIB rows are padded to 4 bytes: a width of 5 needs 15 bytes and gets 16.
    const int stride = ((width * 3) + 3) & ~3;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap && bits) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY)) {
            // GDI may batch drawing calls, so the blit must be flushed before the bits are read
            // directly.
            GdiFlush();
            grab.width = width;
            grab.height = height;
            grab.stride = stride;
            // Copied out because the bits go away with the bitmap.
            grab.pixels.assign(static_cast<const BYTE*>(bits),
                               static_cast<const BYTE*>(bits) + static_cast<size_t>(stride) * height);
        }
        // A bitmap cannot be deleted while it is selected into a device context.
        SelectObject(memory, old);
    }
    if (bitmap)
        DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return grab;
}

}  // namespace kvtest
