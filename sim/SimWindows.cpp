// The simulator's windows: a settings window per CameraCreateSettingPage call and the modal
// region dialog of CameraCustomizeResolution.
#include "sim/SimWindows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kvsim {

namespace {

// DestroyWindow works only on the thread that created the window, so DestroyCameraWindows sends or
// posts this message to pages that belong to other threads.
const UINT kMsgDestroy = WM_APP + 0x4B;  // destroys a settings window on its own thread
const UINT_PTR kRefreshTimer = 1;

SrwLock g_windowLock;  // guards g_windows
// One camera can have several entries. CreateSettingPage appends here and Forget erases, so the
// order of creation is kept, and ShowSettingPage relies on it.
std::vector<std::pair<HWND, int>> g_windows;  // settings window, camera handle; oldest first

HINSTANCE ModuleInstance()
{
    HMODULE self = nullptr;
    // The module is looked up by the address of this function, which gives the right instance
    // whether the code sits in a DLL or in the program. The reference count is left alone, so
    // there is nothing to free.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ModuleInstance), &self);
    return self;
}

// Safe to call twice for one window: DestroyCameraWindows calls it as well as WM_NCDESTROY, and
// the second call finds no entry and changes nothing.
void Forget(HWND window)
{
    ScopedLock hold(g_windowLock);
    for (size_t i = 0; i < g_windows.size(); ++i)
        if (g_windows[i].first == window) {
            g_windows.erase(g_windows.begin() + (ptrdiff_t)i);
            return;
        }
}

// Valid once WM_CREATE has stored the handle; messages that arrive earlier must not rely on it.
int HandleOf(HWND window)
{
    return (int)GetWindowLongPtrA(window, GWLP_USERDATA);
}

// Shows the camera's values in the controls the user is not editing.
void Refresh(HWND window)
{
    // A page can outlast its camera; the controls then keep their last values.
    CameraPtr camera = FindCamera(HandleOf(window));
    if (!camera)
        return;
    Settings s;
    {
        // The settings are copied and the lock released before any control is touched, because
        // setting a control's text or selection sends window messages, which should not run under
        // the camera's lock.
        ScopedLock hold(camera->lock);
        s = camera->settings;
    }
    // Without this check the timer would overwrite a half-typed number twice a second.
    HWND focus = GetFocus();
    char text[64];
    HWND edit = GetDlgItem(window, KvSimIdExposureEdit);
    if (edit && edit != focus) {
        // Shown in whole microseconds: 1234.6 appears as 1235, and Apply reads back that rounded
        // text.
        snprintf(text, sizeof text, "%.0f", s.exposureUs);
        SetWindowTextA(edit, text);
    }
    edit = GetDlgItem(window, KvSimIdGainEdit);
    if (edit && edit != focus) {
        snprintf(text, sizeof text, "%d", s.gain);
        SetWindowTextA(edit, text);
    }
    // Neither this call nor CB_SETCURSEL below raises a click or selection notification, so a
    // refresh does not come back through WM_COMMAND as a change by the user.
    CheckDlgButton(window, KvSimIdAutoExposure, s.aeState ? BST_CHECKED : BST_UNCHECKED);
    HWND combo = GetDlgItem(window, KvSimIdTriggerMode);
    if (combo && combo != focus)
        SendMessageA(combo, CB_SETCURSEL, (WPARAM)s.triggerMode, 0);
}

HWND Child(HWND parent, const char* cls, const char* text, DWORD style, int x, int y, int w, int h,
           int id)
{
    // For a child window the menu argument carries the control id. Labels pass -1, since nothing
    // looks them up.
    HWND c = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                             (HMENU)(INT_PTR)id, ModuleInstance(), nullptr);
    SendMessageA(c, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), FALSE);
    return c;
}

