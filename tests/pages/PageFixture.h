// What the page tests share: the module loaded from its path and its classes made through
// DllGetClassObject, a simulated camera bound to slot 0, a page site and a frame window to
// host a page, the simulator's call log and window screenshots.
#pragma once

#include "KvCameraSetup.h"
#include "KvPins.h"
#include "KvSimFixture.h"
#include "KvTestSupport.h"

#include "baseclasses/ComPtr.h"
#include "filter/kvcam_dshow.h"
#include "resources/resource.h"
#include "sim/KvSimControl.h"

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>
#include <strmif.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pagetest {

using kvbase::ComPtr;

// {9FF4AFAC-EE00-46BE-8A50-069DEFA9D098} "Video Filter Page"
constexpr CLSID kClsidCameraPage = {
    0x9FF4AFAC, 0xEE00, 0x46BE, {0x8A, 0x50, 0x06, 0x9D, 0xEF, 0xA9, 0xD0, 0x98}};
// {FAFC2B69-56A2-4C18-B32D-2A8D5BD819FE} "Capture Filter Page"
constexpr CLSID kClsidResolutionPage = {
    0xFAFC2B69, 0x56A2, 0x4C18, {0xB3, 0x2D, 0x2A, 0x8D, 0x5B, 0xD8, 0x19, 0xFE}};

// The camera of most tests: three presets, running at preset 2 when opened.
constexpr const char kThreePresetsIni[] =
    "[Color]\n"
    "SN=SIM00001\n"
    "FriendlyName=SimCam Color\n"
    "Presets=2592x1944,1280x1024,640x480\n"
    "Current=2\n";

// The module, loaded once for the program and never unloaded.
HMODULE Module();
// An object of one of the module's classes, made through its class object.
HRESULT CreateModuleObject(const CLSID& clsid, REFIID riid, void** ppv);

// A property page site that counts what the page tells it.
class TestPageSite : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_ref); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_ref); }
    STDMETHODIMP OnStatusChange(DWORD dwFlags) override;
    STDMETHODIMP GetLocaleID(LCID* pLocaleID) override;
    STDMETHODIMP GetPageContainer(IUnknown** ppUnk) override;
    STDMETHODIMP TranslateAccelerator(MSG* pMsg) override;

    LONG References() const { return m_ref; }
    int StatusChanges() const { return m_statusChanges; }

private:
    LONG m_ref = 0;  // lives on the test's stack; counted only to see the page let it go
    int m_statusChanges = 0;
};

// A frame window G with a child window P, the parent the page is activated in. The frame
// counts the minimise commands and close requests it and its child receive, and ignores them.
class PageHost {
public:
    PageHost();
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    HWND Frame() const { return m_frame; }
    HWND Parent() const { return m_parent; }
    int FrameMinimises() const { return m_frameMinimises; }
    int ParentMinimises() const { return m_parentMinimises; }
    int FrameCloses() const { return m_frameCloses; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    HWND m_frame = nullptr;
    HWND m_parent = nullptr;
    int m_frameMinimises = 0;
    int m_parentMinimises = 0;
    int m_frameCloses = 0;
};

// Writes a window's picture on the screen as a PNG file; true when written.
bool SaveWindowPng(HWND window, const std::string& path);
// The folder screenshots go to: "screenshots" in the build tree (beside bin).
std::string ScreenshotPath(const char* fileName);

// The visible controls of a dialog whose text does not fit the control's rectangle in the
// control's own font ("number "text": needs W x H, has w x h"), measured as the control draws
// it: a radio button's text beside its circle, a group box's on its top edge, a static text
// wrapped at words.
std::vector<std::string> ClippedTexts(HWND dialog);
// The same for the resolution page with its labels at their longest: four-digit values in the
// message table's texts of the language.
std::vector<std::string> ClippedResolutionPageTexts(HWND dialog, int language);

// Window text in the ANSI code page, and the state of a dialog control.
std::string WindowText(HWND window);
bool IsChecked(HWND dialog, int control);

// A window of the simulator's region dialog, filled in and confirmed (or cancelled) from a
// thread of its own while the page's thread runs the dialog.
class RegionDialogScript {
public:
    // Cancels the dialog when confirm is false.
    RegionDialogScript(bool confirm, int x, int y, int width, int height);
    ~RegionDialogScript();
    bool Seen() const { return m_seen; }

private:
    static DWORD WINAPI Run(void* self);
    bool m_confirm;
    int m_values[4];
    HANDLE m_thread = nullptr;
    HANDLE m_stop = nullptr;
    volatile bool m_seen = false;
};

// Every test: COM, the simulator reset, slot 0 ("Korvanta USB2.0 CAMERA #1") bound to SIM00001
// in the given language, message boxes caught.
class PageTest : public ::testing::Test, protected kvtest::SimFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registry language for the next camera open; takes effect when the slot's camera opens.
    void SetLanguage(const char* language);
    // Writes the simulator configuration used by the next camera open.
    void UseConfig(const char* ini);
    // Makes the filter of slot 0 (which opens its camera) and finds its pin.
    void CreateFilter();
    void ReleaseFilter();
    ComPtr<IPropertyPage> CreatePage(const CLSID& clsid);

    // Site, objects and activation in the host, as a frame does it; the page's dialog after.
    HWND ConnectAndActivate(IPropertyPage* page, IUnknown* object);
    // Deactivation, disconnection and the site's release, as a frame ends.
    void DeactivateAndDisconnect(IPropertyPage* page);

    // The handle of the filter's camera.
    int Handle();
    // The calls on the camera since the last ClearLog as "Name(args)" joined by ';', with the
    // handle written as h and the status left out.
    std::string LoggedCalls();
    int CountCalls(const char* operation);
    void ClearLog();

    std::unique_ptr<kvtest::ComScope> m_com;
    ComPtr<IBaseFilter> m_filter;
    ComPtr<IPin> m_pin;
    ComPtr<IKVCAM_DSHOW> m_filterCamera;
    ComPtr<IKVCAM_DSHOW> m_pinCamera;
    TestPageSite m_site;
    std::unique_ptr<PageHost> m_host;
};

}  // namespace pagetest
