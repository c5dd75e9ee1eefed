// The factory-template table of a module and the class factory that serves it.
#pragma once

#include "baseclasses/ComBase.h"
#include "baseclasses/SetupTypes.h"

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

// One record of the module's table; a plain aggregate so the module writes the table as a
// static initialiser list.
class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const;
    // Calls m_lpfnNew; null (with *phr E_UNEXPECTED) when the record has no create function.
    CUnknown* CreateInstance(LPUNKNOWN pUnkOuter, HRESULT* phr) const;
};

// Defined by the module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The class object of one table record. Counts as a module object while it lives.
class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);
    virtual ~CClassFactory() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Aggregation only when IUnknown is asked for. The create function runs with the result
    // preset to S_OK; an object with a failure code is destroyed and the code returned; no
    // object gives its failure code or E_OUTOFMEMORY. Then the object's non-delegating QI.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // True while a LockServer(TRUE) is outstanding.
    static BOOL IsLocked();

private:
    volatile LONG m_cRef = 0;
    const CFactoryTemplate* const m_pTemplate;
    static volatile LONG m_cLocked;
};

// The in-process server exports. They are the only code that reads g_Templates, in their own
// translation unit, so a program that links the layer without a table still links.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
STDAPI DllCanUnloadNow();
// Call from DllMain: on process attach it disables thread notifications, records g_hInst and
// runs the records' init routines (bLoading TRUE); on detach it runs them with FALSE.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