LRESULT CALLBACK SettingPageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE: {
        const CREATESTRUCTA* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        // Must come before the Refresh below, which finds the camera through this value. The
        // creation parameter is the camera handle itself, widened to a pointer by
        // CreateSettingPage, not an address to follow.
        SetWindowLongPtrA(window, GWLP_USERDATA, (LONG_PTR)cs->lpCreateParams);
        Child(window, "STATIC", "Exposure (us):", 0, 10, 12, 110, 20, -1);
        Child(window, "EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 125, 10, 120, 22,
              KvSimIdExposureEdit);
        Child(window, "STATIC", "Analog gain:", 0, 10, 42, 110, 20, -1);
        Child(window, "EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 125, 40, 120, 22,
              KvSimIdGainEdit);
        Child(window, "BUTTON", "Apply", WS_TABSTOP | BS_PUSHBUTTON, 255, 24, 60, 26,
              KvSimIdApply);
        Child(window, "BUTTON", "Auto exposure", WS_TABSTOP | BS_AUTOCHECKBOX, 10, 72, 200, 22,
              KvSimIdAutoExposure);
        Child(window, "STATIC", "Trigger mode:", 0, 10, 104, 110, 20, -1);
        // The height of a drop-down combo box includes its opened list, hence 120 here against 22
        // for the edit boxes.
        HWND combo = Child(window, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL,
                           125, 100, 120, 120, KvSimIdTriggerMode);
        // The order of the three strings is the mapping: the list index is used directly as the
        // trigger mode, both here on selection and in Refresh. Sorting or inserting entries would
        // shift the modes.
        SendMessageA(combo, CB_ADDSTRING, 0, (LPARAM) "Continuous");
        SendMessageA(combo, CB_ADDSTRING, 0, (LPARAM) "Software");
        SendMessageA(combo, CB_ADDSTRING, 0, (LPARAM) "External");
        Refresh(window);
        SetTimer(window, kRefreshTimer, 500, nullptr);
        return 0;
    }
    case WM_TIMER:
        if (wParam == kRefreshTimer)
            Refresh(window);
        return 0;
    case WM_COMMAND: {
        int id = LOWORD(wParam), code = HIWORD(wParam);
        int h = HandleOf(window);
        char text[64] = {};
        if (id == KvSimIdApply && code == BN_CLICKED) {
            GetDlgItemTextA(window, KvSimIdExposureEdit, text, sizeof text);
            double e = atof(text);
            // atof gives 0 for an empty box or text that is not a number, so such input leaves the
            // exposure as it was.
            if (e > 0)
                CameraSetExposureTime(h, e);
            GetDlgItemTextA(window, KvSimIdGainEdit, text, sizeof text);
            // Here the test is on the text and not on the value, so a typed 0 still reaches the
            // camera.
            if (text[0])
                CameraSetAnalogGain(h, atoi(text));
            // Reads the settings back, so the boxes show what the camera now holds rather than
            // what was typed.
            Refresh(window);
        } else if (id == KvSimIdAutoExposure && code == BN_CLICKED) {
            // An automatic check box flips before it reports the click, so the state read here is
            // already the new one.
            CameraSetAeState(h, IsDlgButtonChecked(window, KvSimIdAutoExposure) == BST_CHECKED);
        } else if (id == KvSimIdTriggerMode && code == CBN_SELCHANGE) {
            LRESULT sel = SendDlgItemMessageA(window, KvSimIdTriggerMode, CB_GETCURSEL, 0, 0);
            // With nothing selected the combo box answers -1, which must not be passed on as a
            // mode.
            if (sel >= 0 && sel <= 2)
                CameraSetTriggerMode(h, (int)sel);
        }
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    // The last message a window gets, however it was destroyed: by the user, by
    // DestroyCameraWindows or along with its owner. The list is therefore cleaned here and not in
    // WM_CLOSE. The break leads on to DefWindowProcA, which frees the window's own data.
    case WM_NCDESTROY:
        KillTimer(window, kRefreshTimer);
        Forget(window);
        break;
    default:
        if (message == kMsgDestroy) {
            DestroyWindow(window);
            return 0;
        }
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterSettingPageClass()
{
    // Pages may be created from several threads at once; the registration runs once and the others
    // wait for its result.
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static bool ok = false;
    InitOnceExecuteOnce(
        &once,
        [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
            WNDCLASSEXA wc = {};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = SettingPageProc;
            wc.hInstance = ModuleInstance();
            wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
            wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
            wc.lpszClassName = KVSIM_SETTING_PAGE_CLASS;
            ok = RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
            // Reports success even when registration failed, so it is not tried again; the outcome
            // is kept in ok, and later calls return the same answer.
            return TRUE;
        },
        nullptr, nullptr);
    return ok;
}

// ---- region dialog -----------------------------------------------------------------------

struct DialogState {
    int sensorWidth;
    int sensorHeight;
    // Both input and output: it supplies the first values shown and is overwritten only on OK.
    ResolutionRecord* record;
};

// Builds an in-memory dialog template: header, then items, each DWORD-aligned.
class TemplateBuilder {
public:
    // The item count must equal the number of Item calls that follow, and the position and size
    // are in dialog units, not pixels.
    void Header(const char* title, int items, short cx, short cy)
    {
        Align();
        // DS_SETFONT makes the system expect a point size and a face name straight after the
        // title; dropping the flag means dropping those two writes as well.
        DWORD style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        Dword(style);
        Dword(0);  // extended style
        Word((WORD)items);
        Word(0), Word(0), Word((WORD)cx), Word((WORD)cy);
        Word(0);  // no menu
        Word(0);  // default class
        Text(title);
        Word(8);
        Text("MS Shell Dlg");
    }
    void Item(const char* cls, const char* text, DWORD style, short x, short y, short cx, short cy,
              WORD id)
    {
        // Each item must start on a DWORD boundary. The header takes 26 words plus the length of
        // the title, so a title of 5 characters ends at 31 words and one zero word is added,
        // putting the first item at word 32.
        Align();
        Dword(WS_CHILD | WS_VISIBLE | style);
        Dword(0);
        Word((WORD)x), Word((WORD)y), Word((WORD)cx), Word((WORD)cy);
        Word(id);
        Text(cls);
        Text(text);
        Word(0);  // no creation data
    }
    // The pointer leads into the vector's storage, so take it after the last Item call and keep
    // the builder alive while it is used.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

private:
    void Word(WORD w) { m_words.push_back(w); }
    void Dword(DWORD d)
    {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Text(const char* s)
    {
        // Dialog templates hold UTF-16, and each byte is widened to one unit, which suits plain
        // ASCII text. The unsigned cast stops sign extension: byte 0xE9 becomes 0x00E9, not
        // 0xFFE9.
        for (; *s; ++s)
            Word((WORD)(unsigned char)*s);
        Word(0);
    }
    void Align()
    {
        if (m_words.size() % 2)
            Word(0);
    }
    std::vector<WORD> m_words;
};

INT_PTR CALLBACK CustomizeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null until WM_INITDIALOG has stored it, as some messages arrive before that one; the OK
    // branch checks for this.
    DialogState* state = reinterpret_cast<DialogState*>(GetWindowLongPtrA(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        state = reinterpret_cast<DialogState*>(lParam);
        const ResolutionRecord& r = *state->record;
        int w = r.fieldWidth > 0 ? r.fieldWidth : r.width;
        int h = r.fieldHeight > 0 ? r.fieldHeight : r.height;
        // If either dimension is missing, both are replaced: a record of 800 x 0 on a 1280 x 1024
        // sensor starts at 1280 x 1024.
        if (w <= 0 || h <= 0) {
            w = state->sensorWidth;
            h = state->sensorHeight;
        }
        SetDlgItemInt(dialog, KvSimIdOffsetX, (UINT)(r.fieldHOffset > 0 ? r.fieldHOffset : 0), FALSE);
        SetDlgItemInt(dialog, KvSimIdOffsetY, (UINT)(r.fieldVOffset > 0 ? r.fieldVOffset : 0), FALSE);
        SetDlgItemInt(dialog, KvSimIdWidth, (UINT)w, FALSE);
        SetDlgItemInt(dialog, KvSimIdHeight, (UINT)h, FALSE);
        char sensor[64];
        snprintf(sensor, sizeof sensor, "Sensor: %d x %d", state->sensorWidth, state->sensorHeight);
        SetDlgItemTextA(dialog, 1100, sensor);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && state) {
            BOOL ok = FALSE;
            // Read as signed, so "-5" arrives as -5 and is clamped to 0. Text that is not a number
            // reads as 0, which the clamps turn into offset 0 or size 1, so ok needs no check.
            int x = (int)GetDlgItemInt(dialog, KvSimIdOffsetX, &ok, TRUE);
            int y = (int)GetDlgItemInt(dialog, KvSimIdOffsetY, &ok, TRUE);
            int w = (int)GetDlgItemInt(dialog, KvSimIdWidth, &ok, TRUE);
            int h = (int)GetDlgItemInt(dialog, KvSimIdHeight, &ok, TRUE);
            // Clamp into the sensor rather than refuse: the dialog always yields a usable field.
            w = ClampInt(w, 1, state->sensorWidth);
            h = ClampInt(h, 1, state->sensorHeight);
            // The size has to be clamped first, because it sets the room left for the offset. On a
            // sensor 1280 wide, width 1000 and offset 500 give offset 280; width 2000 becomes 1280
            // and forces offset 0.
            x = ClampInt(x, 0, state->sensorWidth - w);
            y = ClampInt(y, 0, state->sensorHeight - h);
            // Starts from zero, so fields not set below are cleared rather than carried over from
            // the caller's record.
            ResolutionRecord r = {};
            r.index = 255;
            snprintf(r.description, sizeof r.description, "%dX%d", w, h);
            r.fieldHOffset = x;
            r.fieldVOffset = y;
            r.fieldWidth = r.width = w;
            r.fieldHeight = r.height = h;
            *state->record = r;
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        // The Esc key arrives here too. The caller's record stays untouched.
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int CreateSettingPage(int handle, HWND parent, const char* title)
{
    if (!RegisterSettingPageClass())
        return KvSimStatusFailed;
    // An owner has to be a top-level window, so a child control passed as parent is traced to its
    // root. The system destroys an owned page together with its owner.
    HWND owner = (parent && IsWindow(parent)) ? GetAncestor(parent, GA_ROOT) : nullptr;
    // Narrow window functions: a GBK title stays GBK under code page 936.
    HWND window = CreateWindowExA(0, KVSIM_SETTING_PAGE_CLASS, title ? title : "",
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 340, 180, owner, nullptr,
                                  ModuleInstance(), reinterpret_cast<void*>((INT_PTR)handle));
    // The window is created without WS_VISIBLE, so it stays hidden until ShowSettingPage. Its
    // messages run on the calling thread, which must pump them.
    if (!window)
        return KvSimStatusFailed;
    ScopedLock hold(g_windowLock);
    g_windows.push_back(std::make_pair(window, handle));
    return SdkStatusOk;
}

int ShowSettingPage(int handle, int show)
{
    HWND window = nullptr;
    {
        ScopedLock hold(g_windowLock);
        // No break on a match: the last one wins, so with several pages for a camera the newest is
        // shown or hidden.
        for (const auto& w : g_windows)
            if (w.second == handle)
                window = w.first;
    }
    if (!window)
        return KvSimStatusFailed;  // no settings window was created for this camera
    int cmd = show ? SW_SHOWNORMAL : SW_HIDE;
    // ShowWindow on another thread's window could block until that thread handles messages; the
    // asynchronous form only queues the request, so the page may change after this returns.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        ShowWindow(window, cmd);
    else
        ShowWindowAsync(window, cmd);
    return SdkStatusOk;
}

std::vector<HWND> CameraWindows(int handle)
{
    std::vector<HWND> list;
    ScopedLock hold(g_windowLock);
    for (const auto& w : g_windows)
        if (w.second == handle)
            list.push_back(w.first);
    return list;
}

void DestroyCameraWindows(int handle)
{
    // Works on a copy with the lock released, because DestroyWindow leads through WM_NCDESTROY to
    // Forget, which takes the same lock.
    std::vector<HWND> list = CameraWindows(handle);
    for (HWND window : list) {
        if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
            DestroyWindow(window);
            continue;
        }
        // Another thread's window is destroyed by that thread; a thread that does not answer
        // gets the request queued.
        DWORD_PTR result = 0;
        // The wait of up to 2 seconds applies to each window, so three pages on stuck threads can
        // hold the caller for about 6 seconds.
        if (!SendMessageTimeoutA(window, kMsgDestroy, 0, 0, SMTO_ABORTIFHUNG, 2000, &result))
            PostMessageA(window, kMsgDestroy, 0, 0);
        // A queued request may not have run yet, so the entry is dropped here and the page is no
        // longer found for this handle.
        Forget(window);
    }
}

int RunCustomizeDialog(int sensorWidth, int sensorHeight, ResolutionRecord* record)
{
    TemplateBuilder t;
    // 12 is the number of Item calls below; change both together.
    t.Header(KVSIM_CUSTOMIZE_TITLE, 12, 200, 120);
    // Left empty because CustomizeProc fills in the sensor size by the id 1100 once the dialog
    // exists.
    t.Item("STATIC", "", SS_LEFT, 8, 6, 184, 10, 1100);
    t.Item("STATIC", "Horizontal offset:", SS_LEFT, 8, 22, 80, 10, 0xFFFF);
    t.Item("EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 96, 20, 96, 12, KvSimIdOffsetX);
    t.Item("STATIC", "Vertical offset:", SS_LEFT, 8, 38, 80, 10, 0xFFFF);
    t.Item("EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 96, 36, 96, 12, KvSimIdOffsetY);
    t.Item("STATIC", "Width:", SS_LEFT, 8, 54, 80, 10, 0xFFFF);
    t.Item("EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 96, 52, 96, 12, KvSimIdWidth);
    t.Item("STATIC", "Height:", SS_LEFT, 8, 70, 80, 10, 0xFFFF);
    t.Item("EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 96, 68, 96, 12, KvSimIdHeight);
    t.Item("BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 96, 60, 16, IDOK);
    t.Item("BUTTON", "Cancel", WS_TABSTOP | BS_PUSHBUTTON, 120, 96, 60, 16, IDCANCEL);
    t.Item("STATIC", "Output size = field size.", SS_LEFT, 8, 84, 184, 10, 0xFFFF);
    DialogState state = {sensorWidth, sensorHeight, record};
    // Modal: the call returns after EndDialog, which is why the state and the template can live on
    // this stack.
    INT_PTR result = DialogBoxIndirectParamA(ModuleInstance(), t.Get(), nullptr, CustomizeProc,
                                             reinterpret_cast<LPARAM>(&state));
    if (result == IDOK)
        return SdkStatusOk;
    if (result == IDCANCEL)
        return KvSimStatusCancelled;
    // Reached when the dialog could not be created, as the result is then neither button's id.
    return KvSimStatusFailed;
}

}  // namespace kvsim
