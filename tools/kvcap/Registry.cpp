// Registry access with the module's reading rules, so kvcap reports what the module will find.
#include "tools/kvcap/Registry.h"

#include "filter/kvcam_dshow.h"

#include <stdio.h>
#include <string.h>

namespace kvcap {

// Any key held before is closed first, so after a failure the object holds no key rather than the
// old one.
LONG Key::Open(HKEY root, const std::string& path, REGSAM access)
{
    Close();
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(root, path.c_str(), 0, access, &key);
    if (rc == ERROR_SUCCESS)
        m_key = key;
    return rc;
}

// Opens the key if it exists, with its values intact, and otherwise creates it together with
// missing parent keys. The key survives a restart.
LONG Key::Create(HKEY root, const std::string& path)
{
    Close();
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS)
        m_key = key;
    return rc;
}

void Key::Close()
{
    if (m_key)
        RegCloseKey(m_key);
    // Clearing the handle makes a second Close harmless, which matters because the destructor
    // calls it again.
    m_key = nullptr;
}

bool Key::ReadRaw(const char* name, std::string* data, DWORD* type, DWORD maxBytes) const
{
    if (!m_key)
        return false;
    std::string buffer(maxBytes, '\0');
    DWORD size = maxBytes, t = 0;
    // A value larger than maxBytes fails with ERROR_MORE_DATA, so the caller gets false and never
    // a truncated value. On failure neither data nor type is touched.
    LONG rc = RegQueryValueExA(m_key, name, nullptr, &t,
                               reinterpret_cast<BYTE*>(maxBytes ? &buffer[0] : nullptr), &size);
    if (rc != ERROR_SUCCESS)
        return false;
    // Cuts the buffer to the bytes stored. A terminator that was stored is still among them, so
    // callers that want text cut at the first zero byte.
    buffer.resize(size);
    *data = buffer;
    if (type)
        *type = t;
    return true;
}

