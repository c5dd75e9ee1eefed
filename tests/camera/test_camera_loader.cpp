// The SDK loader against the test prefix's registry and the real library files: where it looks,
// which language it reads, how it reports a failed load, and the two company readers. This
// program never opens a camera, so LanguageIndex stays at its initial English throughout.
#include "KvCameraSetup.h"
#include "KvSimTest.h"
#include "KvTestSupport.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvtest;
using kvcam::g_cameraSdk;
using kvcam::g_loaderLanguage;
using kvcam::g_sdkModule;
using kvcam::LoadCameraSdk;

namespace {

const char kMissingDir[] = "C:\\kvtest-no-such-dir";

std::string PartialSdkDir()
{
    return BinDir() + "\\partial-sdk";
}

// The code the platform gives for loading this path, as the message must report it.
int PlatformLoadError(const std::string& path)
{
    SetLastError(ERROR_SUCCESS);
    HMODULE module = LoadLibraryA(path.c_str());
    const DWORD error = GetLastError();
    if (module)
        FreeLibrary(module);
    return static_cast<int>(error);
}

std::string EnglishLoadFailure(const std::string& path, int error)
{
    return "Failed to load file[" + path +
           "] ,put the file on the directory or re-install the platform and try again!  Err " +
           std::to_string(error);
}

std::string ChineseLoadFailure(const std::string& path, int error)
{
    // "文件[%s]加载失败 ,请确认该路径存在该文件或者重新进行安装! Err %d" in GBK.
    return "\xCE\xC4\xBC\xFE[" + path +
           "]\xBC\xD3\xD4\xD8\xCA\xA7\xB0\xDC ,\xC7\xEB\xC8\xB7\xC8\xCF\xB8\xC3\xC2\xB7\xBE\xB6\xB4"
           "\xE6\xD4\xDA\xB8\xC3\xCE\xC4\xBC\xFE\xBB\xF2\xD5\xDF\xD6\xD8\xD0\xC2\xBD\xF8\xD0\xD0\xB0"
           "\xB2\xD7\xB0! Err " +
           std::to_string(error);
}

const char kChineseErrorCaption[] = "\xB4\xED\xCE\xF3";  // "错误"

// A directory of its own under the temporary folder, removed with what it holds.
class TempDir {
public:
    explicit TempDir(const char* leaf)
    {
        char base[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, base);
        m_path = std::string(base) + leaf + "-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_path.c_str(), nullptr);
    }
    ~TempDir()
    {
        for (const std::string& file : m_files)
            DeleteFileA(file.c_str());
        RemoveDirectoryA(m_path.c_str());
    }
    std::string CopyIn(const std::string& source, const char* name)
    {
        std::string target = m_path + "\\" + name;
        CopyFileA(source.c_str(), target.c_str(), FALSE);
        m_files.push_back(target);
        return target;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Restores the current directory after a test that changes it.
class CurrentDirectoryScope {
public:
    CurrentDirectoryScope()
    {
        char dir[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_saved = dir;
    }
    ~CurrentDirectoryScope() { SetCurrentDirectoryA(m_saved.c_str()); }

private:
    std::string m_saved;
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing left over from another program in this prefix.
        DeleteRegTree(kCompanyKey);
        ASSERT_EQ(GetFileAttributesA(SimPath().c_str()) != INVALID_FILE_ATTRIBUTES, true)
            << "the simulated SDK is not built: " << SimPath();
    }
    void TearDown() override
    {
        // The loader may have created the settings key of the default company.
        DeleteRegTree("Software\\Korvanta");
    }
};

template <typename Function>
void (*AsPlainFunction(Function function))()
{
    return reinterpret_cast<void (*)()>(function);
}

void ExpectBoundTo(HMODULE module)
{
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(g_sdkModule, module);
#define KV_EXPECT_BOUND(name, params)                                                              \
    EXPECT_EQ(AsPlainFunction(g_cameraSdk.name.load()),                                          \
              AsPlainFunction(GetProcAddress(module, #name)))                                     \
        << #name;
    KVSDK_OPERATIONS(KV_EXPECT_BOUND)
#undef KV_EXPECT_BOUND
}

}  // namespace

TEST_F(LoaderTest, LanguageValueRules)
{
    struct Case {
        const char* value;  // null: no "Language" value
        DWORD type;
        DWORD size;         // 0: the text with its terminator
        int32_t language;
    };
    const Case cases[] = {
        {"Chinese", REG_SZ, 0, 1},
        {"TradChinese", REG_SZ, 0, 2},
        {"chinese", REG_SZ, 0, 0},
        {"Chinese ", REG_SZ, 0, 0},
        {"English", REG_SZ, 0, 0},
        {"ChineseX", REG_SZ, 0, 0},
        {"", REG_SZ, 0, 0},
        {nullptr, REG_SZ, 0, 0},
        {"Chinese", REG_BINARY, 7, 1},      // the type plays no part, the zeroed buffer ends it
        {"TradChinese", REG_BINARY, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(no value)");
        CameraSetup setup(kDefaultTestCompany, "");
        if (c.value) {
            const DWORD size = c.size ? c.size : static_cast<DWORD>(strlen(c.value) + 1);
            ASSERT_TRUE(setup.Settings().SetRaw("Language", c.type, c.value, size));
        }
        g_loaderLanguage = 7;  // every call starts from 0
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), 0);
        EXPECT_EQ(g_loaderLanguage, c.language);
        EXPECT_EQ(boxes.Count(), 0u);
    }
}

TEST_F(LoaderTest, TablesStayEnglishUntilACameraOpens)
{
    CameraSetup setup(kDefaultTestCompany, "Chinese");
    ASSERT_EQ(LoadCameraSdk(), 0);
    EXPECT_EQ(g_loaderLanguage, 1);
    // Only a successful camera open publishes the loader's language.
    EXPECT_EQ(kvcam::GetLanguageIndex(), 0);
    EXPECT_STREQ(kvcam::MessageText(kvcam::MsgNoDeviceFound), "No device was found!");
    EXPECT_STREQ(kvcam::MessageText(kvcam::MsgErrorCaption), "Error");
}

TEST_F(LoaderTest, FailureMessageInTheLoaderLanguage)
{
    ASSERT_EQ(GetACP(), 936u);  // the GBK text arrives as it was sent
    const std::string path = std::string(kMissingDir) + "\\DOZIDARO_X64.dll";
    const int error = PlatformLoadError(path);
    ASSERT_NE(error, 0);
    struct Case {
        const char* language;
        std::string text;
        std::string caption;
    };
    const Case cases[] = {
        {"English", EnglishLoadFailure(path, error), "Error"},
        {"TradChinese", EnglishLoadFailure(path, error), "Error"},  // two-form text: English
        {"Chinese", ChineseLoadFailure(path, error), kChineseErrorCaption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        CameraSetup setup(kDefaultTestCompany, c.language, kMissingDir);
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.text);
        EXPECT_EQ(shown[0].caption, c.caption);
    }
}

TEST_F(LoaderTest, SdkPathBindsEveryOperationAndReloadsTheSameModule)
{
    CameraSetup setup;
    MessageBoxCatcher boxes;
    ASSERT_EQ(LoadCameraSdk(), 0);
    HMODULE first = GetModuleHandleA(SimPath().c_str());
    ExpectBoundTo(first);
    // A second load of the same path: the same module, the same entry points.
    ASSERT_EQ(LoadCameraSdk(), 0);
    EXPECT_EQ(GetModuleHandleA(SimPath().c_str()), first);
    ExpectBoundTo(first);
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(LoaderTest, WithoutSdkPathTheCurrentDirectoryIsUsed)
{
    CurrentDirectoryScope restore;
    TempDir empty("kvcam-nosdk");
    CameraSetup setup(kDefaultTestCompany, "English", "");

    ASSERT_TRUE(SetCurrentDirectoryA(BinDir().c_str()));
    {
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), 0);
        EXPECT_EQ(boxes.Count(), 0u);
        ExpectBoundTo(GetModuleHandleA(SimPath().c_str()));
    }

    ASSERT_TRUE(SetCurrentDirectoryA(empty.Path().c_str()));
    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, current);
    const std::string path = std::string(current) + "\\DOZIDARO_X64.dll";
    const int error = PlatformLoadError(path);
    {
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, EnglishLoadFailure(path, error));
    }
}

TEST_F(LoaderTest, MissingSettingsKeyFallsBackToTheCurrentDirectory)
{
    CurrentDirectoryScope restore;
    ASSERT_TRUE(SetCurrentDirectoryA(BinDir().c_str()));
    ScopedRegKey company(kCompanyKey);
    ASSERT_TRUE(company.SetString("Company", "KvNoSettingsCo"));
    DeleteRegTree("Software\\KvNoSettingsCo");
    MessageBoxCatcher boxes;
    EXPECT_EQ(LoadCameraSdk(), 0);
    EXPECT_EQ(g_loaderLanguage, 0);
    EXPECT_EQ(boxes.Count(), 0u);
    DeleteRegTree("Software\\KvNoSettingsCo");
}

TEST_F(LoaderTest, SdkPathIsJoinedUnchanged)
{
    // A trailing backslash gives two before the file name; the system still finds the file.
    {
        CameraSetup setup(kDefaultTestCompany, "English", BinDir() + "\\");
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), 0);
        EXPECT_EQ(boxes.Count(), 0u);
    }
    // The message shows the path as it was passed.
    {
        const std::string dir = std::string(kMissingDir) + "\\";
        const std::string path = std::string(kMissingDir) + "\\\\DOZIDARO_X64.dll";
        CameraSetup setup(kDefaultTestCompany, "English", dir);
        const int error = PlatformLoadError(path);
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, EnglishLoadFailure(path, error));
    }
}

