// COM core of the base-class layer: the non-delegating IUnknown, CUnknown with the module-wide
// object count, and GetInterface.
#pragma once

#include <windows.h>
#include <ole2.h>

// The inner IUnknown of an object that can be aggregated. Its vtable has the layout of
// IUnknown, so a pointer to it can be handed out as the object's own IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Counts the live objects of the module (DllCanUnloadNow). Every CUnknown, class factory and
// enumerator is one. The count changes with interlocked operations.
class CBaseObject {
public:
    explicit CBaseObject(LPCTSTR pName);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();
    LPCTSTR ObjectName() const { return m_pObjectName; }

private:
    LPCTSTR m_pObjectName;  // for debugging only; not owned
    static volatile LONG m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk is the outer object when aggregated, else null; it is not AddRef'd (the outer
    // object owns us). The reference count starts at 0.
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);  // phr is not written
    virtual ~CUnknown();

    // IUnknown of the object itself; anything else gives E_NOINTERFACE.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    // Deletes the object when the count reaches 0.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // The outer IUnknown when aggregated, else our own non-delegating one.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }

protected:
    volatile LONG m_cRef;

private:
    LPUNKNOWN const m_pUnknown;
};

// Stores pUnk in *ppv with one reference added. E_POINTER when ppv is null.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The three IUnknown methods of every interface a CUnknown-derived class implements, all
// forwarded to the owner, so aggregation and the shared reference count work.
#define DECLARE_IUNKNOWN                                                                     \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv)                                     \
    {                                                                                        \
        return GetOwner()->QueryInterface(riid, ppv);                                        \
    }                                                                                        \
    STDMETHODIMP_(ULONG) AddRef() { return GetOwner()->AddRef(); }                           \
    STDMETHODIMP_(ULONG) Release() { return GetOwner()->Release(); }

// The module instance, recorded by DllEntryPoint; null in a program that does not call it.
extern HINSTANCE g_hInst;
