#include "sdk/CameraSdkApi.h"

#include "sdk/MessageTable.h"
#include "sdk/RegKey.h"
#include "sdk/UserMessage.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace kvcam {

CameraSdkApi g_cameraSdk;
HMODULE g_sdkModule = nullptr;
int32_t g_loaderLanguage = LanguageEnglish;

namespace {

// The loader's own failure texts (outside the MessageTable: English and Simplified Chinese).
const TwoFormText kLoadFailedText = {
    "Failed to load file[%s] ,put the file on the directory or re-install the platform and try "
    "again!  Err %d",
    "\xCE\xC4\xBC\xFE[%s]\xBC\xD3\xD4\xD8\xCA\xA7\xB0\xDC ,\xC7\xEB\xC8\xB7\xC8\xCF\xB8\xC3\xC2\xB7"
    "\xBE\xB6\xB4\xE6\xD4\xDA\xB8\xC3\xCE\xC4\xBC\xFE\xBB\xF2\xD5\xDF\xD6\xD8\xD0\xC2\xBD\xF8\xD0\xD0"
    "\xB0\xB2\xD7\xB0! Err %d"};
const TwoFormText kEntryMissingText = {
    "Failed to load file[%s] ,the function %s is missing from it. Re-install the platform and try "
    "again!",
    "\xCE\xC4\xBC\xFE[%s]\xBC\xD3\xD4\xD8\xCA\xA7\xB0\xDC ,\xC8\xB1\xC9\xD9\xBA\xAF\xCA\xFD\xC8\xEB"
    "\xBF\xDA %s ,\xC7\xEB\xD6\xD8\xD0\xC2\xBD\xF8\xD0\xD0\xB0\xB2\xD7\xB0!"};

constexpr int kCompanyBufferSize = 64;        // the loader's limit: 63 characters + terminator
constexpr int kCompanyReaderBufferSize = 128;  // GetCompanyName's limit: 127 + terminator
constexpr int kManifestResourceId = 3;
constexpr WORD kManifestResourceType = 24;  // RT_MANIFEST

// An address inside this module, for the activation context and module lookups.
const char kModuleAnchor = 0;

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return text;
}

HMODULE ThisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       &kModuleAnchor, &module);
    return module;
}

// The host's current directory, whatever its length (the caller refuses a path that is too long
// to load, but the message names it in full).
bool CurrentDirectory(std::string* directory, DWORD* error)
{
    DWORD needed = GetCurrentDirectoryA(0, nullptr);
    for (int attempt = 0; attempt < 3 && needed != 0; ++attempt) {
        std::string buffer(needed, '\0');
        const DWORD written = GetCurrentDirectoryA(needed, &buffer[0]);
        if (written == 0)
            break;
        if (written < needed) {
            buffer.resize(written);
            *directory = buffer;
            return true;
        }
        needed = written;  // it changed in between: try again with the new size
    }
    *error = GetLastError();
    if (*error == ERROR_SUCCESS)
        *error = ERROR_PATH_NOT_FOUND;
    return false;
}

// Makes the given activation context the active one for the lifetime of the object.
class ActivationScope {
public:
    explicit ActivationScope(HANDLE context)
    {
        if (ActivateActCtx(context, &m_cookie))
            m_active = true;
        else
            m_error = GetLastError();
    }
    ~ActivationScope()
    {
        if (m_active)
            DeactivateActCtx(0, m_cookie);
    }
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;
    bool Active() const { return m_active; }
    DWORD Error() const { return m_error; }

private:
    ULONG_PTR m_cookie = 0;
    bool m_active = false;
    DWORD m_error = ERROR_SUCCESS;
};

// The module's activation context, set up by the first load and kept for the module's life.
// A null context stands for the process default.
class ModuleActivationContext {
public:
    ModuleActivationContext() = default;
    ~ModuleActivationContext()
    {
        if (m_owned)
            ReleaseActCtx(m_context);
    }
    ModuleActivationContext(const ModuleActivationContext&) = delete;
    ModuleActivationContext& operator=(const ModuleActivationContext&) = delete;