TEST_F(LoaderTest, PathTooLongForMaxPathIsRefusedWhole)
{
    // "\DOZIDARO_X64.dll" is 17 characters: a directory of 243 gives a path of 260, one more
    // than MAX_PATH holds with its terminator. It is never cut short and loaded.
    struct Case {
        size_t directoryLength;
        bool refusedForLength;
    };
    const Case cases[] = {{242, false}, {243, true}, {259, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directoryLength);
        const std::string dir = "C:\\" + std::string(c.directoryLength - 3, 'd');
        const std::string path = dir + "\\DOZIDARO_X64.dll";
        CameraSetup setup(kDefaultTestCompany, "English", dir);
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        if (c.refusedForLength)
            EXPECT_EQ(shown[0].text, EnglishLoadFailure(path, ERROR_FILENAME_EXCED_RANGE));
        else
            EXPECT_EQ(shown[0].text, EnglishLoadFailure(path, PlatformLoadError(path)));
    }
    // A value that exists but does not fit the 260-byte buffer with its terminator (longer,
    // or 260 bytes without one) is refused whole with the message, never replaced by the
    // current directory, where the library is found here.
    CurrentDirectoryScope restore;
    ASSERT_TRUE(SetCurrentDirectoryA(BinDir().c_str()));
    struct Unreadable {
        const char* name;
        DWORD type;
        std::string data;  // bytes as stored
        std::string shown;  // the directory the message names
    };
    const std::string longDir = "C:\\" + std::string(300, 'd');
    const std::string fullDir = "C:\\" + std::string(257, 'e');  // 260 bytes, no terminator
    const Unreadable unreadable[] = {
        {"300 characters", REG_SZ, longDir + std::string(1, '\0'), longDir},
        {"260 bytes of text without a terminator", REG_SZ, fullDir, fullDir},
        {"260 bytes of binary without a terminator", REG_BINARY, fullDir, fullDir},
    };
    for (const Unreadable& u : unreadable) {
        SCOPED_TRACE(u.name);
        CameraSetup setup(kDefaultTestCompany, "English", "");
        ASSERT_TRUE(setup.Settings().SetRaw("SdkPath", u.type, u.data.data(),
                                            static_cast<DWORD>(u.data.size())));
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text,
                  EnglishLoadFailure(u.shown + "\\DOZIDARO_X64.dll", ERROR_FILENAME_EXCED_RANGE));
    }
    // 259 characters and a terminator fit: read as they are (and too long to load).
    {
        const std::string dir = "C:\\" + std::string(256, 'f');
        CameraSetup setup(kDefaultTestCompany, "English", dir);
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text,
                  EnglishLoadFailure(dir + "\\DOZIDARO_X64.dll", ERROR_FILENAME_EXCED_RANGE));
    }
}

