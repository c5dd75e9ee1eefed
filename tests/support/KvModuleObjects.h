// The module as an application without registration reaches it: LoadLibrary of its path in the
// build's bin folder (once, kept for the process) and its exported class objects.
#pragma once

#include <windows.h>

#include "KvTestSupport.h"
#include "baseclasses/ComPtr.h"

namespace kvtest {

inline HMODULE ModuleHandle()
{
    static const HMODULE module = LoadLibraryA(BinPath("kvcam_dshow.ax").c_str());
    return module;
}

// The module's class object of a CLSID.
inline HRESULT GetModuleClassObject(const CLSID& clsid, IClassFactory** factory)
{
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const HMODULE module = ModuleHandle();
    if (!module)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (!getClassObject)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

// CreateInstance of the module's class object of a CLSID.
inline HRESULT CreateModuleObject(const CLSID& clsid, REFIID riid, void** ppv)
{
    kvbase::ComPtr<IClassFactory> factory;
    const HRESULT hr = GetModuleClassObject(clsid, factory.Put());
    if (FAILED(hr))
        return hr;
    return factory->CreateInstance(nullptr, riid, ppv);
}

// True when the object's code (its first vtable) lies in the module: an object the module made,
// such as the pin's own allocator or one of its samples, as against one of Wine's.
inline bool IsModuleObject(IUnknown* object)
{
    if (!object || !ModuleHandle())
        return false;
    const void* vtable = *reinterpret_cast<void* const*>(object);
    HMODULE owner = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(vtable), &owner))
        return false;
    return owner == ModuleHandle();
}

inline HRESULT ModuleCanUnloadNow()
{
    using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
    const HMODULE module = ModuleHandle();
    const auto canUnloadNow = module ? reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(
                                           GetProcAddress(module, "DllCanUnloadNow")))
                                     : nullptr;
    return canUnloadNow ? canUnloadNow() : E_UNEXPECTED;
}

}  // namespace kvtest