    // LoadLibraryA inside the context; on failure *error holds the code of the failed step.
    HMODULE Load(const char* path, DWORD* error)
    {
        *error = m_ready ? ERROR_SUCCESS : SetUp();
        if (*error != ERROR_SUCCESS)
            return nullptr;
        HMODULE library = nullptr;
        {
            ActivationScope scope(m_context);
            if (!scope.Active()) {
                *error = scope.Error();
                return nullptr;
            }
            library = LoadLibraryA(path);
            if (!library)
                *error = GetLastError();
        }
        if (!library && *error == ERROR_SUCCESS)
            *error = ERROR_MOD_NOT_FOUND;
        return library;
    }

private:
    DWORD SetUp()
    {
        // The context the system made for this module from its manifest, if it has one.
        ACTIVATION_CONTEXT_BASIC_INFORMATION info = {};
        if (!QueryActCtxW(QUERY_ACTCTX_FLAG_ACTCTX_IS_ADDRESS | QUERY_ACTCTX_FLAG_NO_ADDREF,
                          const_cast<char*>(&kModuleAnchor), nullptr,
                          ActivationContextBasicInformation, &info, sizeof info, nullptr))
            return GetLastError();
        HANDLE context = info.hActCtx;
        bool owned = false;
        if (!context) {
            // Otherwise one from manifest resource 3, else the process default.
            HMODULE module = ThisModule();
            if (module && FindResourceA(module, MAKEINTRESOURCEA(kManifestResourceId),
                                        MAKEINTRESOURCEA(kManifestResourceType))) {
                ACTCTXW request = {};
                request.cbSize = sizeof request;
                request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
                request.hModule = module;
                request.lpResourceName = MAKEINTRESOURCEW(kManifestResourceId);
                context = CreateActCtxW(&request);
                if (context == INVALID_HANDLE_VALUE)
                    return GetLastError();
                owned = true;
            }
        }
        if (context) {
            // A context that redirects the common controls gets them loaded once, inside it.
            ActivationScope scope(context);
            if (scope.Active()) {
                ACTCTX_SECTION_KEYED_DATA data = {};
                data.cbSize = sizeof data;
                if (FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                             L"Comctl32.dll", &data))
                    LoadLibraryW(L"Comctl32.dll");  // kept for the life of the process
            }
        }
        m_context = context;
        m_owned = owned;
        m_ready = true;
        return ERROR_SUCCESS;
    }

    HANDLE m_context = nullptr;
    bool m_owned = false;
    bool m_ready = false;
};

ModuleActivationContext g_activationContext;

template <typename Pfn>
Pfn EntryPoint(HMODULE library, const char* name)
{
    // Through void(*)(): a cast between function pointer types, without a signature warning.
    return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

struct BoundOperations {
#define KVSDK_BOUND_MEMBER(name, params) PFN_##name name = nullptr;
    KVSDK_OPERATIONS(KVSDK_BOUND_MEMBER)
#undef KVSDK_BOUND_MEMBER
};

// Looks up every operation; returns the name of the first one missing, or null.
const char* BindOperations(HMODULE library, BoundOperations* bound)
{
#define KVSDK_BIND_ONE(name, params)                                                               \
    bound->name = EntryPoint<PFN_##name>(library, #name);                                          \
    if (!bound->name)                                                                              \
        return #name;
    KVSDK_OPERATIONS(KVSDK_BIND_ONE)
#undef KVSDK_BIND_ONE
    return nullptr;
}

void PublishOperations(const BoundOperations& bound)
{
#define KVSDK_PUBLISH_ONE(name, params) g_cameraSdk.name.store(bound.name, std::memory_order_release);
    KVSDK_OPERATIONS(KVSDK_PUBLISH_ONE)
#undef KVSDK_PUBLISH_ONE
}

const char* LoaderCaption(int32_t language)
{
    return MessageText(MsgErrorCaption, language == LanguageSimplifiedChinese
                                            ? LanguageSimplifiedChinese
                                            : LanguageEnglish);
}

int32_t ReportLoadFailure(const std::string& path, DWORD error)
{
    const std::string text = Format(kLoadFailedText.For(g_loaderLanguage), path.c_str(),
                                    static_cast<int>(error));
    ShowUserMessage(text.c_str(), LoaderCaption(g_loaderLanguage));
    return SdkLoadFailed;
}

// What became of "SdkPath".
enum class SdkPathRead {
    Read,        // the directory
    Missing,     // no settings key or no value: the host's current directory is used
    Unreadable,  // the value exists but does not fit: the load fails with the error given
};

// The text of a value as far as it goes, whatever its length: for the message that names it.
std::string WholeValueText(HKEY key, const char* name)
{
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&text[0]), &size) !=
        ERROR_SUCCESS)
        return std::string();
    text.resize(strlen(text.c_str()));
    return text;
}

