// The property interfaces as applications reach them: a capture filter made by the module
// (loaded from its path, class object from DllGetClassObject), queried for IAMVideoProcAmp and
// IAMCameraControl, working on the simulated camera of its slot.
#include "KvCameraSetup.h"
#include "KvTestSupport.h"
#include "KvModuleObjects.h"
#include "KvSimFixture.h"
#include "KvSimTest.h"

#include "baseclasses/ComPtr.h"
#include "filter/kvcam_dshow.h"
#include "sim/KvSimControl.h"

#include <windows.h>
#include <strmif.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kvbase::ComPtr;

constexpr LONG kSentinel = 0x5A5A5A5A;

using kvtest::SimPath;

HRESULT CreateFilter(const CLSID& clsid, IBaseFilter** filter)
{
    return kvtest::CreateModuleObject(clsid, IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

// References still held on an object: AddRef then Release, reading what Release answers.
ULONG References(IUnknown* unknown)
{
    unknown->AddRef();
    return unknown->Release();
}

class FilterPropsTest : public kvtest::ComTest, protected kvtest::SimFixture {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartSim());
        BindSlot(0, "SIM00001");
        // Slot 1 names a camera the simulator does not have: its filter has no camera.
        BindSlot(1, "NOSUCHCAM");
        CatchBoxes();
    }
    void TearDown() override
    {
        EndSim("a filter kept its camera open");
        ComTest::TearDown();
    }

    // "Name(args)" of the calls logged on a handle since the last clear, joined by ';'.
    std::string Calls(int handle) { return kvtest::SimCalls(m_sim, handle); }
};

TEST_F(FilterPropsTest, InterfacesOfTheFilterReachTheCamera)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CreateFilter(kvtest::SlotClsidOf(0), filter.Put()), S_OK);
    ComPtr<IKVCAM_DSHOW> custom;
    ASSERT_EQ(filter->QueryInterface(IID_IKVCAM_DSHOW, custom.PutVoid()), S_OK);
    int32_t handle = 0;
    ASSERT_EQ(custom->GetCameraHandle(&handle), S_OK);
    ASSERT_NE(handle, 0);

    ComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_EQ(filter->QueryInterface(IID_IAMVideoProcAmp, procAmp.PutVoid()), S_OK);
    ComPtr<IAMCameraControl> cameraControl;
    ASSERT_EQ(filter->QueryInterface(IID_IAMCameraControl, cameraControl.PutVoid()), S_OK);
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);

    // The command channel hands out the same SDK handle as the custom interface.
    LONG value = kSentinel;
    LONG flags = kSentinel;
    EXPECT_EQ(procAmp->Set(VideoProcAmp_WhiteBalance, 120, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(procAmp->Get(VideoProcAmp_WhiteBalance, &value, &flags), S_OK);
    EXPECT_EQ(value, handle);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);

    const std::string h = std::to_string(handle);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_WhiteBalance, 0x01000064, 0), S_OK);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 5000, 0), S_OK);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_Hue, 501, 0), E_INVALIDARG);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_ColorEnable, 0, 0), S_OK);
    EXPECT_EQ(procAmp->Get(VideoProcAmp_ColorEnable, &value, &flags), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(cameraControl->Set(CameraControl_Exposure, 300, CameraControl_Flags_Manual), S_OK);
    EXPECT_EQ(cameraControl->Get(CameraControl_Exposure, &value, &flags), S_OK);
    EXPECT_EQ(value, 300);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    EXPECT_EQ(Calls(handle),
              "CameraSetExtTrigJitterTime(" + h + ", 100);CameraGetAeState(" + h +
                  ");CameraSetExposureTime(" + h + ", 5000.000);CameraSetMonochrome(" + h +
                  ", 1);CameraGetMonochrome(" + h + ");CameraSetAeState(" + h +
                  ", 0);CameraSetExposureTime(" + h + ", 30000.000)");

    LONG min = kSentinel, max = kSentinel, step = kSentinel, def = kSentinel;
    EXPECT_EQ(cameraControl->GetRange(CameraControl_Exposure, &min, &max, &step, &def, &flags),
              S_OK);
    EXPECT_EQ(max, 20000) << "the simulator's default camera reaches 2 s";
    EXPECT_EQ(cameraControl->GetRange(CameraControl_Zoom, &min, &max, &step, &def, &flags),
              E_NOTIMPL);
    EXPECT_EQ(procAmp->GetRange(VideoProcAmp_Hue, &min, &max, &step, &def, &flags), S_OK);
    EXPECT_EQ(max, 500);

    // The pin does the work but does not hand out the interfaces itself.
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(filter->EnumPins(pins.Put()), S_OK);
    ComPtr<IPin> pin;
    ASSERT_EQ(pins->Next(1, pin.Put(), nullptr), S_OK);
    ComPtr<IUnknown> none;
    EXPECT_EQ(pin->QueryInterface(IID_IAMVideoProcAmp, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(pin->QueryInterface(IID_IAMCameraControl, none.PutVoid()), E_NOINTERFACE);

    // Every interface part counts on the filter; letting them all go frees it.
    pin.Reset();
    pins.Reset();
    custom.Reset();
    EXPECT_EQ(References(filter.Get()), 3u);
    procAmp.Reset();
    cameraControl.Reset();
    EXPECT_EQ(filter.Detach()->Release(), 0u);
}

TEST_F(FilterPropsTest, FilterWithoutCameraAnswersEPointerAndWritesNothing)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CreateFilter(kvtest::SlotClsidOf(1), filter.Put()), S_OK);
    ComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_EQ(filter->QueryInterface(IID_IAMVideoProcAmp, procAmp.PutVoid()), S_OK);
    ComPtr<IAMCameraControl> cameraControl;
    ASSERT_EQ(filter->QueryInterface(IID_IAMCameraControl, cameraControl.PutVoid()), S_OK);

    LONG o[5] = {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel};
    // Property 10 and Zoom too: without a camera nothing is looked at.
    for (LONG property : {LONG(VideoProcAmp_Brightness), LONG(VideoProcAmp_WhiteBalance), 10L}) {
        SCOPED_TRACE("VideoProcAmp " + std::to_string(property));
        EXPECT_EQ(procAmp->GetRange(property, &o[0], &o[1], &o[2], &o[3], &o[4]), E_POINTER);
        EXPECT_EQ(procAmp->Set(property, 1, 0), E_POINTER);
        EXPECT_EQ(procAmp->Get(property, &o[0], &o[1]), E_POINTER);
    }
    for (LONG property : {LONG(CameraControl_Exposure), LONG(CameraControl_Zoom)}) {
        SCOPED_TRACE("CameraControl " + std::to_string(property));
        EXPECT_EQ(cameraControl->GetRange(property, &o[0], &o[1], &o[2], &o[3], &o[4]),
                  E_POINTER);
        EXPECT_EQ(cameraControl->Set(property, 1, CameraControl_Flags_Manual), E_POINTER);
        EXPECT_EQ(cameraControl->Get(property, &o[0], &o[1]), E_POINTER);
    }
    for (LONG v : o)
        EXPECT_EQ(v, kSentinel);
    procAmp.Reset();
    cameraControl.Reset();
    EXPECT_EQ(filter.Detach()->Release(), 0u);
}

}  // namespace
