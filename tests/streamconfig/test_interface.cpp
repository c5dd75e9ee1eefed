// The public header as application developers use it: the usage example of docs/interface.md
// (InterfaceExample.cpp, the same code) run against a registered module, and the interface
// called from a C translation unit through its vtable, on the filter and on its pin.
#include "KvCaptureFixture.h"
#include "tests/streamconfig/InterfaceFromC.h"

// InterfaceExample.cpp
HRESULT CreateKorvantaCamera(IBaseFilter** filter);
HRESULT FindKorvantaCamera(const wchar_t* name, IBaseFilter** filter);
HRESULT ChooseResolution(IBaseFilter* filter, int32_t preset, int32_t format);

namespace captest {
namespace {

// Tests that create filters through COM call Register() first; the others leave m_module null and
// m_registered false, and TearDown() copes with both.
class InterfaceTest : public CaptureTest {
protected:
    using ServerFn = HRESULT(STDAPICALLTYPE*)();

    // The module registered for the test (HKCR and the filter mapper), unregistered after it.
    void Register()
    {
        // The handle is kept in the fixture because TearDown() looks up DllUnregisterServer in the
        // same loaded module.
        m_module = LoadLibraryA(kvtest::BinPath("kvcam_dshow.ax").c_str());
        ASSERT_NE(m_module, nullptr);
        const ServerFn registerServer = Export(m_module, "DllRegisterServer");
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        // Set only once registration has succeeded, so a failure above still frees the library but
        // unregisters nothing.
        m_registered = true;
    }

    void TearDown() override
    {
        // The filters go before the module's registration.
        DropFilters();
        // This has to come before FreeLibrary, since the exported function lives in the module.
        if (m_registered) {
            EXPECT_EQ(Export(m_module, "DllUnregisterServer")(), S_OK);
        }
        if (m_module)
            FreeLibrary(m_module);
        CaptureTest::TearDown();
    }

    static ServerFn Export(HMODULE module, const char* name)
    {
        // GetProcAddress returns a generic function pointer, and the step through void (*)() keeps
        // compilers from warning about a cast between unlike function types. A missing export
        // comes back as null.
        return reinterpret_cast<ServerFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    CLSID ClassOf(IBaseFilter* filter)
    {
        CLSID clsid = GUID_NULL;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
        return clsid;
    }

    HMODULE m_module = nullptr;
    bool m_registered = false;
};

TEST_F(InterfaceTest, UsageExampleCreatesOrFindsTheFilterAndChoosesAResolution)
{
    Register();
    ComPtr<IBaseFilter> created;
    ASSERT_EQ(CreateKorvantaCamera(created.Put()), S_OK);
    // Slot indexes count from zero: the example's CLSID ends in 0x8E, 0x00, which is camera #1 and
    // so index 0.
    EXPECT_TRUE(IsEqualCLSID(ClassOf(created.Get()), kvtest::SlotClsidOf(0)));
    ComPtr<IBaseFilter> found;
    ASSERT_EQ(FindKorvantaCamera(L"Korvanta USB2.0 CAMERA #1", found.Put()), S_OK);
    EXPECT_TRUE(IsEqualCLSID(ClassOf(found.Get()), kvtest::SlotClsidOf(0)));
    // Binding the moniker creates a new filter object, so the class is the same but the pointer
    // differs. The first filter must still be alive for this comparison to mean anything.
    EXPECT_NE(found.Get(), created.Get());
    found.Reset();
    ComPtr<IBaseFilter> none;
    // The last CLSID byte stops at 0x17, which is camera 24, so number 25 matches nothing and the
    // search runs through both categories.
    EXPECT_EQ(FindKorvantaCamera(L"Korvanta GIGE CAMERA #25", none.Put()), VFW_E_NOT_FOUND);
    // By the camera's name, as kvcap publish lists usb1 among the video input devices.
    {
        ComPtr<IFilterMapper2> mapper;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IFilterMapper2, mapper.PutVoid()),
                  S_OK);
        REGFILTER2 entry = {};
        entry.dwVersion = 1;
        // This merit keeps automatic graph building from picking the entry, while enumerating the
        // category still finds it.
        entry.dwMerit = MERIT_DO_NOT_USE;
        const CLSID usb1 = kvtest::SlotClsidOf(0);
        ASSERT_EQ(mapper->RegisterFilter(usb1, L"Bench Camera", nullptr,
                                         &CLSID_VideoInputDeviceCategory, nullptr, &entry),
                  S_OK);
        ComPtr<IBaseFilter> published;
        // Not fatal, so that a miss still reaches UnregisterFilter below and the entry doesn't
        // outlive the test.
        EXPECT_EQ(FindKorvantaCamera(L"Bench Camera", published.Put()), S_OK);
        if (published) {
            EXPECT_TRUE(IsEqualCLSID(ClassOf(published.Get()), usb1));
        }
        published.Reset();
        mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, usb1);
    }
    m_filters.push_back(created);

