// Reading back what self-registration wrote: registry trees as comparable text, single string
// values, and the filter mapper's and device enumerator's view of registered filters.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <strmif.h>
#include <uuids.h>

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

namespace kvtest {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as StringFromGUID2 writes it, narrow.
inline std::string GuidText(const GUID& guid)
{
    WCHAR wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    char narrow[40] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
}

// The whole tree below root\path as text: one line per key and value, names sorted, value data
// in hexadecimal; "" when the key does not exist. Two equal dumps mean equal registry states.
inline std::string RegTreeDump(HKEY root, const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    std::vector<std::string> values;
    std::vector<char> name(16384);
    std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataLength = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength) !=
            ERROR_SUCCESS)
            break;
        std::string line = "  [" + std::string(name.data(), nameLength) + "] type " + std::to_string(type) + ":";
        for (DWORD b = 0; b < dataLength; ++b) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", data[b]);
            line += hex;
        }
        values.push_back(line);
    }
    std::vector<std::string> children;
    for (DWORD i = 0;; ++i) {
        char child[256];
        DWORD childLength = sizeof child;
        if (RegEnumKeyExA(key, i, child, &childLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        children.emplace_back(child, childLength);
    }
    RegCloseKey(key);
    std::sort(values.begin(), values.end());
    std::sort(children.begin(), children.end());
    std::string dump = path + "\n";
    for (const std::string& v : values)
        dump += v + "\n";
    for (const std::string& c : children)
        dump += RegTreeDump(root, path + "\\" + c);
    return dump;
}

// A REG_SZ value of root\path; found tells whether it exists (name null: the default value).
inline std::string RegString(HKEY root, const std::string& path, const char* name, bool* found = nullptr)
{
    if (found)
        *found = false;
    char data[1024] = {};
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    LONG error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    if (found)
        *found = true;
    return std::string(data);
}

inline bool RegKeyExists(HKEY root, const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The CLSIDs of the monikers an enumeration hands out, read from each moniker's "CLSID" value.
inline std::vector<CLSID> MonikerClsids(IEnumMoniker* monikers)
{
    std::vector<CLSID> clsids;
    if (!monikers)
        return clsids;
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&bag)))) {
            VARIANT value;
            VariantInit(&value);
            if (SUCCEEDED(bag->Read(L"CLSID", &value, nullptr)) && value.vt == VT_BSTR) {
                CLSID clsid = {};
                if (SUCCEEDED(CLSIDFromString(value.bstrVal, &clsid)))
                    clsids.push_back(clsid);
            }
            VariantClear(&value);
            bag->Release();
        }
        moniker->Release();
    }
    return clsids;
}

// The filters the mapper offers with at least this merit and an output pin of the type.
inline std::vector<CLSID> FiltersWithOutput(DWORD merit, const GUID& major, const GUID& subtype)
{
    std::vector<CLSID> found;
    IFilterMapper2* mapper = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper))))
        return found;
    const GUID types[2] = {major, subtype};
    IEnumMoniker* monikers = nullptr;
    if (SUCCEEDED(mapper->EnumMatchingFilters(&monikers, 0, FALSE, merit, FALSE, 0, nullptr, nullptr,
                                              nullptr, FALSE, TRUE, 1, types, nullptr, nullptr)) &&
        monikers) {
        found = MonikerClsids(monikers);
        monikers->Release();
    }
    mapper->Release();
    return found;
}

// The filters the system device enumerator lists in a category.
inline std::vector<CLSID> CategoryMembers(const CLSID& category)
{
    std::vector<CLSID> found;
    ICreateDevEnum* devices = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devices))))
        return found;
    IEnumMoniker* monikers = nullptr;
    if (devices->CreateClassEnumerator(category, &monikers, 0) == S_OK && monikers) {
        found = MonikerClsids(monikers);
        monikers->Release();
    }
    devices->Release();
    return found;
}

inline bool Contains(const std::vector<CLSID>& list, const CLSID& clsid)
{
    return std::find(list.begin(), list.end(), clsid) != list.end();
}

}  // namespace kvtest
