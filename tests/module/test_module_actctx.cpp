// The shipped module's own activation context: a program without a manifest of its own makes a
// filter of a bound slot, and the module loads the SDK inside the context its manifest gives
// it, with the common controls that context redirects.
#include "KvCameraSetup.h"
#include "KvModuleObjects.h"
#include "KvSimTest.h"
#include "KvTestSupport.h"

#include "baseclasses/ComPtr.h"
#include "filter/kvcam_dshow.h"
#include "sim/KvSimControl.h"

#include <strmif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(ModuleContext, TheSdkIsLoadedInsideTheModulesOwnContext)
{
    kvtest::ComScope com(COINIT_MULTITHREADED);
    ASSERT_EQ(GetModuleHandleA("comctl32.dll"), nullptr) << "loaded before the module ran";
    ASSERT_EQ(GetModuleHandleA(kvtest::SimPath().c_str()), nullptr) << "the SDK is loaded already";
    kvtest::DeleteRegTree(kvtest::kCompanyKey);
    kvtest::CameraSetup setup;
    setup.BindSlot(kvtest::SlotClsidOf(0), "SIM00001");
    kvtest::MessageBoxCatcher boxes;
    {
        kvbase::ComPtr<IBaseFilter> filter;
        ASSERT_EQ(kvtest::CreateModuleObject(kvtest::SlotClsidOf(0), IID_IBaseFilter,
                                             filter.PutVoid()),
                  S_OK);
        kvbase::ComPtr<IKVCAM_DSHOW> kv;
        ASSERT_EQ(filter->QueryInterface(IID_IKVCAM_DSHOW, kv.PutVoid()), S_OK);
        int32_t handle = 0;
        EXPECT_EQ(kv->GetCameraHandle(&handle), S_OK) << "the camera did not open";

        KvSimApi sim;
        ASSERT_NE(GetModuleHandleA(kvtest::SimPath().c_str()), nullptr) << "no SDK was loaded";
        ASSERT_TRUE(sim.Bind(kvtest::SimPath().c_str()));
        EXPECT_EQ(sim.KvSimLoadedInContext(), 1)
            << "the SDK was loaded outside the module's activation context";
        HMODULE comctl = GetModuleHandleA("comctl32.dll");
        ASSERT_NE(comctl, nullptr);
        EXPECT_NE(kvtest::LowerModulePath(comctl).find("winsxs"), std::string::npos)
            << kvtest::LowerModulePath(comctl);
    }
    EXPECT_EQ(boxes.Count(), 0u);
    kvtest::DeleteRegTree("Software\\Korvanta");
}
