// A program without a context of its own but with manifest resource 3: the loader builds its
// activation context from that resource, loads the common controls it redirects inside it, and
// loads the SDK with the context active.
#include "CameraTestSim.h"

#include "sdk/CameraSdkApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace kvtest;

TEST(LoaderContext, BuiltFromResource3WithTheCommonControlsItRedirects)
{
    DeleteRegTree(kCompanyKey);
    ASSERT_EQ(GetModuleHandleA("comctl32.dll"), nullptr) << "loaded before the loader ran";
    CameraSetup setup;
    MessageBoxCatcher boxes;
    ASSERT_EQ(kvcam::LoadCameraSdk(), 0);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(kvcam::g_sdkModule, GetModuleHandleA(camtest::SimPath().c_str()));

    // The side-by-side common controls version 6, not the system's plain one.
    HMODULE comctl = GetModuleHandleA("comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    EXPECT_NE(LowerModulePath(comctl).find("winsxs"), std::string::npos) << LowerModulePath(comctl);

    // Later loads reuse the context.
    ASSERT_EQ(kvcam::LoadCameraSdk(), 0);
    EXPECT_EQ(GetModuleHandleA("comctl32.dll"), comctl);
    DeleteRegTree("Software\\Korvanta");
}
