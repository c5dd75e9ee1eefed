#include "baseclasses/PropertyPage.h"

#include <new>
#include <string>

namespace {

HRESULT LastErrorResult()
{
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Used only while measuring the template: the page itself must not see that dialog.
INT_PTR CALLBACK MeasureDialogProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

}  // namespace

CBasePropertyPage::CBasePropertyPage(LPCTSTR pName, LPUNKNOWN pUnk, int DialogId, int TitleId)
    : CUnknown(pName, pUnk), m_DialogId(DialogId), m_TitleId(TitleId)
{
}

CBasePropertyPage::~CBasePropertyPage()
{
    // Normally done by the last release; here only for a page deleted without it.
    DestroyPageDialog();
    if (m_pPageSite) {
        m_pPageSite->Release();
        m_pPageSite = nullptr;
    }
}

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IPropertyPage)
        return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CBasePropertyPage::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_cRef);
    if (count > 0)
        return static_cast<ULONG>(count);
    // Hold the object alive while the derived hooks run; they may AddRef and Release.
    m_cRef = 1;
    if (m_hwnd) {
        OnDeactivate();
        DestroyPageDialog();
    }
    if (m_pPageSite) {
        m_pPageSite->Release();
        m_pPageSite = nullptr;
    }
    // Also after a failed OnConnect, which may still hold what it took.
    if (m_connectCalled) {
        m_bObjectSet = FALSE;
        m_connectCalled = false;
        OnDisconnect();
    }
    m_cRef = 0;
    delete this;
    return 0;
}