TEST_F(LoaderTest, LibraryWithoutAnOperationIsRefusedByName)
{
    ASSERT_EQ(GetACP(), 936u);
    CameraSetup good;
    ASSERT_EQ(LoadCameraSdk(), 0);
    HMODULE sim = GetModuleHandleA(SimPath().c_str());

    const std::string partialPath = PartialSdkDir() + "\\DOZIDARO_X64.dll";
    ASSERT_NE(GetFileAttributesA(partialPath.c_str()), INVALID_FILE_ATTRIBUTES);
    struct Case {
        const char* language;
        std::string text;
        std::string caption;
    };
    const Case cases[] = {
        {"English",
         "Failed to load file[" + partialPath +
             "] ,the function CameraSetStrobeDelayTime is missing from it. Re-install the "
             "platform and try again!",
         "Error"},
        {"Chinese",
         "\xCE\xC4\xBC\xFE[" + partialPath +
             "]\xBC\xD3\xD4\xD8\xCA\xA7\xB0\xDC ,\xC8\xB1\xC9\xD9\xBA\xAF\xCA\xFD\xC8\xEB\xBF\xDA "
             "CameraSetStrobeDelayTime ,\xC7\xEB\xD6\xD8\xD0\xC2\xBD\xF8\xD0\xD0\xB0\xB2\xD7\xB0!",
         kChineseErrorCaption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        CameraSetup partial(kDefaultTestCompany, c.language, PartialSdkDir());
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -1);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.text);
        EXPECT_EQ(shown[0].caption, c.caption);
        // Nothing of the incomplete library is kept or bound; the earlier binding stands.
        EXPECT_EQ(GetModuleHandleA(partialPath.c_str()), nullptr);
        ExpectBoundTo(sim);
    }
}

