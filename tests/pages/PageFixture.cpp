/*
 * Drives the module's property pages the way a property frame would, and inspects what they show.
 * PageTest sets up COM, the simulated SDK, a bound slot and a host window; a test then creates the
 * filter, connects a page to the filter or its pin, and activates it inside the host. TestPageSite
 * and PageHost record what the page asks of its surroundings, while the window helpers measure
 * texts and save screenshots. RegionDialogScript answers a modal dialog from a second thread,
 * because the calling thread is held up while the dialog is open. Teardown runs in a fixed order,
 * so that a reference still held on the filter or site shows up as a failure.
 */
#include "PageFixture.h"
#include "KvModuleObjects.h"
#include "KvSimTest.h"

#include "sdk/MessageTable.h"

#include <wincodec.h>

#include <algorithm>

#include <stdio.h>
#include <string.h>

namespace pagetest {

namespace {

// WIC's identifiers, spelled out so the program needs no WIC import library.
const CLSID kClsidWicImagingFactory = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
const GUID kContainerFormatPng = {
    0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
const GUID kPixelFormat24bppBgr = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0c}};

const char kHostClass[] = "KvPageTestHost";

// A byte gives at most one wide character, so size + 1 is enough room, terminator included. The
// returned count includes the terminator: "abc" gives 4 and is cut to 3. A failed conversion gives
// an empty string.
std::wstring Widen(const std::string& s)
{
    std::wstring w(s.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}

}  // namespace

HMODULE Module()
{
    return kvtest::ModuleHandle();
}

HRESULT CreateModuleObject(const CLSID& clsid, REFIID riid, void** ppv)
{
    return kvtest::CreateModuleObject(clsid, riid, ppv);
}

// ---- page site ----------------------------------------------------------------------------

STDMETHODIMP TestPageSite::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
        *ppv = static_cast<IPropertyPageSite*>(this);
        // The count matters although the site is a member of the fixture: TearDown reads it to
        // find pages that kept their site.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP TestPageSite::OnStatusChange(DWORD)
{
    ++m_statusChanges;
    return S_OK;
}

STDMETHODIMP TestPageSite::GetLocaleID(LCID* pLocaleID)
{
    if (!pLocaleID)
        return E_POINTER;
    *pLocaleID = LOCALE_USER_DEFAULT;
    return S_OK;
}

STDMETHODIMP TestPageSite::GetPageContainer(IUnknown** ppUnk)
{
    // COM callers expect an out pointer to be null when the call fails.
    if (ppUnk)
        *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP TestPageSite::TranslateAccelerator(MSG*)
{
    return E_NOTIMPL;
}

// ---- host window --------------------------------------------------------------------------

PageHost::PageHost()
{
    // A static initialiser runs once per process, so the class is registered for the first host
    // and reused by the later ones.
    static ATOM registered = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = &PageHost::WindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kHostClass;
        return RegisterClassA(&wc);
    }();
    (void)registered;
    // The last argument hands this object to WindowProc through WM_NCCREATE. Both windows share
    // the class and the procedure, which tells them apart by comparing with m_frame.
    m_frame = CreateWindowExA(0, kHostClass, "Page host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              520, 720, nullptr, nullptr, GetModuleHandleA(nullptr), this);
    // WS_EX_CONTROLPARENT lets dialog keyboard navigation go down into the page placed inside this
    // child.
    m_parent = CreateWindowExA(WS_EX_CONTROLPARENT, kHostClass, "", WS_CHILD | WS_VISIBLE, 8, 8,
                               480, 660, m_frame, nullptr, GetModuleHandleA(nullptr), this);
}

PageHost::~PageHost()
{
    // Destroying the frame destroys the child window with it, so m_parent needs no call of its
    // own.
    if (m_frame)
        DestroyWindow(m_frame);
    kvtest::PumpMessages(20);
}

LRESULT CALLBACK PageHost::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The first chance to tie the window to its host. Messages that arrive earlier find a null
    // pointer below and go to the default procedure.
    if (msg == WM_NCCREATE) {
        const CREATESTRUCTA* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    PageHost* host = reinterpret_cast<PageHost*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (host) {
        // The frame's own decisions are left out: the test looks at what the page asked for.
        if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_MINIMIZE) {
            // A minimise request should reach the frame and not the page's direct parent, so the
            // two are counted apart. The low four bits of wParam are used by the system and are
            // masked off before the comparison. Returning 0 keeps the window as it is.
            if (hwnd == host->m_frame)
                ++host->m_frameMinimises;
            else
                ++host->m_parentMinimises;
            return 0;
        }
        // Swallowed for both windows, since the default handling would destroy the window under
        // the page; only the frame's requests are counted.
        if (msg == WM_CLOSE) {
            if (hwnd == host->m_frame)
                ++host->m_frameCloses;
            return 0;
        }
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---- windows ------------------------------------------------------------------------------

namespace {

// Called for each descendant window. It returns TRUE on every path, because FALSE would end the
// enumeration and leave the remaining controls unchecked.
BOOL CALLBACK CheckTextFits(HWND control, LPARAM param)
{
    auto* clipped = reinterpret_cast<std::vector<std::string>*>(param);
    if (!IsWindowVisible(control))
        return TRUE;
    const std::string text = WindowText(control);
    if (text.empty())
        return TRUE;
    char cls[32] = {};
    GetClassNameA(control, cls, sizeof cls);
    const LONG style = GetWindowLongA(control, GWL_STYLE);
    RECT box = {};
    GetClientRect(control, &box);
    const int width = box.right - box.left, height = box.bottom - box.top;

    HDC dc = GetDC(control);
    // A fresh device context has the system font selected, so the control's own font must go in
    // before measuring. The old one is put back before the context is released.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics = {};
    GetTextMetricsA(dc, &metrics);
    SIZE extent = {};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    // Starts from the text on a single line; the branches below replace this or add the room that
    // each kind of control takes for its own drawing.
    int needWidth = extent.cx, needHeight = extent.cy;
    const bool isButton = lstrcmpiA(cls, "Button") == 0;
    const LONG kind = style & BS_TYPEMASK;
    if (lstrcmpiA(cls, "Static") == 0) {
        // Wrapped at words within the width: every line must be there in full.
        RECT wrapped = {0, 0, width, 0};
        // With DT_CALCRECT nothing is drawn; the rectangle comes back with the height of the
        // wrapped text. Its width grows past the control only if a single word is too wide, so too
        // many lines show up as height.
        DrawTextA(dc, text.c_str(), -1, &wrapped, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
        needWidth = wrapped.right;
        needHeight = wrapped.bottom;
    } else if (isButton && (kind == BS_AUTORADIOBUTTON || kind == BS_RADIOBUTTON ||
                            kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX)) {
        // The circle or box and the gap after it, as wide as the font is high.
        needWidth += metrics.tmHeight + metrics.tmAveCharWidth / 2;
    } else if (isButton && kind == BS_GROUPBOX) {
        // The frame's corner before the text and after it.
        needWidth += 2 * metrics.tmAveCharWidth;
    } else if (isButton) {
        // A push button loses an edge on each side plus two pixels of slack. With an edge of 2
        // pixels, a text 40 wide needs 40 + 4 + 2 = 46.
        needWidth += 2 * GetSystemMetrics(SM_CXEDGE) + 2;
        needHeight += 2 * GetSystemMetrics(SM_CYEDGE);
    }
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    if (needWidth > width || needHeight > height) {
        char line[512];
        snprintf(line, sizeof line, "%d \"%s\": needs %d x %d, has %d x %d",
                 GetDlgCtrlID(control), text.c_str(), needWidth, needHeight, width, height);
        clipped->push_back(line);
    }
    return TRUE;
}

}  // namespace

// EnumChildWindows also visits children of children, so controls inside a nested page are checked
// too. Hidden controls and those without text are passed over.
std::vector<std::string> ClippedTexts(HWND dialog)
{
    std::vector<std::string> clipped;
    EnumChildWindows(dialog, CheckTextFits, reinterpret_cast<LPARAM>(&clipped));
    return clipped;
}

// Checks the texts as they stand, then again with large values in the number labels, because a
// label that fits "640" may not fit "2592". The labels keep these long texts afterwards.
std::vector<std::string> ClippedResolutionPageTexts(HWND dialog, int language)
{
    std::vector<std::string> clipped = ClippedTexts(dialog);
    const struct {
        int control;
        kvcam::MessageId text;
        const char* value;
    } labels[] = {
        {IDC_FIELD_WIDTH, kvcam::MsgFieldWidth, "2592"},
        {IDC_FIELD_HEIGHT, kvcam::MsgFieldHeight, "1944"},
        {IDC_FIELD_HOFFSET, kvcam::MsgFieldHOffset, "2592"},
        {IDC_FIELD_VOFFSET, kvcam::MsgFieldVOffset, "1944"},
        {IDC_OUTPUT_SIZE, kvcam::MsgOutputSize, "2592 X 1944"},
    };
    for (const auto& label : labels) {
        const std::string text = std::string(kvcam::MessageText(label.text, language)) + label.value;
        SetWindowTextA(GetDlgItem(dialog, label.control), text.c_str());
    }
    // A line holds the control's id, text and sizes, so a control clipped the same way in both
    // passes is listed once, and one whose text changed can appear twice.
    for (const std::string& line : ClippedTexts(dialog))
        if (std::find(clipped.begin(), clipped.end(), line) == clipped.end())
            clipped.push_back(line);
    return clipped;
}

std::string WindowText(HWND window)
{
    char text[512] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// A third, indeterminate state of a check box counts as not checked.
bool IsChecked(HWND dialog, int control)
{
    return IsDlgButtonChecked(dialog, control) == BST_CHECKED;
}

std::string ScreenshotPath(const char* fileName)
{
    std::string dir = kvtest::BinDir() + "\\..\\screenshots";
    // The result is ignored because the call also fails when the folder is already there.
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\" + fileName;
}

bool SaveWindowPng(HWND window, const std::string& path)
{
    // What the screen shows of the window: the window is on top, without a window manager.
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    // RDW_UPDATENOW paints before the call returns, and pumping messages then gives posted work
    // time to finish before the screen is read.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    kvtest::PumpMessages(200);
    RECT rect = {};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return false;

    kvtest::ScreenPixels grab = kvtest::GrabScreen(rect);
    if (grab.pixels.empty())
        return false;
    const int stride = grab.stride;
    std::vector<BYTE>& pixels = grab.pixels;

    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    // Passed in as a request and overwritten by SetPixelFormat with the format the encoder will
    // really use, hence the comparison further down.
    WICPixelFormatGUID format = kPixelFormat24bppBgr;
    HRESULT hr = CoCreateInstance(kClsidWicImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, factory.PutVoid());
    // Each step runs only if all before it succeeded, so hr keeps the first failure. The order is
    // WIC's own: stream, encoder, frame, then size and format, and only then pixels.
    if (SUCCEEDED(hr))
        hr = factory->CreateStream(stream.Put());
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromFilename(Widen(path).c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr))
        hr = factory->CreateEncoder(kContainerFormatPng, nullptr, encoder.Put());
    if (SUCCEEDED(hr))
        hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr))
        hr = encoder->CreateNewFrame(frame.Put(), nullptr);
    if (SUCCEEDED(hr))
        hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr))
        hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
    if (SUCCEEDED(hr))
        hr = frame->SetPixelFormat(&format);
    // The grabbed pixels are written as they are, without conversion. If the encoder chose another
    // layout, the picture would be garbled, so this counts as a failure.
    if (SUCCEEDED(hr) && format != kPixelFormat24bppBgr)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(stride),
                                static_cast<UINT>(pixels.size()), pixels.data());
    // The frame must be committed before the encoder, whose commit completes the file.
    if (SUCCEEDED(hr))
        hr = frame->Commit();
    if (SUCCEEDED(hr))
        hr = encoder->Commit();
    return SUCCEEDED(hr);
}

