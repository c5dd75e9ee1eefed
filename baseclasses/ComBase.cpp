/*
 * Keeps two counts: a module-wide number of live objects, moved by constructor and destructor, and
 * a reference count per object that deletes it at zero. An object that is not aggregated is its
 * own owner, so interface calls forwarded to the owner come back to its non-delegating methods.
 */
#include "baseclasses/ComBase.h"

HINSTANCE g_hInst = nullptr;

volatile LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR pName) : m_pObjectName(pName)
{
    InterlockedIncrement(&m_cObjects);
}

CBaseObject::~CBaseObject()
{
    InterlockedDecrement(&m_cObjects);
}

LONG CBaseObject::ObjectsActive()
{
    return InterlockedCompareExchange(&m_cObjects, 0, 0);
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName),
      m_cRef(0),
      // Not aggregated: our own inner IUnknown is the owner.
      m_pUnknown(pUnk ? pUnk
                      : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)))
{
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        // Through this cast the AddRef in GetInterface lands in NonDelegatingAddRef, so even an
        // aggregated object counts this reference itself and not on the outer object.
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)),
                            ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // An AddRef/Release pair inside the destructor must not delete us a second time.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = pUnk;
    // A null pUnk is stored as null and still gives S_OK.
    if (pUnk) pUnk->AddRef();
    return S_OK;
}
