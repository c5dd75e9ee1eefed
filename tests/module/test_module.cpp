// The built module as a file and as an in-process server that is not registered: its exports,
// its class objects, unloading, its manifest and its version.
#include "ModuleFixture.h"

#include "baseclasses/ComPtr.h"

#include <ocidl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvbase::ComPtr;
using modtest::TheModule;

// Tests the built module as loaded by TheModule, with no registration needed. Some tests read its
// headers, resources and version block, while the others call its entry points directly and follow
// a class object to the filter or page it creates. SetUp asserts the handle and the two function
// pointers that the tests call, and ClassObject is the shared way to a factory. The module is
// loaded once and stays loaded, so its count of live objects and locks carries over from one test
// to the next within a process.
class ModuleTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // handle or function pointer.
        ASSERT_NE(nullptr, TheModule().handle) << kvtest::BinPath("kvcam_dshow.ax");
        ASSERT_NE(nullptr, TheModule().getClassObject);
        ASSERT_NE(nullptr, TheModule().canUnloadNow);
    }

    // A failed lookup is recorded but does not end the test, because gtest's ASSERT macros work
    // only in functions returning void.
    ComPtr<IClassFactory> ClassObject(const CLSID& clsid)
    {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(S_OK, TheModule().getClassObject(clsid, IID_IClassFactory, factory.PutVoid()))
            << kvtest::GuidText(clsid);
        return factory;
    }
};

TEST_F(ModuleTest, ExportsExactlyTheFourServerFunctionsWithTheirOrdinals)
{
    const HMODULE module = TheModule().handle;
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    // The handle of a loaded module is its base address, so the headers are read from memory and
    // relative virtual addresses are simply added to the base, with no translation to file
    // offsets.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means there is no export directory; going on would read the DOS header as
    // one.
    ASSERT_NE(0u, dir.VirtualAddress);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    EXPECT_EQ(1u, exports->Base);
    EXPECT_EQ(4u, exports->NumberOfFunctions);
    EXPECT_EQ(4u, exports->NumberOfNames);

    const char* const names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                 "DllUnregisterServer"};
    for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
        // The names stand in ordinal order, so ordinal 3 pairs with names[2], DllRegisterServer.
        // Both lookups must reach the same address, which pins the ordinals for callers that link
        // by number.
        FARPROC byName = GetProcAddress(module, names[ordinal - 1]);
        ASSERT_NE(nullptr, byName) << names[ordinal - 1];
        EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(ordinal))) << names[ordinal - 1];
    }
    // The entry point is no export.
    EXPECT_EQ(nullptr, GetProcAddress(module, "DllMain"));
}

TEST_F(ModuleTest, ClassObjectLookupFollowsTheTableAndTheInterfaceRules)
{
    CLSID almostUsb = kvtest::SlotClsidOf(0);
    // 0x18 is 24, one past the last of the twenty-four USB classes when counted from zero. Every
    // other byte stays that of a known class, so a lookup that skips the last byte would wrongly
    // succeed.
    almostUsb.Data4[7] = 0x18;
    CLSID almostGige = kvtest::SlotClsidOf(24);
    almostGige.Data4[7] = 0x18;
    CLSID otherFamily = kvtest::SlotClsidOf(0);
    // Here the last byte stays valid and only the one before it changes, so the lookup has to
    // compare that byte too.
    otherFamily.Data4[6] = 0x90;
    const struct {
        const char* what;
        CLSID clsid;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {"first USB slot as class factory", kvtest::SlotClsidOf(0), IID_IClassFactory, S_OK},
        {"first GigE slot as IUnknown", kvtest::SlotClsidOf(24), IID_IUnknown, S_OK},
        {"last GigE slot", kvtest::SlotClsidOf(47), IID_IClassFactory, S_OK},
        {"camera page", kvcam::kClsidVideoFilterPage, IID_IClassFactory, S_OK},
        {"resolution page", kvcam::kClsidCaptureFilterPage, IID_IClassFactory, S_OK},
        {"USB number 25", almostUsb, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"GigE number 25", almostGige, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"no such family", otherFamily, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"known class, other interface", kvtest::SlotClsidOf(0), IID_IPersist, E_NOINTERFACE},
        {"known page, other interface", kvcam::kClsidVideoFilterPage, IID_IClassFactory2, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        void* object = reinterpret_cast<void*>(0x1);
        HRESULT hr = TheModule().getClassObject(c.clsid, c.iid, &object);
        EXPECT_EQ(c.expected, hr) << c.what;
        // The result is tested as well as the pointer, because after a refusal the pointer may
        // still hold its start value 0x1, which is no object.
        if (SUCCEEDED(hr) && object)
            static_cast<IUnknown*>(object)->Release();
    }
}

TEST_F(ModuleTest, EverySlotClassMakesAFilterOfItsOwnClassEvenWithoutACamera)
{
    kvtest::MessageBoxCatcher boxes;  // no camera is bound: opening may complain
    for (int slot = 0; slot < 48; ++slot) {
        const CLSID clsid = kvtest::SlotClsidOf(slot);
        ComPtr<IClassFactory> factory = ClassObject(clsid);
        ASSERT_TRUE(factory) << slot;
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.PutVoid())) << slot;
        CLSID reported = {};
        // Creation alone would not show a factory that builds the wrong slot's filter; the class
        // the filter reports does.
        EXPECT_EQ(S_OK, filter->GetClassID(&reported)) << slot;
        EXPECT_EQ(clsid, reported) << slot;
    }
}