// ---- region dialog ------------------------------------------------------------------------

RegionDialogScript::RegionDialogScript(bool confirm, int x, int y, int width, int height)
    : m_confirm(confirm), m_values{x, y, width, height}
{
    // The event is made before the thread, which waits on it at once. It is a manual-reset event,
    // so it stays set once the destructor signals it.
    m_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_thread = CreateThread(nullptr, 0, &RegionDialogScript::Run, this, 0, nullptr);
}

RegionDialogScript::~RegionDialogScript()
{
    // Signalling and then waiting without a limit makes sure the thread no longer uses this object
    // or its handles when they go away.
    SetEvent(m_stop);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    CloseHandle(m_stop);
}

DWORD WINAPI RegionDialogScript::Run(void* param)
{
    RegionDialogScript* self = static_cast<RegionDialogScript*>(param);
    // The wait is both the polling pause of 20 ms and the stop check: a timeout means look again,
    // and a set event ends the loop.
    while (WaitForSingleObject(self->m_stop, 20) == WAIT_TIMEOUT) {
        // "#32770" is the window class of standard Windows dialogs; the title narrows it down to
        // the region dialog.
        HWND dialog = FindWindowA("#32770", KVSIM_CUSTOMIZE_TITLE);
        if (!dialog || !IsWindowVisible(dialog))
            continue;
        // The dialog's thread handles the sent messages in its modal loop.
        const int ids[4] = {KvSimIdOffsetX, KvSimIdOffsetY, KvSimIdWidth, KvSimIdHeight};
        for (int i = 0; i < 4; ++i)
            SetDlgItemInt(dialog, ids[i], static_cast<UINT>(self->m_values[i]), FALSE);
        const int button = self->m_confirm ? IDOK : IDCANCEL;
        // Posted, not sent, so this thread doesn't wait while the dialog acts on the button and
        // closes. The four values were sent before it and are in place by then.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
        self->m_seen = true;
        // One script answers one dialog; a second dialog needs a new script.
        break;
    }
    return 0;
}

