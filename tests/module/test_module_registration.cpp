// Self-registration of the built module: through regsvr32 and through its exports, against the
// test prefix's registry, Wine's filter mapper and the system device enumerator; then the
// registered classes made by COM from the registry.
#include "ModuleFixture.h"

#include "baseclasses/ComPtr.h"

#include <ocidl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvbase::ComPtr;
using kvtest::Contains;
using modtest::AllClasses;
using modtest::ClsidKey;
using modtest::MapperKey;
using modtest::TheModule;

// Everything registration may write for the module's classes.
std::string RegistryState()
{
    // For each class the dump holds its CLSID key and its filter mapper key, in the order of
    // AllClasses(), so two snapshots can be compared as plain strings. The tests take an empty
    // string to mean that no class has either key left.
    std::string state;
    for (const auto& c : AllClasses()) {
        state += kvtest::RegTreeDump(HKEY_CLASSES_ROOT, ClsidKey(c.clsid));
        state += kvtest::RegTreeDump(HKEY_CLASSES_ROOT, MapperKey(c.clsid));
    }
    return state;
}

// regsvr32 from the test prefix on the module; its exit code.
DWORD RunRegsvr32(const std::string& options)
{
    // The quotes keep a module path with spaces in it one argument.
    std::string command = "regsvr32.exe " + options + " \"" + TheModule().path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // A process that can't be started returns 0xFFFFFFFF, which can't be mistaken for the 0 the
    // callers expect.
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return static_cast<DWORD>(-1);
    // The wait is limited to a minute so that a hanging regsvr32 fails the test instead of
    // blocking it: the exit code read afterwards is then STILL_ACTIVE (259), not 0.
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// Ignores case, since Windows paths do. It doesn't resolve short names or relative parts, so both
// paths must be spelled the same way otherwise.
bool SamePath(const std::string& a, const std::string& b)
{
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

// Brackets each test with an unregistered state: SetUp clears what an aborted run may have left,
// and TearDown proves that unregistering removes whatever the test wrote. Both rely on
// unregisterServer returning S_OK even when nothing is registered.
class RegistrationTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        // A fatal failure here makes gtest skip the test body, so the tests themselves use the
        // module's exports without checking the handle again.
        ASSERT_NE(nullptr, TheModule().handle);
        ASSERT_EQ(S_OK, TheModule().unregisterServer());
        ASSERT_EQ("", RegistryState());
    }
    void TearDown() override
    {
        // These are EXPECTs because an ASSERT would return early and skip the base class's
        // TearDown.
        EXPECT_EQ(S_OK, TheModule().unregisterServer());
        EXPECT_EQ("", RegistryState());
        kvtest::ComTest::TearDown();
    }

    // Covers only the CLSID keys, for filters and property pages alike; the mapper's keys are
    // checked separately. A null value name reads a key's default value, which holds the class
    // name and, under InprocServer32, the module path.
    void ExpectServerKeys()
    {
        for (const auto& c : AllClasses()) {
            const std::string key = ClsidKey(c.clsid);
            EXPECT_EQ(c.name, kvtest::RegString(HKEY_CLASSES_ROOT, key, nullptr)) << key;
            const std::string server = kvtest::RegString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr);
            EXPECT_TRUE(SamePath(TheModule().path, server)) << key << ": " << server;
            EXPECT_EQ("Both", kvtest::RegString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel"))
                << key;
        }
    }
};

TEST_F(RegistrationTest, Regsvr32RegistersAndUnregistersTheModule)
{
    // The /s switch matters: without it regsvr32 reports its result in a message box and waits for
    // someone to close it.
    ASSERT_EQ(0u, RunRegsvr32("/s"));
    ExpectServerKeys();
    // ExpectServerKeys doesn't look at the mapper's entries, so one slot stands as a sample that
    // the filters reached the mapper too.
    EXPECT_TRUE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, MapperKey(kvtest::SlotClsidOf(0))));

    ASSERT_EQ(0u, RunRegsvr32("/u /s"));
    EXPECT_EQ("", RegistryState());
}

TEST_F(RegistrationTest, EveryClassBecomesAnInProcessServer)
{
    ASSERT_EQ(S_OK, TheModule().registerServer());
    ExpectServerKeys();
    // The example every installer checks first.
    EXPECT_EQ("Korvanta USB2.0 CAMERA #1",
              kvtest::RegString(HKEY_CLASSES_ROOT, "CLSID\\{F53B54C0-31C6-4147-B369-3415979A8E00}", nullptr));
}