TEST_F(ModuleTest, PageClassesMakeTheirOwnPages)
{
    const struct {
        CLSID clsid;
        const wchar_t* title;
    } pages[] = {{kvcam::kClsidVideoFilterPage, L"Video Filter Page"},
                 {kvcam::kClsidCaptureFilterPage, L"Capture Filter Page"}};
    for (const auto& p : pages) {
        ComPtr<IClassFactory> factory = ClassObject(p.clsid);
        ASSERT_TRUE(factory);
        ComPtr<IPropertyPage> page;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()));
        PROPPAGEINFO info = {};
        ASSERT_EQ(S_OK, page->GetPageInfo(&info));
        // A null title is compared as empty text, since building a wstring from a null pointer is
        // undefined.
        EXPECT_EQ(std::wstring(p.title), std::wstring(info.pszTitle ? info.pszTitle : L""));
        // GetPageInfo hands the title over to the caller, who frees it with the COM allocator;
        // null is accepted there.
        CoTaskMemFree(info.pszTitle);
        EXPECT_GT(info.size.cx, 0);
        EXPECT_GT(info.size.cy, 0);
    }
}

TEST_F(ModuleTest, CanUnloadOnlyWithoutLiveObjectsOrLocks)
{
    kvtest::MessageBoxCatcher boxes;
    // The starting point must be zero: an object or lock left by an earlier test in the same
    // process would already fail here.
    ASSERT_EQ(S_OK, TheModule().canUnloadNow());
    {
        ComPtr<IClassFactory> factory = ClassObject(kvtest::SlotClsidOf(3));
        ASSERT_TRUE(factory);
        EXPECT_EQ(S_FALSE, TheModule().canUnloadNow());  // the class object itself is one

        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.PutVoid()));
        // The factory goes first, so that the S_FALSE below can come only from the filter.
        factory.Reset();
        EXPECT_EQ(S_FALSE, TheModule().canUnloadNow());  // a filter alive
        filter.Reset();
        EXPECT_EQ(S_OK, TheModule().canUnloadNow());
    }
    {
        ComPtr<IClassFactory> factory = ClassObject(kvcam::kClsidCaptureFilterPage);
        ComPtr<IPropertyPage> page;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()));
        factory.Reset();
        EXPECT_EQ(S_FALSE, TheModule().canUnloadNow());  // a page alive
        page.Reset();
        EXPECT_EQ(S_OK, TheModule().canUnloadNow());
    }
    {
        // Detach takes the reference out of the smart pointer, so the plain Release below has to
        // give it back.
        IClassFactory* factory = ClassObject(kvcam::kClsidVideoFilterPage).Detach();
        ASSERT_NE(nullptr, factory);
        ASSERT_EQ(S_OK, factory->LockServer(TRUE));
        factory->Release();
        EXPECT_EQ(S_FALSE, TheModule().canUnloadNow());  // locked, with no object alive
        // The lock belongs to the module and not to the factory that took it, so a second class
        // object can undo it. That object counts as alive itself and must be reset before the last
        // check.
        ComPtr<IClassFactory> again = ClassObject(kvcam::kClsidVideoFilterPage);
        ASSERT_EQ(S_OK, again->LockServer(FALSE));
        again.Reset();
        EXPECT_EQ(S_OK, TheModule().canUnloadNow());
    }
}

