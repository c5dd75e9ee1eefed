// CBasePropertyPage: an IPropertyPage with its own IUnknown, hosting a dialog template of the
// module as the page. Derived pages override the On... hooks; the IPropertyPage methods call them:
//   SetObjects(1)  -> OnConnect        SetObjects(0) -> OnDisconnect
//   Activate       -> dialog created (WM_INITDIALOG reaches OnReceiveMessage with m_hwnd set),
//                     OnActivate, then the dialog is moved and shown
//   Deactivate     -> OnDeactivate, then the dialog is destroyed
//   Apply          -> OnApplyChanges, only while the page is dirty
// All window work uses the narrow (A) functions; the dialog comes from g_hInst's resources.
#pragma once

#include "baseclasses/streams.h"

#include <ocidl.h>
#include <olectl.h>

class CBasePropertyPage : public IPropertyPage, public CUnknown {
public:
    CBasePropertyPage(LPCTSTR pName, LPUNKNOWN pUnk, int DialogId, int TitleId);

    CBasePropertyPage(const CBasePropertyPage&) = delete;
    CBasePropertyPage& operator=(const CBasePropertyPage&) = delete;

    // The virtual functions are declared in the order of the page's vtable: IPropertyPage, then
    // the hooks, then what overrides CUnknown.
    DECLARE_IUNKNOWN

    // IPropertyPage
    STDMETHODIMP SetPageSite(LPPROPERTYPAGESITE pPageSite) override;
    STDMETHODIMP Activate(HWND hwndParent, LPCRECT prect, BOOL fModal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(LPPROPPAGEINFO pPageInfo) override;
    STDMETHODIMP SetObjects(ULONG cObjects, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP Show(UINT nCmdShow) override;
    STDMETHODIMP Move(LPCRECT prect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR pszHelpDir) override;
    STDMETHODIMP TranslateAccelerator(LPMSG pMsg) override;

    // Hooks for the derived page.
    virtual HRESULT OnConnect(IUnknown* pUnknown);
    virtual HRESULT OnDisconnect();
    virtual HRESULT OnActivate();
    virtual HRESULT OnDeactivate();
    virtual HRESULT OnApplyChanges();
    // Every message of the page's dialog from WM_INITDIALOG on; the result is the dialog
    // procedure's (FALSE: not handled).
    virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    ~CBasePropertyPage() override;
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The last release takes the page down first (dialog, site, connected object), while the
    // derived class still exists to see OnDeactivate / OnDisconnect.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    // Marks the page dirty and tells the frame, which then enables its Apply button.
    void SetDirty();

    HWND m_hwnd = nullptr;                    // the page's dialog, known from WM_INITDIALOG on
    HWND m_Dlg = nullptr;                     // the same dialog, as CreateDialogParamA returned it
    IPropertyPageSite* m_pPageSite = nullptr;  // counted reference, between SetPageSite calls
    BOOL m_bDirty = FALSE;
    BOOL m_bObjectSet = FALSE;                // an object is connected (OnConnect succeeded)
    int m_DialogId;
    int m_TitleId;

private:
    bool m_dialogDestroyed = false;  // the dialog window is gone while the page is still active
    bool m_connectCalled = false;    // OnConnect ran (even if it failed) since the last OnDisconnect

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void DestroyPageDialog();
};
