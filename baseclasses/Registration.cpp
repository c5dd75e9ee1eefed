// Self-registration over the factory template table: every template's CLSID key as an
// in-process server, and every template with a setup record in the filter mapper.
#include "baseclasses/streams.h"

#include <stdio.h>
#include <string.h>


namespace {

constexpr DWORD kPathBytes = 260;
constexpr DWORD kKeyNameBytes = 260;

HRESULT LastErrorResult()
{
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// A filter the mapper does not know is no failure when (un)registering.
HRESULT FileNotFoundIsSuccess(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}

class RegKeyHolder {
public:
    RegKeyHolder() = default;
    ~RegKeyHolder()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegKeyHolder(const RegKeyHolder&) = delete;
    RegKeyHolder& operator=(const RegKeyHolder&) = delete;
    HKEY* Receive() { return &m_key; }
    HKEY Get() const { return m_key; }
    void Close()
    {
        if (m_key)
            RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    HKEY m_key = nullptr;
};

// COM on this thread for the registration's duration; a thread already in another apartment
// keeps it (and is not uninitialised).
class ComInit {
public:
    ComInit() : m_hr(CoInitialize(nullptr)) {}
    ~ComInit()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    ComInit(const ComInit&) = delete;
    ComInit& operator=(const ComInit&) = delete;

private:
    HRESULT m_hr;
};

// The mapper in use: IFilterMapper2 where available, else the older IFilterMapper.
class Mapper {
public:
    Mapper() = default;
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;

    HRESULT Create()
    {
        HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFilterMapper2, m_mapper2.PutVoid());
        if (SUCCEEDED(hr))
            return hr;
        m_mapper2.Reset();
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              m_mapper1.PutVoid());
        if (FAILED(hr))
            m_mapper1.Reset();
        return hr;
    }

    ~Mapper()
    {
        m_mapper2.Reset();
        m_mapper1.Reset();
        // Lets the mapper's own server go now that registration is done with it.
        CoFreeUnusedLibraries();
    }

    HRESULT Unregister(const CLSID& clsid)
    {
        if (m_mapper2)
            return m_mapper2->UnregisterFilter(nullptr, nullptr, clsid);
        return m_mapper1->UnregisterFilter(clsid);
    }

    // Each filter is unregistered first, so registering twice equals registering once.
    HRESULT Register(const AMOVIESETUP_FILTER& setup)
    {
        Unregister(*setup.clsID);
        return m_mapper2 ? Register2(setup) : Register1(setup);
    }

private:
    HRESULT Register2(const AMOVIESETUP_FILTER& setup)
    {
        // No category: the mapper files the filter under the default DirectShow category.
        REGFILTER2 filter = {};
        filter.dwVersion = 1;
        filter.dwMerit = setup.dwMerit;
        filter.cPins = setup.nPins;
        filter.rgPins = setup.lpPin;
        return m_mapper2->RegisterFilter(*setup.clsID, setup.strName, nullptr, nullptr, nullptr,
                                         &filter);
    }

    HRESULT Register1(const AMOVIESETUP_FILTER& setup)
    {
        HRESULT hr = m_mapper1->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
        for (UINT i = 0; SUCCEEDED(hr) && i < setup.nPins; ++i) {
            const AMOVIESETUP_PIN& pin = setup.lpPin[i];
            const CLSID connectsTo = pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL;
            hr = m_mapper1->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput,
                                        pin.bZero, pin.bMany, connectsTo, pin.strConnectsToPin);
            for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
                const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
                hr = m_mapper1->RegisterPinType(*setup.clsID, pin.strName, *type.clsMajorType,
                                                *type.clsMinorType);
            }
        }
        return hr;
    }

    kvbase::ComPtr<IFilterMapper2> m_mapper2;
    kvbase::ComPtr<IFilterMapper> m_mapper1;
};

// "CLSID\{...}" in the narrow form the registry functions take.
void ClsidKeyName(const CLSID& clsid, char (&name)[64])
{
    WCHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    snprintf(name, sizeof(name), "CLSID\\%ls", text);
}

LONG SetStringValue(HKEY key, const char* name, const char* value)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>(strlen(value) + 1));
}

HRESULT RegisterServerKey(const CFactoryTemplate& templ, const char* modulePath)
{
    char keyName[64];
    ClsidKeyName(*templ.m_ClsID, keyName);

    char friendlyName[kKeyNameBytes] = {};
    if (templ.m_Name)
        WideCharToMultiByte(CP_ACP, 0, templ.m_Name, -1, friendlyName, sizeof(friendlyName) - 1,
                            nullptr, nullptr);

    RegKeyHolder clsidKey;
    LONG error = RegCreateKeyA(HKEY_CLASSES_ROOT, keyName, clsidKey.Receive());
    if (error == ERROR_SUCCESS)
        error = SetStringValue(clsidKey.Get(), nullptr, friendlyName);
    RegKeyHolder serverKey;
    if (error == ERROR_SUCCESS)
        error = RegCreateKeyA(clsidKey.Get(), "InprocServer32", serverKey.Receive());
    if (error == ERROR_SUCCESS)
        error = SetStringValue(serverKey.Get(), nullptr, modulePath);
    if (error == ERROR_SUCCESS)
        error = SetStringValue(serverKey.Get(), "ThreadingModel", "Both");
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

// Deletes parent\name with all its subkeys; true when the key is gone afterwards.
bool DeleteKeyTree(HKEY parent, const char* name)
{
    RegKeyHolder key;
    LONG error = RegOpenKeyExA(parent, name, 0, MAXIMUM_ALLOWED, key.Receive());
    if (error == ERROR_FILE_NOT_FOUND)
        return true;
    if (error != ERROR_SUCCESS)
        return false;
    for (;;) {
        char child[kKeyNameBytes];
        DWORD childLength = sizeof(child);
        if (RegEnumKeyExA(key.Get(), 0, child, &childLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        // A subkey that cannot go would be the first one again and again.
        if (!DeleteKeyTree(key.Get(), child))
            break;
    }
    key.Close();
    return RegDeleteKeyA(parent, name) == ERROR_SUCCESS;
}

}  // namespace

STDAPI AMovieDllRegisterServer2(BOOL bRegister)
{
    char modulePath[kPathBytes] = {};
    DWORD length = GetModuleFileNameA(g_hInst, modulePath, kPathBytes);
    if (length == 0)
        return LastErrorResult();
    // A truncated path would register a server that cannot be found.
    if (length >= kPathBytes)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    if (bRegister) {
        for (int i = 0; i < g_cTemplates; ++i) {
            HRESULT hr = RegisterServerKey(g_Templates[i], modulePath);
            if (FAILED(hr))
                return hr;
        }
    }

    HRESULT hr = S_OK;
    {
        ComInit com;
        Mapper mapper;
        hr = mapper.Create();
        if (FAILED(hr))
            return hr;
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
            const AMOVIESETUP_FILTER* setup = g_Templates[i].m_pAMovieSetup_Filter;
            if (!setup)
                continue;
            hr = FileNotFoundIsSuccess(bRegister ? mapper.Register(*setup)
                                                 : mapper.Unregister(*setup->clsID));
        }
    }
    if (bRegister || FAILED(hr))
        return hr;

    for (int i = 0; i < g_cTemplates; ++i) {
        char keyName[64];
        ClsidKeyName(*g_Templates[i].m_ClsID, keyName);
        DeleteKeyTree(HKEY_CLASSES_ROOT, keyName);
    }
    return S_OK;
}