STDMETHODIMP CBasePropertyPage::SetPageSite(LPPROPERTYPAGESITE pPageSite)
{
    if (pPageSite) {
        if (m_pPageSite)
            return E_UNEXPECTED;
        m_pPageSite = pPageSite;
        m_pPageSite->AddRef();
        return S_OK;
    }
    if (!m_pPageSite)
        return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT prect, BOOL fModal)
{
    if (!prect)
        return E_POINTER;
    if (!m_bObjectSet || m_hwnd || m_Dlg)
        return E_UNEXPECTED;

    // DialogProc sets m_hwnd on WM_INITDIALOG, before the derived page sees that message.
    HWND dialog = CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(m_DialogId), hwndParent, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
    if (!dialog) {
        HRESULT hr = LastErrorResult();
        m_hwnd = nullptr;
        m_dialogDestroyed = false;
        return hr;
    }
    m_Dlg = dialog;
    m_hwnd = dialog;

    HRESULT hr = OnActivate();
    if (FAILED(hr)) {
        DestroyPageDialog();
        return hr;
    }
    // The page's frame may have been closed synchronously from OnActivate.
    if (m_dialogDestroyed)
        return S_OK;
    hr = Move(prect);
    if (FAILED(hr))
        return hr;
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate()
{
    if (!m_hwnd)
        return E_UNEXPECTED;
    HRESULT hr = OnDeactivate();
    DestroyPageDialog();
    return hr;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(LPPROPPAGEINFO pPageInfo)
{
    if (!pPageInfo)
        return E_POINTER;

    // The title string, converted with the ANSI code page as the rest of the module's texts.
    char title[256] = {};
    int titleLength = LoadStringA(g_hInst, static_cast<UINT>(m_TitleId), title, sizeof(title));
    if (titleLength < 0)
        titleLength = 0;
    int wideLength = MultiByteToWideChar(CP_ACP, 0, title, titleLength, nullptr, 0);
    LPOLESTR wideTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((wideLength + 1) * sizeof(WCHAR)));
    if (!wideTitle)
        return E_OUTOFMEMORY;
    if (wideLength > 0)
        MultiByteToWideChar(CP_ACP, 0, title, titleLength, wideTitle, wideLength);
    wideTitle[wideLength] = L'\0';

    // The template's size in pixels is what the dialog manager makes of it with the template's
    // own font: create it hidden, measure, destroy.
    HWND measure = CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(m_DialogId), GetDesktopWindow(),
                                      MeasureDialogProc, 0);
    if (!measure) {
        HRESULT hr = LastErrorResult();
        CoTaskMemFree(wideTitle);
        return hr;
    }
    RECT rect = {};
    GetWindowRect(measure, &rect);
    DestroyWindow(measure);

    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = wideTitle;
    pPageInfo->size.cx = rect.right - rect.left;
    pPageInfo->size.cy = rect.bottom - rect.top;
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = nullptr;
    pPageInfo->dwHelpContext = 0;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, LPUNKNOWN* ppUnk)
{
    if (cObjects == 1) {
        if (!ppUnk || !*ppUnk)
            return E_POINTER;
        m_bObjectSet = FALSE;
        m_connectCalled = true;
        HRESULT hr = OnConnect(*ppUnk);
        m_bObjectSet = SUCCEEDED(hr) ? TRUE : FALSE;
        return hr;
    }
    if (cObjects == 0) {
        m_bObjectSet = FALSE;
        m_connectCalled = false;
        return OnDisconnect();
    }
    // A page edits one object at a time.
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow)
{
    if (!m_hwnd || m_dialogDestroyed)
        return E_UNEXPECTED;
    if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE)
        return E_INVALIDARG;
    ShowWindow(m_hwnd, static_cast<int>(nCmdShow));
    InvalidateRect(m_hwnd, nullptr, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT prect)
{
    if (!prect)
        return E_POINTER;
    if (!m_hwnd || m_dialogDestroyed)
        return E_UNEXPECTED;
    MoveWindow(m_hwnd, prect->left, prect->top, prect->right - prect->left,
               prect->bottom - prect->top, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::IsPageDirty()
{
    return m_bDirty ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePropertyPage::Apply()
{
    if (!m_bObjectSet || !m_pPageSite)
        return E_UNEXPECTED;
    if (!m_bDirty)
        return S_OK;
    HRESULT hr = OnApplyChanges();
    if (SUCCEEDED(hr))
        m_bDirty = FALSE;
    return hr;
}

STDMETHODIMP CBasePropertyPage::Help(LPCOLESTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePropertyPage::TranslateAccelerator(LPMSG)
{
    return E_NOTIMPL;
}

HRESULT CBasePropertyPage::OnConnect(IUnknown*)
{
    return S_OK;
}

HRESULT CBasePropertyPage::OnDisconnect()
{
    return S_OK;
}

HRESULT CBasePropertyPage::OnActivate()
{
    return S_OK;
}

HRESULT CBasePropertyPage::OnDeactivate()
{
    return S_OK;
}

HRESULT CBasePropertyPage::OnApplyChanges()
{
    return S_OK;
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

void CBasePropertyPage::SetDirty()
{
    m_bDirty = TRUE;
    if (m_pPageSite)
        m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

void CBasePropertyPage::DestroyPageDialog()
{
    HWND dialog = m_Dlg ? m_Dlg : m_hwnd;
    if (dialog && !m_dialogDestroyed)
        DestroyWindow(dialog);
    m_Dlg = nullptr;
    m_hwnd = nullptr;
    m_dialogDestroyed = false;
}

INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CBasePropertyPage* page = nullptr;
    if (uMsg == WM_INITDIALOG) {
        page = reinterpret_cast<CBasePropertyPage*>(lParam);
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        if (page)
            page->m_hwnd = hwnd;
    } else {
        page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    }
    if (!page)
        return FALSE;  // messages before WM_INITDIALOG: no page known yet
    INT_PTR result = page->OnReceiveMessage(hwnd, uMsg, wParam, lParam);
    if (uMsg == WM_NCDESTROY) {
        // Destroyed with its parent, before the frame deactivated the page: the page stays
        // active until Deactivate, which then still runs OnDeactivate.
        SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        page->m_dialogDestroyed = true;
    }
    return result;
}
