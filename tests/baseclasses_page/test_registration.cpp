// AMovieDllRegisterServer2 over this program's template table, with the program as the server,
// against the test prefix's registry and Wine's filter mapper.
#include "KvFilterRegistry.h"
#include "KvTestSupport.h"
#include "PageTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using kvtest::Contains;
using kvtest::GuidText;

// The classes that RegistryState dumps. The fixture requires that dump to be empty before and
// after a test, so what a test finds there was written by its own AMovieDllRegisterServer2(TRUE)
// calls. A class that joins the template table has to be added here too, or its leftovers would go
// unnoticed.
const CLSID* const kAllClasses[] = {&pagebase::kClsidTestFilterA, &pagebase::kClsidTestPage,
                                    &pagebase::kClsidTestFilterB};

std::string ClsidKey(const CLSID& clsid)
{
    return "CLSID\\" + GuidText(clsid);
}

// Where the mapper keeps a filter of the default DirectShow category.
std::string MapperKey(const CLSID& clsid)
{
    // The category's class key holds one Instance entry per member filter, so a class that is not
    // a filter has nothing here.
    return "CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + GuidText(clsid);
}

std::string ProgramPath()
{
    char path[MAX_PATH] = {};
    // A null module means the running program. SetUp points g_hInst at the same module, so this is
    // the path registration has to write as the server.
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// Everything registration can write for the test classes.
std::string RegistryState()
{
    std::string state;
    for (const CLSID* clsid : kAllClasses) {
        // A key that does not exist adds no text, so an empty result means that none of the six
        // keys (three classes, two places) is there. The order is fixed, which lets two dumps be
        // compared as plain strings.
        state += kvtest::RegTreeDump(HKEY_CLASSES_ROOT, ClsidKey(*clsid));
        state += kvtest::RegTreeDump(HKEY_CLASSES_ROOT, MapperKey(*clsid));
    }
    return state;
}

class RegistrationTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        // The base fixture starts first here and ends last in TearDown, so both unregistering
        // calls run inside what it sets up.
        kvtest::ComTest::SetUp();
        g_hInst = GetModuleHandleA(nullptr);
        // Unregistering first clears entries that an aborted run may have left. The assertions are
        // fatal so that no test body runs on a registry that is not empty.
        ASSERT_EQ(S_OK, AMovieDllRegisterServer2(FALSE));
        ASSERT_EQ("", RegistryState());
    }
    void TearDown() override
    {
        // Set again because a test may have pointed g_hInst at an address without a module, and
        // unregistering fails in that state too.
        g_hInst = GetModuleHandleA(nullptr);
        // These checks are not fatal, so the base TearDown still runs after a mismatch.
        EXPECT_EQ(S_OK, AMovieDllRegisterServer2(FALSE));
        EXPECT_EQ("", RegistryState());
        kvtest::ComTest::TearDown();
    }
};

TEST_F(RegistrationTest, EveryTemplateBecomesAnInProcessServer)
{
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));
    // The names are those of the rows in g_Templates. The page is listed with the filters because
    // a template without a setup record still gets its server keys.
    const struct {
        const CLSID* clsid;
        const char* name;
    } expected[] = {{&pagebase::kClsidTestFilterA, "KvTest Filter A"},
                    {&pagebase::kClsidTestPage, "KvTest Page"},
                    {&pagebase::kClsidTestFilterB, "KvTest Filter B"}};
    for (const auto& e : expected) {
        const std::string key = ClsidKey(*e.clsid);
        // A null value name reads the key's default value, which is where the display name is and,
        // under InprocServer32, the path.
        EXPECT_EQ(e.name, kvtest::RegString(HKEY_CLASSES_ROOT, key, nullptr)) << key;
        EXPECT_EQ(ProgramPath(), kvtest::RegString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr)) << key;
        EXPECT_EQ("Both", kvtest::RegString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel"))
            << key;
    }
}

