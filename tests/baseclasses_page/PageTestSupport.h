// What the base-class page and registration tests share: a page built on CBasePropertyPage that
// logs its hooks, a counted object to connect it to, a page site, and the program's own factory
// template table (the page and two test filters).
#pragma once

#include "baseclasses/PropertyPage.h"
#include "baseclasses/streams.h"

#include "PageTestIds.h"

#include <string>
#include <vector>

namespace pagebase {

// {6E1D3C0A-4B7E-4F0C-9A55-2C1B5E7A0001} and on: test classes of this program only.
constexpr CLSID kClsidTestPage = {
    0x6E1D3C0A, 0x4B7E, 0x4F0C, {0x9A, 0x55, 0x2C, 0x1B, 0x5E, 0x7A, 0x00, 0x01}};
constexpr CLSID kClsidTestFilterA = {
    0x6E1D3C0A, 0x4B7E, 0x4F0C, {0x9A, 0x55, 0x2C, 0x1B, 0x5E, 0x7A, 0x00, 0x02}};
constexpr CLSID kClsidTestFilterB = {
    0x6E1D3C0A, 0x4B7E, 0x4F0C, {0x9A, 0x55, 0x2C, 0x1B, 0x5E, 0x7A, 0x00, 0x03}};

// The hooks the test pages ran, in order, e.g. "OnConnect", "WM_INITDIALOG", "OnActivate".
std::vector<std::string>& Events();
// Pages alive in the program.
extern LONG g_livePages;

// What the next pages do.
struct PageBehaviour {
    HRESULT connectResult = S_OK;   // OnConnect's answer
    HRESULT activateResult = S_OK;  // OnActivate's answer
    HRESULT applyResult = S_OK;     // OnApplyChanges' answer
};
PageBehaviour& Behaviour();

// A command the test sends to the page's dialog: the page logs it and marks itself dirty.
constexpr WORD kMakeDirtyCommand = 0x4001;

class CTestPage : public CBasePropertyPage {
public:
    explicit CTestPage(LPUNKNOWN outer, int dialogId = IDD_TEST_PAGE);
    ~CTestPage() override;

    HRESULT OnConnect(IUnknown* pUnknown) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    HRESULT OnApplyChanges() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

    HWND Window() const { return m_hwnd; }
    HWND DialogWindow() const { return m_Dlg; }
    BOOL Dirty() const { return m_bDirty; }
    void MarkDirty() { SetDirty(); }

    // The last page's dialog as OnActivate saw it, for a frame test to reach it.
    static HWND s_lastActiveWindow;

private:
    IUnknown* m_object = nullptr;  // counted while connected
};

CUnknown* CALLBACK CreateTestPage(LPUNKNOWN outer, HRESULT* phr);

// An object with a plain reference count, to see that a page lets go of what it connected to.
class TestObject : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid != IID_IUnknown) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_ref); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_ref); }
    LONG References() const { return m_ref; }

private:
    LONG m_ref = 0;
};

// A page site that records the status changes it is told of.
class TestPageSite : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IPropertyPageSite) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IPropertyPageSite*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_ref); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_ref); }
    STDMETHODIMP OnStatusChange(DWORD flags) override
    {
        m_status.push_back(flags);
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID* locale) override
    {
        if (!locale)
            return E_POINTER;
        *locale = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** container) override
    {
        if (container)
            *container = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

    LONG References() const { return m_ref; }
    const std::vector<DWORD>& StatusChanges() const { return m_status; }

private:
    LONG m_ref = 0;
    std::vector<DWORD> m_status;
};

}  // namespace pagebase
