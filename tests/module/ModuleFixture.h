// What the module tests share: the built module loaded from its path with its four exports, the
// identities of its fifty classes written out from their rules, and the filter mapper's stored
// description of a filter.
#pragma once

#include "KvCameraSetup.h"
#include "KvFilterRegistry.h"
#include "KvTestSupport.h"

#include "pin/PageClsids.h"

#include <windows.h>
#include <strmif.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace modtest {

using PfnGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using PfnNoArguments = HRESULT(STDAPICALLTYPE*)();

// An export as its own function type; through void(*)(), the generic function pointer type.
template <class F>
F Export(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The module, loaded once for the program from bin and never unloaded.
struct Module {
    HMODULE handle = nullptr;
    std::string path;
    PfnNoArguments canUnloadNow = nullptr;
    PfnGetClassObject getClassObject = nullptr;
    PfnNoArguments registerServer = nullptr;
    PfnNoArguments unregisterServer = nullptr;
};

inline const Module& TheModule()
{
    static Module module = [] {
        Module m;
        m.handle = LoadLibraryA(kvtest::BinPath("kvcam_dshow.ax").c_str());
        if (m.handle) {
            char path[MAX_PATH] = {};
            GetModuleFileNameA(m.handle, path, MAX_PATH);
            m.path = path;
            m.canUnloadNow = Export<PfnNoArguments>(m.handle, "DllCanUnloadNow");
            m.getClassObject = Export<PfnGetClassObject>(m.handle, "DllGetClassObject");
            m.registerServer = Export<PfnNoArguments>(m.handle, "DllRegisterServer");
            m.unregisterServer = Export<PfnNoArguments>(m.handle, "DllUnregisterServer");
        }
        return m;
    }();
    return module;
}

// The fifty classes in table order, from the naming rules of the slots and the two pages.
struct ClassIdentity {
    CLSID clsid;
    std::string name;
    bool filter;
};

inline std::vector<ClassIdentity> AllClasses()
{
    std::vector<ClassIdentity> classes;
    for (int slot = 0; slot < 48; ++slot) {
        std::string name = slot < 24 ? "Korvanta USB2.0 CAMERA #" + std::to_string(slot + 1)
                                     : "Korvanta GIGE CAMERA #" + std::to_string(slot - 23);
        classes.push_back({kvtest::SlotClsidOf(slot), name, true});
    }
    classes.push_back({kvcam::kClsidVideoFilterPage, "Video Filter Page", false});
    classes.push_back({kvcam::kClsidCaptureFilterPage, "Capture Filter Page", false});
    return classes;
}

inline std::string ClsidKey(const CLSID& clsid)
{
    return "CLSID\\" + kvtest::GuidText(clsid);
}

// Where the mapper files a filter of the default DirectShow category.
inline std::string MapperKey(const CLSID& clsid)
{
    return "CLSID\\" + kvtest::GuidText(CLSID_LegacyAmFilterCategory) + "\\Instance\\" +
           kvtest::GuidText(clsid);
}

// The mapper's stored form of a filter ("FilterData"): merit, and per pin its flags and types.
// The stored form keeps no pin names.
struct StoredPin {
    DWORD flags = 0;  // REG_PINFLAG_B_...
    std::vector<std::pair<GUID, GUID>> types;
};
struct StoredFilter {
    bool valid = false;
    DWORD version = 0;
    DWORD merit = 0;
    std::vector<StoredPin> pins;
};

inline StoredFilter ParseFilterData(const std::vector<BYTE>& data)
{
    StoredFilter filter;
    auto dword = [&](size_t offset, DWORD* out) {
        if (offset + 4 > data.size())
            return false;
        memcpy(out, &data[offset], 4);
        return true;
    };
    auto guid = [&](DWORD offset, GUID* out) {
        if (offset + sizeof(GUID) > data.size())
            return false;
        memcpy(out, &data[offset], sizeof(GUID));
        return true;
    };
    DWORD pinCount = 0;
    if (!dword(0, &filter.version) || !dword(4, &filter.merit) || !dword(8, &pinCount) || pinCount > 64)
        return filter;
    size_t at = 16;
    for (DWORD p = 0; p < pinCount; ++p) {
        StoredPin pin;
        DWORD typeCount = 0, mediumCount = 0, instances = 0, category = 0;
        if (!dword(at + 4, &pin.flags) || !dword(at + 8, &instances) || !dword(at + 12, &typeCount) ||
            !dword(at + 16, &mediumCount) || !dword(at + 20, &category) || typeCount > 64)
            return filter;
        at += 24;
        for (DWORD t = 0; t < typeCount; ++t) {
            DWORD majorOffset = 0, minorOffset = 0;
            GUID major = {}, minor = {};
            if (!dword(at + 8, &majorOffset) || !dword(at + 12, &minorOffset) || !guid(majorOffset, &major) ||
                !guid(minorOffset, &minor))
                return filter;
            pin.types.emplace_back(major, minor);
            at += 16;
        }
        at += 4 * mediumCount;
        filter.pins.push_back(pin);
    }
    filter.valid = true;
    return filter;
}

inline std::vector<BYTE> RegBinary(HKEY root, const std::string& path, const char* name)
{
    std::vector<BYTE> data(4096);
    DWORD size = static_cast<DWORD>(data.size());
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    LONG error = RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS)
        return {};
    data.resize(size);
    return data;
}

}  // namespace modtest
