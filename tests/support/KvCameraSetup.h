// Registry set-up that lets the module open simulated cameras, for any test program.
//
//   kvtest::CameraSetup setup;                         // Company "Korvanta", Language "English",
//                                                      // SdkPath = the bin directory
//   setup.BindSlot(kvtest::SlotClsidOf(0), "SIM00001");  // slot 0 opens the colour camera
//   ... create "Korvanta USB2.0 CAMERA #1" and stream ...
//
// Everything written is removed again when the object goes away (ScopedRegKey). The keys are:
//   HKLM\Software\Didideda Zedozo                 "Company"
//   HKLM\Software\<company>\Settings_X64         "Language", "SdkPath"
//   HKLM\Software\<company>\Cameras\{CLSID}      the nine identification values of a camera
// The simulator opens the configured camera whose serial number equals "SN"; its built-in
// cameras are "SIM00001" (colour, USB2.0) and "SIM00002" (mono, NET-1000M).
#pragma once

#include "KvTestSupport.h"

#include <windows.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

constexpr const char kCompanyKey[] = "Software\\Didideda Zedozo";
constexpr const char kDefaultTestCompany[] = "Korvanta";

// The CLSID of a slot (0..47), as the module's slot catalogue defines it; usable without
// linking the module's code.
inline CLSID SlotClsidOf(int slot)
{
    CLSID clsid = {0xF53B54C0, 0x31C6, 0x4147, {0xB3, 0x69, 0x34, 0x15, 0x97, 0x9A, 0x8E, 0x00}};
    clsid.Data4[6] = static_cast<BYTE>(slot < 24 ? 0x8E : 0x8F);
    clsid.Data4[7] = static_cast<BYTE>(slot < 24 ? slot : slot - 24);
    return clsid;
}

// A CLSID as it names a camera key: "{F53B54C0-31C6-4147-B369-3415979A8E00}".
inline std::string ClsidKeyName(const CLSID& clsid)
{
    char text[64] = {};
    snprintf(text, sizeof text, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
             clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
             clsid.Data4[6], clsid.Data4[7]);
    return text;
}

inline std::string CameraKeyPath(const std::string& company, const CLSID& clsid)
{
    return "Software\\" + company + "\\Cameras\\" + ClsidKeyName(clsid);
}

inline std::string SettingsKeyPath(const std::string& company)
{
    return "Software\\" + company + "\\Settings_X64";
}

class CameraSetup {
public:
    // Writes "Company", "Language" and "SdkPath". An empty language or sdkPath writes no value.
    explicit CameraSetup(const std::string& company = kDefaultTestCompany,
                         const std::string& language = "English",
                         const std::string& sdkPath = BinDir())
        : m_company(company)
    {
        m_companyKey.reset(new ScopedRegKey(kCompanyKey));
        m_companyKey->SetString("Company", company);
        m_settings.reset(new ScopedRegKey(SettingsKeyPath(company)));
        if (!language.empty())
            m_settings->SetString("Language", language);
        if (!sdkPath.empty())
            m_settings->SetString("SdkPath", sdkPath);
    }
    ~CameraSetup()
    {
        // Newest first: camera keys, then the settings and company keys.
        while (!m_cameras.empty())
            m_cameras.pop_back();
        m_settings.reset();
        m_companyKey.reset();
    }
    CameraSetup(const CameraSetup&) = delete;
    CameraSetup& operator=(const CameraSetup&) = delete;

    // Binds a slot to the simulated camera with this serial number. The returned key can change
    // or delete single values afterwards.
    ScopedRegKey& BindSlot(const CLSID& slot, const std::string& serialNumber,
                           const std::string& portType = "USB2.0")
    {
        m_cameras.emplace_back(new ScopedRegKey(CameraKeyPath(m_company, slot)));
        ScopedRegKey& key = *m_cameras.back();
        key.SetString("PortType", portType);
        key.SetString("Interface", portType.compare(0, 3, "NET") == 0 ? "GIGE" : "USB2.0");
        key.SetString("ProductSeries", "KV-SIM");
        key.SetString("SN", serialNumber);
        key.SetString("FriendlyName", "Sim " + serialNumber);
        key.SetDword("Instance", 0);
        key.SetString("LinkName", "KVSIM");
        key.SetString("Sensor", "SIM");
        key.SetString("DriverVersion", "1.0.0");
        return key;
    }

    const std::string& Company() const { return m_company; }
    ScopedRegKey& CompanyKey() { return *m_companyKey; }  // "Software\Didideda Zedozo"
    ScopedRegKey& Settings() { return *m_settings; }      // "Software\<company>\Settings_X64"

private:
    std::string m_company;
    std::unique_ptr<ScopedRegKey> m_companyKey;
    std::unique_ptr<ScopedRegKey> m_settings;
    std::vector<std::unique_ptr<ScopedRegKey>> m_cameras;
};

}  // namespace kvtest