TEST_F(RegistrationTest, TheMapperKnowsTheFortyEightFiltersAsLiveSourcesOfRgb24)
{
    ASSERT_EQ(S_OK, TheModule().registerServer());

    for (const auto& c : AllClasses()) {
        // The mapper keeps merit, pins and media types packed in this one binary value, so it is
        // parsed before it can be compared. A class the mapper doesn't know gives empty data.
        const std::vector<BYTE> data = modtest::RegBinary(HKEY_CLASSES_ROOT, MapperKey(c.clsid), "FilterData");
        if (!c.filter) {
            EXPECT_TRUE(data.empty()) << c.name;  // the pages are no filters
            continue;
        }
        EXPECT_EQ(c.name, kvtest::RegString(HKEY_CLASSES_ROOT, MapperKey(c.clsid), "FriendlyName"));
        modtest::StoredFilter stored = modtest::ParseFilterData(data);
        // These checks are ASSERTs because the lines after them index pins[0] and types[0], which
        // must exist.
        ASSERT_TRUE(stored.valid) << c.name;
        // 0x00200000 is MERIT_DO_NOT_USE, the merit the searches further down use as their
        // threshold.
        EXPECT_EQ(0x00200000u, stored.merit) << c.name;
        ASSERT_EQ(1u, stored.pins.size()) << c.name;
        // Output only: not rendered, not optional, not many.
        EXPECT_EQ(static_cast<DWORD>(REG_PINFLAG_B_OUTPUT), stored.pins[0].flags) << c.name;
        ASSERT_EQ(1u, stored.pins[0].types.size()) << c.name;
        EXPECT_EQ(MEDIATYPE_Video, stored.pins[0].types[0].first) << c.name;
        EXPECT_EQ(MEDIASUBTYPE_RGB24, stored.pins[0].types[0].second) << c.name;
    }

    // The mapper's own search agrees: found at MERIT_DO_NOT_USE, not one step above it.
    const auto atMerit = kvtest::FiltersWithOutput(MERIT_DO_NOT_USE, MEDIATYPE_Video, MEDIASUBTYPE_RGB24);
    // Asking for at least 0x00200001 must leave out filters stored with 0x00200000. Together with
    // the search before it, this pins the merit to exactly one value.
    const auto above = kvtest::FiltersWithOutput(MERIT_DO_NOT_USE + 1, MEDIATYPE_Video, MEDIASUBTYPE_RGB24);
    const auto filters = kvtest::CategoryMembers(CLSID_LegacyAmFilterCategory);
    const auto devices = kvtest::CategoryMembers(CLSID_VideoInputDeviceCategory);
    for (const auto& c : AllClasses()) {
        // Comparing with c.filter checks both directions at once: a filter must be in the list,
        // and a property page, where c.filter is false, must not be.
        EXPECT_EQ(c.filter, Contains(atMerit, c.clsid)) << c.name;
        EXPECT_FALSE(Contains(above, c.clsid)) << c.name;
        EXPECT_EQ(c.filter, Contains(filters, c.clsid)) << c.name;
        // No class, filter or page, may show up among the video input devices: the filters are
        // registered in the general DirectShow category only.
        EXPECT_FALSE(Contains(devices, c.clsid)) << c.name;
    }
}

TEST_F(RegistrationTest, RegisteringTwiceLeavesTheStateOfRegisteringOnce)
{
    ASSERT_EQ(S_OK, TheModule().registerServer());
    const std::string once = RegistryState();
    // Guards the comparison below: two empty or half-filled snapshots would be equal as well. Slot
    // 47 is the last of the 48 filters, so its mapper key shows that the loop got to the end.
    ASSERT_NE(std::string::npos, once.find(MapperKey(kvtest::SlotClsidOf(47))));
    ASSERT_EQ(S_OK, TheModule().registerServer());
    EXPECT_EQ(once, RegistryState());
}

TEST_F(RegistrationTest, UnregisteringANeverRegisteredModuleSucceeds)
{
    // SetUp left nothing registered.
    EXPECT_EQ(S_OK, TheModule().unregisterServer());
    // The same must hold through regsvr32, whose exit code is 0 only if the module's export
    // reports success.
    EXPECT_EQ(0u, RunRegsvr32("/u /s"));
    EXPECT_EQ("", RegistryState());
}

TEST_F(RegistrationTest, RegisteredClassesAreMadeByComFromTheRegistry)
{
    ASSERT_EQ(S_OK, TheModule().registerServer());
    kvtest::MessageBoxCatcher boxes;  // no camera is bound: opening may complain
    // Samples the first two slots, the two around the middle of the 48, and the last two, where an
    // index error would show first.
    for (int slot : {0, 1, 23, 24, 46, 47}) {
        const CLSID clsid = kvtest::SlotClsidOf(slot);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid()))
            << slot;
        // Creation alone would also succeed if a class made the filter of another slot; the
        // reported CLSID shows that each one made its own.
        CLSID reported = {};
        EXPECT_EQ(S_OK, filter->GetClassID(&reported));
        EXPECT_EQ(clsid, reported) << slot;
    }
    for (const CLSID& page : {kvcam::kClsidVideoFilterPage, kvcam::kClsidCaptureFilterPage}) {
        ComPtr<IPropertyPage> object;
        EXPECT_EQ(S_OK, CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, object.PutVoid()));
    }
}

}  // namespace