// The settings key's values: "Language" sets g_loaderLanguage, "SdkPath" the directory.
SdkPathRead ReadSettings(const char* company, std::string* directory, DWORD* error)
{
    char keyPath[kCompanyBufferSize + sizeof kSettingsKeyFormat] = {};
    snprintf(keyPath, sizeof keyPath, kSettingsKeyFormat, company);
    RegKey settings;
    if (!settings.CreateForRead(keyPath))
        return SdkPathRead::Missing;

    char buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(settings.Get(), kLanguageValue, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS) {
        buffer[sizeof buffer - 1] = 0;
        if (memcmp(buffer, "Chinese", sizeof "Chinese") == 0)
            g_loaderLanguage = LanguageSimplifiedChinese;
        else if (memcmp(buffer, "TradChinese", sizeof "TradChinese") == 0)
            g_loaderLanguage = LanguageTraditionalChinese;
    }

    // Cleared again: a shorter value without terminator must not pick up the language's bytes.
    memset(buffer, 0, sizeof buffer);
    size = sizeof buffer;
    const LONG read = RegQueryValueExA(settings.Get(), kSdkPathValue, nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(buffer), &size);
    if (read == ERROR_FILE_NOT_FOUND)
        return SdkPathRead::Missing;
    // A value that does not fit the buffer with its terminator is refused whole, like a path
    // too long to load: never cut short, and never replaced by the current directory (a
    // library planted there would be loaded in its place).
    const bool tooLong =
        read == ERROR_MORE_DATA || (read == ERROR_SUCCESS && size >= sizeof buffer &&
                                    buffer[sizeof buffer - 1] != 0);
    if (tooLong || read != ERROR_SUCCESS) {
        *directory = WholeValueText(settings.Get(), kSdkPathValue);
        *error = tooLong ? static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE) : static_cast<DWORD>(read);
        return SdkPathRead::Unreadable;
    }
    buffer[sizeof buffer - 1] = 0;
    *directory = buffer;
    return SdkPathRead::Read;
}

}  // namespace

int32_t LoadCameraSdk()
{
    g_loaderLanguage = LanguageEnglish;

    // One spare byte keeps the text terminated; a value that fills all 64 bytes without a
    // terminator is refused like one that does not fit.
    char company[kCompanyBufferSize + 1] = {};
    {
        RegKey key;
        if (!key.OpenForRead(kCompanyKey))
            return SdkLoadNoCompany;
        DWORD size = kCompanyBufferSize;
        if (RegQueryValueExA(key.Get(), kCompanyValue, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(company), &size) != ERROR_SUCCESS)
            return SdkLoadNoCompany;
        if (size >= static_cast<DWORD>(kCompanyBufferSize) && !memchr(company, 0, kCompanyBufferSize))
            return SdkLoadNoCompany;
    }

    std::string directory;
    DWORD readError = ERROR_SUCCESS;
    const SdkPathRead sdkPath = ReadSettings(company, &directory, &readError);
    if (sdkPath == SdkPathRead::Unreadable)
        return ReportLoadFailure(directory + kSdkFileName, readError);
    if (sdkPath == SdkPathRead::Missing) {
        DWORD error = ERROR_SUCCESS;
        if (!CurrentDirectory(&directory, &error))
            return ReportLoadFailure(directory + kSdkFileName, error);
    }

    // No separator is added or removed. A path that does not fit in MAX_PATH is refused whole,
    // never cut short to something else.
    const std::string path = directory + kSdkFileName;
    if (path.size() >= MAX_PATH)
        return ReportLoadFailure(path, ERROR_FILENAME_EXCED_RANGE);

    DWORD error = ERROR_SUCCESS;
    HMODULE library = g_activationContext.Load(path.c_str(), &error);
    if (!library)
        return ReportLoadFailure(path, error);

    BoundOperations bound;
    if (const char* missing = BindOperations(library, &bound)) {
        // Not the SDK this module needs: nothing of it is bound, so it can go again. Entry points
        // of an earlier load stay as they were.
        FreeLibrary(library);
        const std::string text =
            Format(kEntryMissingText.For(g_loaderLanguage), path.c_str(), missing);
        ShowUserMessage(text.c_str(), LoaderCaption(g_loaderLanguage));
        return SdkLoadFailed;
    }
    PublishOperations(bound);
    g_sdkModule = library;
    return SdkLoadOk;
}

std::string GetCompanyName()
{
    RegKey key;
    if (!key.OpenForRead(kCompanyKey))
        return kDefaultCompany;
    char buffer[kCompanyReaderBufferSize] = {};
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key.Get(), kCompanyValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS)
        return kDefaultCompany;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return kDefaultCompany;
    if (size == 0)
        return std::string();
    if (size > sizeof buffer || buffer[size - 1] != 0)
        return kDefaultCompany;
    return std::string(buffer);
}

}  // namespace kvcam