TEST_F(RegistrationTest, FiltersReachTheMapperWithTheirMeritAndPinTypesAndThePageDoesNot)
{
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));

    // A: merit exactly MERIT_DO_NOT_USE, output Video / RGB24.
    auto rgb24 = kvtest::FiltersWithOutput(MERIT_DO_NOT_USE, MEDIATYPE_Video, MEDIASUBTYPE_RGB24);
    EXPECT_TRUE(Contains(rgb24, pagebase::kClsidTestFilterA));
    // B's merit lies above this floor, so it is the type that keeps it out: its output pin offers
    // RGB8 and YUY2, not RGB24.
    EXPECT_FALSE(Contains(rgb24, pagebase::kClsidTestFilterB));
    EXPECT_FALSE(Contains(rgb24, pagebase::kClsidTestPage));
    // The floor is raised by one. A hit at MERIT_DO_NOT_USE and a miss here leave only one value
    // the stored merit can have.
    EXPECT_FALSE(Contains(kvtest::FiltersWithOutput(MERIT_DO_NOT_USE + 1, MEDIATYPE_Video, MEDIASUBTYPE_RGB24),
                          pagebase::kClsidTestFilterA));
    // B: the second pin's second type is there too, at merit exactly MERIT_UNLIKELY.
    EXPECT_TRUE(Contains(kvtest::FiltersWithOutput(MERIT_UNLIKELY, MEDIATYPE_Video, MEDIASUBTYPE_YUY2),
                         pagebase::kClsidTestFilterB));
    EXPECT_FALSE(Contains(kvtest::FiltersWithOutput(MERIT_UNLIKELY + 1, MEDIATYPE_Video, MEDIASUBTYPE_YUY2),
                          pagebase::kClsidTestFilterB));

    // The default category only; no capture device category.
    auto filters = kvtest::CategoryMembers(CLSID_LegacyAmFilterCategory);
    EXPECT_TRUE(Contains(filters, pagebase::kClsidTestFilterA));
    EXPECT_TRUE(Contains(filters, pagebase::kClsidTestFilterB));
    EXPECT_FALSE(Contains(filters, pagebase::kClsidTestPage));
    auto devices = kvtest::CategoryMembers(CLSID_VideoInputDeviceCategory);
    EXPECT_FALSE(Contains(devices, pagebase::kClsidTestFilterA));
    EXPECT_FALSE(Contains(devices, pagebase::kClsidTestFilterB));
}

TEST_F(RegistrationTest, RegisteringTwiceLeavesTheStateOfRegisteringOnce)
{
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));
    const std::string once = RegistryState();
    // Makes sure the first dump really holds a mapper entry; otherwise two dumps that both lacked
    // it would compare equal below.
    EXPECT_NE(std::string::npos, once.find(MapperKey(pagebase::kClsidTestFilterA)));
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));
    EXPECT_EQ(once, RegistryState());
}

TEST_F(RegistrationTest, UnregisteringRemovesKeysWithAllTheirSubkeys)
{
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));
    // Keys someone else added below a class key go with it, however deep.
    const std::string deep = ClsidKey(pagebase::kClsidTestPage) + "\\Extra\\Deeper\\Deepest";
    HKEY key = nullptr;
    // RegCreateKeyA also creates the missing Extra and Deeper on the way, so one call gives three
    // levels below the class key.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CLASSES_ROOT, deep.c_str(), &key));
    // The size of 2 counts the terminator of the one-character text.
    RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
    RegCloseKey(key);
    // Extra now has two subkeys, Deeper and Second. A removal that followed a single branch would
    // leave Extra, and with it the class key, behind.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CLASSES_ROOT,
                                           (ClsidKey(pagebase::kClsidTestPage) + "\\Extra\\Second").c_str(), &key));
    RegCloseKey(key);

    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(FALSE));
    EXPECT_EQ("", RegistryState());
    // Besides the raw keys, the mapper itself is asked, by category and by pin type.
    EXPECT_FALSE(Contains(kvtest::CategoryMembers(CLSID_LegacyAmFilterCategory), pagebase::kClsidTestFilterA));
    EXPECT_FALSE(Contains(kvtest::FiltersWithOutput(MERIT_DO_NOT_USE, MEDIATYPE_Video, MEDIASUBTYPE_RGB24),
                          pagebase::kClsidTestFilterA));
}

// SetUp also unregisters, but there something may have been left to remove. Here the registry is
// known to be empty, so S_OK is the answer for absent keys.
TEST_F(RegistrationTest, UnregisteringWhatWasNeverRegisteredSucceeds)
{
    // SetUp left nothing registered.
    EXPECT_EQ(S_OK, AMovieDllRegisterServer2(FALSE));
    EXPECT_EQ("", RegistryState());
}

