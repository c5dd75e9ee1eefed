// Traditional Chinese under code page 950: the table texts in Big5, while the loader's own
// message, which exists in English and Simplified Chinese only, is English.
#include "CameraTestSim.h"

#include "camera/CameraSlots.h"
#include "camera/SlotCatalogue.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"

#include <gtest/gtest.h>

using namespace kvtest;
using camtest::SimTest;

TEST_F(SimTest, TraditionalChineseBoxesAreBig5AndTheLoaderMessageEnglish)
{
    ASSERT_EQ(GetACP(), 950u);
    {
        CameraSetup setup(kDefaultTestCompany, "TradChinese", "C:\\kvtest-no-such-dir");
        MessageBoxCatcher boxes;
        EXPECT_EQ(kvcam::AcquireCameraDevice(kvcam::SlotClsid(2)), nullptr);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text.compare(0, 20, "Failed to load file["), 0) << shown[0].text;
        EXPECT_EQ(shown[0].caption, "Error");
    }
    {
        CameraSetup setup(kDefaultTestCompany, "TradChinese");
        MessageBoxCatcher boxes;
        EXPECT_EQ(kvcam::AcquireCameraDevice(kvcam::SlotClsid(2)), nullptr);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        // "沒有可用的設備" / "錯誤" in Big5.
        EXPECT_EQ(shown[0].text, "\xA8\x53\xA6\xB3\xA5\x69\xA5\xCE\xAA\xBA\xB3\x5D\xB3\xC6");
        EXPECT_EQ(shown[0].caption, "\xBF\xF9\xBB\x7E");
        EXPECT_EQ(kvcam::GetLanguageIndex(), 2);
        EXPECT_EQ(m_sim.KvSimGetLanguage(), 2);
    }
}