bool Key::ReadText(const char* name, std::string* text, DWORD maxBytes) const
{
    std::string data;
    DWORD type = 0;
    if (!ReadRaw(name, &data, &type, maxBytes) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    *text = data.substr(0, data.find('\0'));
    return true;
}

LONG Key::WriteText(const char* name, const std::string& text)
{
    // The registry expects the size of a text to include its terminator, hence the added 1: "abc"
    // is written as 4 bytes.
    return RegSetValueExA(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LONG Key::WriteDword(const char* name, DWORD value)
{
    return RegSetValueExA(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

bool KeyExists(HKEY root, const std::string& path)
{
    Key k;
    // A key that exists but may not be read also gives false.
    return k.Open(root, path) == ERROR_SUCCESS;
}

LONG DeleteTree(HKEY root, const std::string& path)
{
    // The subkeys have to go first, because RegDeleteKey refuses a key that still has some. If the
    // key is missing, both calls report that it was not found and the result is success. An error
    // of the first call is kept over one of the second.
    LONG rc = RegDeleteTreeA(root, path.c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
        rc = ERROR_SUCCESS;
    // RegDeleteTree leaves the key itself when given a subkey path on some systems.
    LONG last = RegDeleteKeyA(root, path.c_str());
    if (last != ERROR_SUCCESS && last != ERROR_FILE_NOT_FOUND && rc == ERROR_SUCCESS)
        rc = last;
    return rc;
}

SdkSetup ReadSdkSetup()
{
    // The company comes first because the path of the settings key is built from it.
    SdkSetup s;
    s.company = kDefaultCompany;
    Key company;
    if (company.Open(HKEY_LOCAL_MACHINE, kCompanyKey) == ERROR_SUCCESS) {
        std::string data;
        DWORD type = 0;
        // The limit of 128 lets a value that is too long still be read and judged: 63 characters
        // and a terminator make 64 bytes and count as readable, one character more does not.
        if (company.ReadRaw(kCompanyValue, &data, &type, 128)) {
            // The loader takes any type that fits 64 bytes; the camera keys need a terminated text.
            s.companyReadable = data.size() <= kMaxCompanyBytes + 1;
            // Another type, or a text stored without its terminator, leaves the default company in
            // place, although companyReadable may be true.
            if ((type == REG_SZ || type == REG_EXPAND_SZ) && (data.empty() || data.back() == '\0'))
                s.company = data.substr(0, data.find('\0'));
        }
    }
    s.settingsKey = "Software\\" + s.company + "\\Settings_X64";
    Key settings;
    if (settings.Open(HKEY_LOCAL_MACHINE, s.settingsKey) == ERROR_SUCCESS) {
        std::string data;
        // The type is not checked. An empty value still counts as set, while one longer than
        // MAX_PATH bytes fails to read and counts as not set.
        if (settings.ReadRaw("SdkPath", &data, nullptr, MAX_PATH)) {
            s.sdkPathSet = true;
            s.sdkPath = data.substr(0, data.find('\0'));
        }
        if (settings.ReadRaw("Language", &data, nullptr, MAX_PATH))
            s.language = data.substr(0, data.find('\0'));
    }
    if (!s.sdkPathSet) {
        char dir[MAX_PATH] = {};
        // A result of MAX_PATH or more is the size needed, not a length, and 0 means failure; both
        // leave the path empty.
        DWORD n = GetCurrentDirectoryA(MAX_PATH, dir);
        s.sdkPath = std::string(dir, n < MAX_PATH ? n : 0);
    }
    s.libraryPath = s.sdkPath + "\\" + kSdkFileName;
    return s;
}

std::string CameraKeyPath(const std::string& company, const CLSID& c)
{
    char text[64];
    // The result has 38 characters: 32 hex digits, 4 hyphens and 2 braces. Registry lookups ignore
    // case, so the mixed case matters only where the path is shown or compared as text.
    snprintf(text, sizeof text, "{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(c.Data1), c.Data2, c.Data3, c.Data4[0], c.Data4[1],
             c.Data4[2], c.Data4[3], c.Data4[4], c.Data4[5], c.Data4[6], c.Data4[7]);
    return "Software\\" + company + "\\Cameras\\" + text;
}

// The rows must stay in the order of BindingField, since ReadBinding uses the field number as the
// index into this table.
const BindingValueInfo kBindingValues[FieldCount] = {
    {"PortType", "port-type", "port type; a text beginning with NET marks a network camera"},
    {"Interface", "interface", "interface name"},
    {"ProductSeries", "product-series", "product series"},
    {"SN", "sn", "serial number: the camera the SDK opens"},
    {"FriendlyName", "friendly-name", "name shown to applications"},
    {"Instance", "instance", "instance number, 0 to 255"},
    {"LinkName", "link-name", "link name"},
    {"Sensor", "sensor", "sensor name"},
    {"DriverVersion", "driver-version", "driver version"},
};

std::string Binding::FriendlyName() const
{
    const std::string& name = text[FieldFriendlyName];
    // The cast is needed because char may be signed, and the byte would then compare as -1. With
    // link name "Link" and instance 3 the result is "Link#3"; a link name of 31 bytes fills the
    // limit and leaves no room for the number.
    if (!name.empty() && static_cast<unsigned char>(name[0]) == 0xFF) {
        std::string built = text[FieldLinkName] + "#" + std::to_string(instance);
        return built.substr(0, kMaxBindingTextBytes);
    }
    return name;
}

Binding ReadBinding(const std::string& company, const CLSID& clsid)
{
    Binding b;
    Key key;
    // Without the key, keyExists and complete both stay false and the texts stay empty.
    if (key.Open(HKEY_LOCAL_MACHINE, CameraKeyPath(company, clsid)) != ERROR_SUCCESS)
        return b;
    b.keyExists = true;
    b.complete = true;
    for (int f = 0; f < FieldCount; ++f) {
        std::string data;
        // A value of more than 32 bytes fails here just like a missing one. The loop goes on after
        // a failure, so the other fields are still filled in.
        if (!key.ReadRaw(kBindingValues[f].valueName, &data, nullptr,
                         static_cast<DWORD>(kMaxBindingTextBytes + 1))) {
            // Tested before complete is cleared, so only the first failing value is recorded.
            if (b.complete)
                b.firstMissing = kBindingValues[f].valueName;
            b.complete = false;
            continue;
        }
        // The instance is a raw byte, not text: a stored byte 5 gives 5, whereas the character "5"
        // would give 53. A text that fills all 32 bytes without a terminator is cut to 31.
        if (f == FieldInstance)
            b.instance = data.empty() ? 0u : static_cast<unsigned char>(data[0]);
        else
            b.text[f] = data.substr(0, data.find('\0')).substr(0, kMaxBindingTextBytes);
    }
    return b;
}

bool ReadAllFormats(const std::string& company, const CLSID& clsid)
{
    Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, CameraKeyPath(company, clsid)) != ERROR_SUCCESS)
        return false;
    std::string data;
    DWORD type = REG_NONE;
    // A missing value, another type or a wrong size all mean the default mode, as does any number
    // other than the one for all formats.
    if (!key.ReadRaw(KVCAM_CAPABILITY_MODE_VALUE, &data, &type, sizeof(DWORD)) ||
        type != REG_DWORD || data.size() != sizeof(DWORD))
        return false;
    DWORD value = 0;
    memcpy(&value, data.data(), sizeof value);
    return value == CapabilitiesAllFormats;
}

void WriteAllFormats(const std::string& company, const CLSID& clsid, bool allFormats)
{
    const std::string path = CameraKeyPath(company, clsid);
    Key key;
    // Opens the key rather than creating it, because ReadBinding takes the mere presence of the
    // key as a sign of a binding.
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE);
    if (rc == ERROR_SUCCESS)
        rc = key.WriteDword(KVCAM_CAPABILITY_MODE_VALUE,
                            allFormats ? CapabilitiesAllFormats : CapabilitiesDefault);
    if (rc != ERROR_SUCCESS)
        throw Failure(std::string("cannot write ") + KVCAM_CAPABILITY_MODE_VALUE + " in HKLM\\" +
                      path + ": " + HrText(HRESULT_FROM_WIN32(rc)));
}

const char* FormatsModeName(bool allFormats)
{
    return allFormats ? "all formats" : "default";
}

bool ParseFormatsMode(const std::string& command, const std::string& text)
{
    // Upper and lower case are treated alike, so "ALL" is accepted. The longer text "all formats"
    // from FormatsModeName is not.
    const std::string mode = Lower(text);
    if (mode == "all")
        return true;
    if (mode == "default")
        return false;
    throw UsageError(command, "--formats must be all or default");
}

}  // namespace kvcap