TEST_F(LoaderTest, CompanyReadersDiffer)
{
    struct Case {
        const char* name;
        DWORD type;
        std::string data;      // exact bytes stored
        int32_t loadResult;    // LoadCameraSdk, with "SdkPath" under the company it reads
        std::string settingsCompany;  // where that "SdkPath" is written
        std::string companyName;      // GetCompanyName
    };
    const std::string c63(63, 'c'), c64(64, 'c'), c127(127, 'c'), c128(128, 'c');
    const Case cases[] = {
        {"63 characters", REG_SZ, c63 + '\0', 0, c63, c63},
        {"64 characters", REG_SZ, c64 + '\0', -5, c64, c64},
        {"127 characters", REG_SZ, c127 + '\0', -5, c127, c127},
        {"128 characters", REG_SZ, c128 + '\0', -5, c128, "Korvanta"},
        {"binary with terminator", REG_BINARY, std::string("BinCo\0", 6), 0, "BinCo", "Korvanta"},
        {"binary without terminator", REG_BINARY, "BinCo", 0, "BinCo", "Korvanta"},
        {"binary filling 64 bytes, no terminator", REG_BINARY, c64, -5, c63, "Korvanta"},
        {"expandable text, not expanded", REG_EXPAND_SZ, std::string("%KvCo%\0", 7), 0, "%KvCo%",
         "%KvCo%"},
        {"dword", REG_DWORD, std::string("KvD\0", 4), 0, "KvD", "Korvanta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSetup setup(c.settingsCompany);
        ASSERT_TRUE(setup.CompanyKey().SetRaw("Company", c.type, c.data.data(),
                                              static_cast<DWORD>(c.data.size())));
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), c.loadResult);
        EXPECT_EQ(boxes.Count(), 0u);
        EXPECT_EQ(kvcam::GetCompanyName(), c.companyName);
    }
}

TEST_F(LoaderTest, EmptyCompanyTextIsTheEmptyName)
{
    ScopedRegKey company(kCompanyKey);
    ASSERT_TRUE(company.SetRaw("Company", REG_SZ, "", 0));
    EXPECT_EQ(kvcam::GetCompanyName(), "");
    ASSERT_TRUE(company.SetString("Company", ""));
    EXPECT_EQ(kvcam::GetCompanyName(), "");
}

TEST_F(LoaderTest, WithoutTheCompanyKeyNothingIsLoadedOrShown)
{
    // A library the loader would find if it went on.
    TempDir dir("kvcam-nocompany");
    const std::string copy = dir.CopyIn(SimPath(), "DOZIDARO_X64.dll");
    ScopedRegKey settings(SettingsKeyPath("Korvanta"));
    ASSERT_TRUE(settings.SetString("SdkPath", dir.Path()));
    CurrentDirectoryScope restore;
    ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));

    struct Case {
        const char* name;
        bool key;
        bool value;
    };
    const Case cases[] = {{"no key", false, false}, {"key without value", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScopedRegKey> company;
        if (c.key)
            company.reset(new ScopedRegKey(kCompanyKey));
        g_loaderLanguage = 5;
        MessageBoxCatcher boxes;
        EXPECT_EQ(LoadCameraSdk(), -5);
        EXPECT_EQ(g_loaderLanguage, 0);
        EXPECT_EQ(boxes.Count(), 0u);
        EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr);
        EXPECT_EQ(kvcam::GetCompanyName(), "Korvanta");
    }
}