// Reads in binary mode, because the result is compared byte for byte and text mode would change
// line endings. A file that cannot be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path)
{
    std::string content;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return content;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, n);
    fclose(file);
    return content;
}

// A resource named by number arrives as a pointer whose value is that number, so the pointer
// itself is stored and never read as text. Returning TRUE keeps the enumeration going to the end.
BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR list)
{
    reinterpret_cast<std::vector<UINT_PTR>*>(list)->push_back(reinterpret_cast<UINT_PTR>(name));
    return TRUE;
}

TEST_F(ModuleTest, ManifestIsResourceTwoAsWrittenAndMakesAnActivationContext)
{
    const HMODULE module = TheModule().handle;
    // The only manifest of the module.
    std::vector<UINT_PTR> names;
    EnumResourceNamesA(module, MAKEINTRESOURCEA(24), CollectName, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_EQ(std::vector<UINT_PTR>{2}, names);

    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(24));
    ASSERT_NE(nullptr, found);
    HGLOBAL loaded = LoadResource(module, found);
    ASSERT_NE(nullptr, loaded);
    // The resource carries no terminating zero, so its length has to come from SizeofResource.
    const std::string embedded(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    const std::string source = ReadFile(KV_MANIFEST_SOURCE);
    ASSERT_FALSE(source.empty()) << KV_MANIFEST_SOURCE;
    EXPECT_EQ(source, embedded);
    // The equality above also holds when source and module change together; these parts pin the
    // settings themselves.
    for (const char* part : {"<noInherit/>", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.1.0\"",
                             "publicKeyToken=\"6595b64144ccf1df\"", "<dependency optional=\"yes\">",
                             "level=\"asInvoker\" uiAccess=\"false\"", ">true</dpiAware>",
                             "type=\"win32\" name=\"Korvanta.kvcam_dshow\" version=\"1.0.0.0\""})
        EXPECT_NE(std::string::npos, embedded.find(part)) << part;

    // The system accepts it as the module's activation context.
    ACTCTXA context = {};
    context.cbSize = sizeof context;
    // CreateActCtx looks at hModule and lpResourceName only when their flags are set.
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID;
    context.hModule = module;
    context.lpResourceName = MAKEINTRESOURCEA(2);
    context.lpSource = TheModule().path.c_str();
    HANDLE actctx = CreateActCtxA(&context);
    // Failure is reported as INVALID_HANDLE_VALUE and not as null. The context is only created and
    // released, never activated.
    EXPECT_NE(INVALID_HANDLE_VALUE, actctx) << GetLastError();
    if (actctx != INVALID_HANDLE_VALUE)
        ReleaseActCtx(actctx);
}

TEST_F(ModuleTest, VersionResourceIsOnePointOnePointOnePointOne)
{
    const std::string& path = TheModule().path;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block comes back as a pointer into info, not a copy, so the buffer must outlive its
    // use.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(nullptr, fixed);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    // Each DWORD packs two 16-bit parts: 0x00010001 is 1.1, and the high and low halves together
    // give 1.1.1.1.
    EXPECT_EQ(0x00010001u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x00010001u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010001u, fixed->dwProductVersionMS);
    EXPECT_EQ(0x00010001u, fixed->dwProductVersionLS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

    char* text = nullptr;
    // The text version is stored apart from the binary numbers and can differ from them, so it is
    // checked separately.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ("1.1.1.1", text);
}

}  // namespace