TEST_F(RegistrationTest, UnreadableModulePathFailsAndWritesNothing)
{
    g_hInst = reinterpret_cast<HINSTANCE>(static_cast<UINT_PTR>(0x7FFE0000));  // no module there
    // Both directions need the module path. TRUE comes first, so anything a failed registration
    // wrote would have to survive into the dump below or be removed by a call that is itself
    // expected to fail.
    for (BOOL registering : {TRUE, FALSE}) {
        HRESULT hr = AMovieDllRegisterServer2(registering);
        EXPECT_TRUE(FAILED(hr)) << registering;
        // The facility shows that the failure is a Win32 error code turned into an HRESULT, not a
        // general E_FAIL.
        EXPECT_EQ(FACILITY_WIN32, HRESULT_FACILITY(hr)) << registering;
    }
    EXPECT_EQ("", RegistryState());
}

TEST_F(RegistrationTest, RegistrationFromAMultithreadedApartmentLeavesItsComAlone)
{
    // Both results start as failures, so a worker that never reaches the assignments cannot pass.
    // They are read only after join.
    HRESULT registered = E_FAIL;
    HRESULT afterwards = E_FAIL;
    // A new thread has no apartment yet, so it can enter the multithreaded one whatever the test's
    // own thread uses.
    std::thread worker([&] {
        kvtest::ComScope mta(COINIT_MULTITHREADED);
        registered = AMovieDllRegisterServer2(TRUE);
        // COM is still initialised on this thread: registration did not undo the caller's.
        IFilterMapper2* mapper = nullptr;
        afterwards = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                      reinterpret_cast<void**>(&mapper));
        // Released while mta is still in scope, since an interface must not be used after its
        // apartment is gone.
        if (mapper)
            mapper->Release();
    });
    worker.join();
    EXPECT_EQ(S_OK, registered);
    EXPECT_EQ(S_OK, afterwards);
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, MapperKey(pagebase::kClsidTestFilterA)));
}

}  // namespace

namespace {

// Stands in for the system's IFilterMapper2 class and refuses to make one, so registration
// has to fall back to the older IFilterMapper.
class RefusingFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // Only the two interfaces the object has are granted. On refusal the out pointer is
        // cleared, as COM requires.
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_ref); }
    // Reaching zero deletes nothing: the object is a local of the test, and its scope, not the
    // count, ends its life.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_ref); }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        // Counting the refusals lets the test prove that the newer mapper was asked for.
        ++m_refused;
        return E_NOINTERFACE;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    int Refused() const { return m_refused; }

private:
    LONG m_ref = 0;
    int m_refused = 0;
};

TEST_F(RegistrationTest, WithoutFilterMapper2TheOlderMapperRegistersPinsAndTypes)
{
    RefusingFactory refusing;
    DWORD cookie = 0;
    // COM looks among the class objects registered in the process before it goes to the registry,
    // so requests for CLSID_FilterMapper2 now reach this factory. REGCLS_MULTIPLEUSE keeps it
    // answering after the first request.
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_FilterMapper2, &refusing, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE));
    // Without a refusal the newer mapper would have done the work, and the checks below would say
    // nothing about the fallback.
    EXPECT_GT(refusing.Refused(), 0);

    // The older mapper keeps pins by name, with their types, below the class key.
    const std::string a = ClsidKey(pagebase::kClsidTestFilterA);
    const std::string b = ClsidKey(pagebase::kClsidTestFilterB);
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, a + "\\Pins\\Out A\\Types\\" + GuidText(MEDIATYPE_Video) +
                                                            "\\" + GuidText(MEDIASUBTYPE_RGB24)));
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, b + "\\Pins\\In"));
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, b + "\\Pins\\Out\\Types\\" + GuidText(MEDIATYPE_Video) +
                                                            "\\" + GuidText(MEDIASUBTYPE_YUY2)));
    // This list lies outside the keys RegistryState dumps, so it is checked directly, both here
    // and after unregistering.
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, "Filter\\" + GuidText(pagebase::kClsidTestFilterA)));
    EXPECT_FALSE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, "Filter\\" + GuidText(pagebase::kClsidTestPage)));
    // The server keys are as with the newer mapper.
    EXPECT_EQ("Both", kvtest::RegString(HKEY_CLASSES_ROOT, a + "\\InprocServer32", "ThreadingModel"));

    // The factory still refuses at this point, so removal is tested without the newer mapper as
    // well.
    ASSERT_EQ(S_OK, AMovieDllRegisterServer2(FALSE));
    EXPECT_FALSE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, "Filter\\" + GuidText(pagebase::kClsidTestFilterA)));
    EXPECT_FALSE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, a));
    EXPECT_FALSE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, b));
    // Revoked while refusing still exists, because COM holds a pointer to this local object.
    // TearDown then unregisters with the system's own mapper class again.
    CoRevokeClassObject(cookie);
}

}  // namespace