// ---- fixture ------------------------------------------------------------------------------

void PageTest::SetUp()
{
    m_com.reset(new kvtest::ComScope());
    ASSERT_TRUE(SUCCEEDED(m_com->Result()));
    ASSERT_NE(Module(), nullptr) << "kvcam_dshow.ax did not load";
    // An ASSERT inside a helper only returns from that helper, so this wrapper is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // Slot 0 is the one CreateFilter makes its filter from, so the binding must be there before
    // that.
    BindSlot(0, "SIM00001");
    UseConfig(kThreePresetsIni);
    CatchBoxes();
    m_host.reset(new PageHost());
}

void PageTest::TearDown()
{
    // The filter goes first, while the simulated SDK it uses is still running, and COM goes last,
    // after every interface pointer is released.
    ReleaseFilter();
    m_host.reset();
    EXPECT_EQ(m_site.References(), 0) << "a page kept its site";
    EndSim();
    m_com.reset();
}

void PageTest::SetLanguage(const char* language)
{
    m_setup->Settings().SetString("Language", language);
}

void PageTest::UseConfig(const char* ini)
{
    UseSimIni(ini);
}

void PageTest::CreateFilter()
{
    // Allows a test to call this again, for example after changing a setting, without two filters
    // living side by side.
    ReleaseFilter();
    ASSERT_HRESULT_SUCCEEDED(
        CreateModuleObject(kvtest::SlotClsidOf(0), IID_IBaseFilter, m_filter.PutVoid()));
    m_pin = kvtest::FindPin(m_filter.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(m_pin);
    // The camera interface is taken from the filter and from its pin, since a page may be
    // connected to either.
    ASSERT_HRESULT_SUCCEEDED(m_filter->QueryInterface(IID_IKVCAM_DSHOW, m_filterCamera.PutVoid()));
    ASSERT_HRESULT_SUCCEEDED(m_pin->QueryInterface(IID_IKVCAM_DSHOW, m_pinCamera.PutVoid()));
}

void PageTest::ReleaseFilter()
{
    m_filterCamera.Reset();
    m_pinCamera.Reset();
    m_pin.Reset();
    // The pages and frames must have let go of the filter and its pin by now.
    if (m_filter) {
        // Detach hands over the last pointer without releasing it, so the explicit Release can
        // report the count. Any value but 0 means that someone else still holds the filter.
        EXPECT_EQ(m_filter.Detach()->Release(), 0u) << "the filter is still referenced";
    }
}

ComPtr<IPropertyPage> PageTest::CreatePage(const CLSID& clsid)
{
    ComPtr<IPropertyPage> page;
    HRESULT hr = CreateModuleObject(clsid, IID_IPropertyPage, page.PutVoid());
    EXPECT_HRESULT_SUCCEEDED(hr);
    return page;
}

HWND PageTest::ConnectAndActivate(IPropertyPage* page, IUnknown* object)
{
    if (!page)
        return nullptr;
    // The order follows a property frame: site, then objects, then size, then activation. The page
    // needs its object before it can show that object's values.
    EXPECT_EQ(page->SetPageSite(&m_site), S_OK);
    IUnknown* objects[1] = {object};
    EXPECT_EQ(page->SetObjects(1, objects), S_OK);
    PROPPAGEINFO info = {};
    EXPECT_EQ(page->GetPageInfo(&info), S_OK);
    // The title was allocated for the caller, who must free it.
    CoTaskMemFree(info.pszTitle);
    RECT rect = {0, 0, info.size.cx, info.size.cy};
    EXPECT_EQ(page->Activate(m_host->Parent(), &rect, FALSE), S_OK);
    kvtest::PumpMessages(50);
    // The parent's topmost child is the page's own dialog window, or null if the page made none.
    return GetWindow(m_host->Parent(), GW_CHILD);
}

void PageTest::DeactivateAndDisconnect(IPropertyPage* page)
{
    // Undoes the connection in reverse. Passing no objects and a null site tells the page to drop
    // its references, which ReleaseFilter and TearDown check.
    EXPECT_EQ(page->Deactivate(), S_OK);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
}

int PageTest::Handle()
{
    // Stays 0 when there is no filter, so the log helpers below should be called while the filter
    // is alive.
    int32_t handle = 0;
    if (m_filterCamera)
        m_filterCamera->GetCameraHandle(&handle);
    return handle;
}

std::string PageTest::LoggedCalls()
{
    return kvtest::SimCalls(m_sim, Handle(), "h");
}

int PageTest::CountCalls(const char* operation)
{
    return m_sim.KvSimCountCalls(Handle(), operation);
}

void PageTest::ClearLog()
{
    // Clears the log for all handles, so calls made before this point don't count in a later
    // CountCalls.
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
}

}  // namespace pagetest
