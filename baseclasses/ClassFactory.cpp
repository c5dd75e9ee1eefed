/*
 * Turns one record of the module's table into COM objects. A factory keeps a pointer to its
 * record; a creation request runs that record's create function, then queries the new object
 * through its own non-delegating methods. The factory deletes itself when its count returns to
 * zero, while the lock count is static and so shared by all factories.
 */
#include "baseclasses/ClassFactory.h"

#include <new>

volatile LONG CClassFactory::m_cLocked = 0;

BOOL CFactoryTemplate::IsClassID(REFCLSID rclsid) const
{
    // A record with a null class ID matches nothing.
    return m_ClsID && IsEqualCLSID(*m_ClsID, rclsid);
}

CUnknown* CFactoryTemplate::CreateInstance(LPUNKNOWN pUnkOuter, HRESULT* phr) const
{
    if (!m_lpfnNew) {
        if (phr) *phr = E_UNEXPECTED;
        return nullptr;
    }
    return m_lpfnNew(pUnkOuter, phr);
}

// The count starts at 0, so the creator must add the first reference before handing the factory
// out.
CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject("Class factory"), m_pTemplate(pTemplate)
{
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregating outer object must ask for our inner IUnknown.
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pObj;
        return hr;
    }
    // Hold a reference across the query so a failing query destroys the object.
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, ppv);
    // For a new object with a count of 0, success goes 1, 2, 1 and leaves the caller's reference;
    // failure goes 1, 0 and deletes it.
    pObj->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock) {
        InterlockedIncrement(&m_cLocked);
    } else {
        InterlockedDecrement(&m_cLocked);
    }
    return S_OK;
}

BOOL CClassFactory::IsLocked()
{
    // Exchanging 0 for 0 reads the count atomically without changing it.
    return InterlockedCompareExchange(&m_cLocked, 0, 0) > 0;
}