    // Preset 3 of the camera is 320 x 240: offered in 8 bits from now on.
    ASSERT_EQ(ChooseResolution(created.Get(), 3, Gray8), S_OK);
    // The choice was made through IKVCAM_DSHOW; reading it back through IAMStreamConfig shows that
    // both interfaces share one state.
    ComPtr<IAMStreamConfig> config =
        Query<IAMStreamConfig>(FindPin(created.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(config->GetFormat(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB8));
    EXPECT_EQ(Vih(*mt)->bmiHeader.biWidth, 320);
    EXPECT_EQ(Vih(*mt)->bmiHeader.biHeight, 240);
    EXPECT_EQ(Vih(*mt)->bmiHeader.biBitCount, 8);
    // GetFormat allocates the media type and its format block, and the caller has to free both.
    DeleteMediaTypeLocal(mt);

    // Connected, the resolution stays as it is.
    Sink sink;
    BuildSinkGraph(created.Get(), sink.Get());
    // Names, handle and the capability list can still be read here; SetResolution is the call that
    // refuses, and ChooseResolution returns its code before it reaches SetOutputFormat.
    EXPECT_EQ(ChooseResolution(created.Get(), 1, Rgb24), VFW_E_ALREADY_CONNECTED);
}

TEST_F(InterfaceTest, CTranslationUnitCallsTheInterfaceThroughItsVtable)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    // Handle and name are read from C++ first, as the reference for what the C calls return.
    const int handle = HandleOf(camera);
    ASSERT_NE(handle, 0);
    char name[32] = {};
    ASSERT_EQ(Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW)->GetFriendlyName(name), S_OK);
    ComPtr<IPin> pin = FindPin(camera, PINDIR_OUTPUT);
    // The casts give both pointers one type, which the braced list needs. The same expectations
    // hold for filter and pin.
    for (IUnknown* object : {static_cast<IUnknown*>(camera), static_cast<IUnknown*>(pin.Get())}) {
        KvFromC got;
        // KvCallFromC clears the whole struct first, so got needs no initialiser.
        KvCallFromC(object, &got);
        ASSERT_EQ(got.query, S_OK);
        EXPECT_EQ(got.handle, S_OK);
        EXPECT_EQ(got.cameraHandle, handle);
        EXPECT_EQ(got.name, S_OK);
        EXPECT_STREQ(got.friendlyName, name);
        EXPECT_EQ(got.reserved, E_POINTER);
        EXPECT_EQ(got.registered, S_OK);
        EXPECT_EQ(got.setResolution, S_OK);
        EXPECT_EQ(got.getResolution, S_OK);
        EXPECT_EQ(got.resolution.index, 2);
        EXPECT_EQ(got.resolution.width, 641);  // the 641 x 480 preset
        EXPECT_EQ(got.resolution.height, 480);
        EXPECT_EQ(got.setFormat, S_OK);
        EXPECT_EQ(got.getFormat, S_OK);
        // Written as a number, this also pins the value of Gray8 that the C side passed.
        EXPECT_EQ(got.format, 1);
        EXPECT_EQ(got.nullOutput, E_POINTER);
        // KvCallFromC takes two references, by QueryInterface and AddRef, and releases two, so the
        // last count is what others still hold.
        EXPECT_GE(got.released, 1u) << "the test's own references remain";
        // Back to colour for the next object.
        ASSERT_EQ(Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW)->SetOutputFormat(Rgb24), S_OK);
    }
}

TEST_F(InterfaceTest, CTranslationUnitSeesASlotWithoutACamera)
{
    m_expectedBoxes = 1;
    IBaseFilter* camera = NewFilter(1);
    ASSERT_NE(camera, nullptr);
    KvFromC got;
    KvCallFromC(camera, &got);
    // The interface is available even with no camera bound; it's the calls that need one that
    // answer E_POINTER.
    ASSERT_EQ(got.query, S_OK);
    EXPECT_EQ(got.handle, E_POINTER);
    EXPECT_EQ(got.name, E_POINTER);
    EXPECT_EQ(got.reserved, E_POINTER);
    // RegisterPointer succeeds here too, so it doesn't depend on a camera.
    EXPECT_EQ(got.registered, S_OK);
    EXPECT_EQ(got.setResolution, E_POINTER);
    EXPECT_EQ(got.getFormat, E_POINTER);
    // Both fields keep the zeros from KvCallFromC's memset, which shows that the failed calls left
    // no partial output.
    EXPECT_EQ(got.cameraHandle, 0);
    EXPECT_EQ(got.friendlyName[0], '\0');
}

}  // namespace
}  // namespace captest
