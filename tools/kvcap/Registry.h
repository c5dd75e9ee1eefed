// The registry as the module reads it: the company, the SDK settings and the slots' camera keys.
#pragma once

#include "tools/kvcap/Kvcap.h"

#include <windows.h>

#include <string>

namespace kvcap {

// An HKLM or HKCR key handle that closes itself.
class Key {
public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG Open(HKEY root, const std::string& path, REGSAM access = KEY_READ);
    LONG Create(HKEY root, const std::string& path);  // KEY_READ | KEY_WRITE
    void Close();
    HKEY Get() const { return m_key; }

    // Value of any type as raw bytes; false when missing or larger than maxBytes.
    bool ReadRaw(const char* name, std::string* data, DWORD* type, DWORD maxBytes) const;
    // A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) up to its first zero byte.
    bool ReadText(const char* name, std::string* text, DWORD maxBytes = 1024) const;
    LONG WriteText(const char* name, const std::string& text);  // REG_SZ with its terminator
    LONG WriteDword(const char* name, DWORD value);

private:
    HKEY m_key = nullptr;
};

bool KeyExists(HKEY root, const std::string& path);
// Removes root\path with all its subkeys; a missing key is no error.
LONG DeleteTree(HKEY root, const std::string& path);

constexpr const char* kCompanyKey = "Software\\Didideda Zedozo";
constexpr const char* kCompanyValue = "Company";
constexpr const char* kDefaultCompany = "Korvanta";
constexpr const char* kSdkFileName = "DOZIDARO_X64.dll";
// The module reads the company into 64 bytes and the SDK path into 260, both with the terminator.
constexpr size_t kMaxCompanyBytes = 63;
constexpr size_t kMaxSdkPathBytes = MAX_PATH - 1 - 17;  // room for "\DOZIDARO_X64.dll"

// The setting the module finds, read with the module's own rules.
struct SdkSetup {
    bool companyReadable = false;  // the company value exists and the SDK loader accepts it
    std::string company;           // the name the camera keys use ("Korvanta" when unreadable)
    std::string settingsKey;       // "Software\<company>\Settings_X64"
    bool sdkPathSet = false;
    std::string sdkPath;           // as written, or the current directory when not set
    std::string libraryPath;       // sdkPath + "\DOZIDARO_X64.dll", the path the module loads
    std::string language;          // as written; empty when not set
};
SdkSetup ReadSdkSetup();

// "Software\<company>\Cameras\{CLSID}" (third group in lower case, as the module writes it).
std::string CameraKeyPath(const std::string& company, const CLSID& clsid);

// The nine values of a slot's camera key, in the order the module reads them.
enum BindingField {
    FieldPortType,
    FieldInterface,
    FieldProductSeries,
    FieldSerialNumber,
    FieldFriendlyName,
    FieldInstance,
    FieldLinkName,
    FieldSensor,
    FieldDriverVersion,
    FieldCount
};
struct BindingValueInfo {
    const char* valueName;  // registry value
    const char* option;     // kvcap bind option, without "--"
    const char* meaning;
};
extern const BindingValueInfo kBindingValues[FieldCount];
// Each value is read into 32 bytes, so a text holds at most 31 bytes.
constexpr size_t kMaxBindingTextBytes = 31;

struct Binding {
    bool keyExists = false;
    bool complete = false;       // all nine values readable as the module reads them
    std::string firstMissing;    // the first value the module would fail on
    std::string text[FieldCount];
    unsigned instance = 0;       // the first byte of "Instance"
    // The name the module gives the camera (a first byte 0xFF means "<LinkName>#<Instance>").
    std::string FriendlyName() const;
};
Binding ReadBinding(const std::string& company, const CLSID& clsid);

// The slot's capability mode (KVCAM_CAPABILITY_MODE_VALUE in its camera key), as the module
// reads it: all formats only for a REG_DWORD 1.
bool ReadAllFormats(const std::string& company, const CLSID& clsid);
// Writes the mode into the slot's camera key, which must exist; a Failure otherwise.
void WriteAllFormats(const std::string& company, const CLSID& clsid, bool allFormats);
// "all formats" / "default", as kvcap shows and takes the mode (--formats all|default).
const char* FormatsModeName(bool allFormats);
// Parses a --formats value; a UsageError of the command otherwise.
bool ParseFormatsMode(const std::string& command, const std::string& text);

}  // namespace kvcap