namespace {

// Stands in for the system's filter mappers through CoRegisterClassObject. Its mapper fails
// RegisterFilter or UnregisterFilter from a given call on (counting from 1; 0: never fails), or
// no mapper is made at all.
class FakeMapper : public IFilterMapper2 {
public:
    // Answers only for IUnknown and IFilterMapper2. A request for the older IFilterMapper gets
    // E_NOINTERFACE.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IFilterMapper2) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IFilterMapper2*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return S_OK; }
    STDMETHODIMP UnregisterFilter(const CLSID*, LPCOLESTR, REFCLSID) override
    {
        // The call is counted before it is judged, and a limit of 0 switches failing off. With
        // failUnregisterFrom = 2, call 1 returns S_OK, and call 2 and later ones return
        // E_ACCESSDENIED.
        return ++unregisterCalls >= failUnregisterFrom && failUnregisterFrom ? E_ACCESSDENIED : S_OK;
    }
    STDMETHODIMP RegisterFilter(REFCLSID, LPCWSTR, IMoniker**, const CLSID*, LPCOLESTR,
                                const REGFILTER2*) override
    {
        return ++registerCalls >= failRegisterFrom && failRegisterFrom ? E_ACCESSDENIED : S_OK;
    }
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD,
                                     const GUID*, const REGPINMEDIUM*, const CLSID*, BOOL, BOOL,
                                     DWORD, const GUID*, const REGPINMEDIUM*, const CLSID*) override
    {
        return E_NOTIMPL;
    }

    // The two limits are set by the test before the module runs; the two counters are read
    // afterwards to see how far its loop got.
    int failRegisterFrom = 0;
    int failUnregisterFrom = 0;
    int registerCalls = 0;
    int unregisterCalls = 0;
};

// Hands out the one FakeMapper it was given, or refuses. Like the mapper it lives on the test's
// stack, so its reference counts are constants and Release never deletes it.
class FakeMapperFactory : public IClassFactory {
public:
    explicit FakeMapperFactory(FakeMapper* mapper) : m_mapper(mapper) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Counts attempts, including the refused ones, so a test can tell that the module asked
        // this class for a mapper at all.
        ++made;
        // E_NOINTERFACE is also the code the test expects back from the module's exports, which
        // shows that the reason is passed on unchanged.
        return m_mapper ? m_mapper->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    int made = 0;

private:
    FakeMapper* m_mapper;  // null: no mapper is made
};

// Both mapper classes replaced for the scope of the object.
class MapperStandIn {
public:
    MapperStandIn(FakeMapperFactory* newer, FakeMapperFactory* older)
    {
        EXPECT_EQ(S_OK, CoRegisterClassObject(CLSID_FilterMapper2, newer, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &m_newer));
        EXPECT_EQ(S_OK, CoRegisterClassObject(CLSID_FilterMapper, older, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &m_older));
    }
    ~MapperStandIn()
    {
        CoRevokeClassObject(m_newer);
        CoRevokeClassObject(m_older);
    }

private:
    DWORD m_newer = 0;
    DWORD m_older = 0;
};

}  // namespace

// Registration's failure paths: no mapper can be made (registering and unregistering fail with
// the reason, and unregistering keeps the class keys); the mapper refusing one filter part way
// stops the loop there; a refused unregistration keeps the class keys.
TEST_F(RegistrationTest, FailuresOfTheFilterMapperStopRegistrationAndKeepTheClassKeys)
{
    {
        FakeMapperFactory none(nullptr), noneOlder(nullptr);
        MapperStandIn standIn(&none, &noneOlder);
        // Both factories must have been asked before registering gives up, and no filter may have
        // reached the mapper's part of the registry.
        EXPECT_EQ(E_NOINTERFACE, TheModule().registerServer());
        EXPECT_GT(none.made, 0);
        EXPECT_GT(noneOlder.made, 0);
        EXPECT_FALSE(kvtest::RegKeyExists(HKEY_CLASSES_ROOT, MapperKey(kvtest::SlotClsidOf(0))));
    }
    ASSERT_EQ(S_OK, TheModule().registerServer());
    {
        FakeMapperFactory none(nullptr), noneOlder(nullptr);
        MapperStandIn standIn(&none, &noneOlder);
        EXPECT_EQ(E_NOINTERFACE, TheModule().unregisterServer());
        ExpectServerKeys();
    }
    {
        FakeMapper mapper;
        // Filters 1 and 2 are accepted and the third is refused, so a loop that stops at the first
        // failure makes exactly 3 calls.
        mapper.failRegisterFrom = 3;
        FakeMapperFactory newer(&mapper), older(nullptr);
        MapperStandIn standIn(&newer, &older);
        EXPECT_EQ(E_ACCESSDENIED, TheModule().registerServer());
        EXPECT_EQ(3, mapper.registerCalls) << "the loop went on after a filter was refused";
    }
    {
        FakeMapper mapper;
        mapper.failUnregisterFrom = 2;
        FakeMapperFactory newer(&mapper), older(nullptr);
        MapperStandIn standIn(&newer, &older);
        EXPECT_EQ(E_ACCESSDENIED, TheModule().unregisterServer());
        EXPECT_EQ(2, mapper.unregisterCalls) << "the loop went on after a filter was refused";
        // One filter was accepted for removal before the refusal, yet all class keys must still be
        // there. TearDown then unregisters with the real mapper.
        ExpectServerKeys();
    }
}
