// Traditional Chinese (LanguageIndex 2) under code page 950: the resolution page shows the
// English dialog with the message table's Big5 labels, and its messages in Big5.
#include "PageFixture.h"

#include "sdk/MessageTable.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

using namespace pagetest;

namespace {

// The bare table text. For labels it is the part before the number, so the tests append the value
// themselves.
std::string Row(kvcam::MessageId id)
{
    return kvcam::MessageText(id, kvcam::LanguageTraditionalChinese);
}

}  // namespace

TEST_F(PageTest, TraditionalChineseLabelsInTheEnglishDialog)
{
    // The window texts are compared as ANSI bytes, so the Big5 rows match only when the process
    // runs under code page 950.
    ASSERT_EQ(GetACP(), 950u);
    SetLanguage("TradChinese");
    CreateFilter();
    // A fatal assertion inside a helper leaves just that helper, so the test has to stop itself.
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IPropertyPage> page = CreatePage(kClsidResolutionPage);
    HWND dialog = ConnectAndActivate(page.Get(), m_pin.Get());
    ASSERT_NE(dialog, nullptr);

    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_SET_ROI)), "Set");  // dialog 154
    // Guards the checks below: if the row equalled language 0's text, they would pass with
    // untranslated labels.
    ASSERT_NE(Row(kvcam::MsgFieldWidth), kvcam::MessageText(kvcam::MsgFieldWidth, 0));
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_FIELD_WIDTH)), Row(kvcam::MsgFieldWidth) + "640");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_FIELD_HEIGHT)), Row(kvcam::MsgFieldHeight) + "480");
    // The 640x480 preset sits centred in 2592x1944: (2592 - 640) / 2 = 976, and (1944 - 480) / 2 =
    // 732 below.
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_FIELD_HOFFSET)), Row(kvcam::MsgFieldHOffset) + "976");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_FIELD_VOFFSET)), Row(kvcam::MsgFieldVOffset) + "732");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_OUTPUT_SIZE)),
              Row(kvcam::MsgOutputSize) + "640 X 480");

    m_sim.KvSimInjectFault("CameraSetImageResolution", 0, KvSimStatusNotSupported, 1);
    // SendMessageA returns after the click is handled, so the box has been caught by the next
    // line.
    SendMessageA(GetDlgItem(dialog, IDC_MODE_CUSTOM), BM_CLICK, 0, 0);
    std::vector<kvtest::CaughtBox> boxes = m_boxes->Boxes();
    m_boxes->Clear();
    ASSERT_EQ(boxes.size(), 1u);
    char expected[128] = {};
    // The table row is itself a printf format, filled with the status code.
    snprintf(expected, sizeof expected, Row(kvcam::MsgOperationFailed).c_str(), -5);
    EXPECT_EQ(boxes[0].text, expected);
    EXPECT_EQ(boxes[0].caption, Row(kvcam::MsgErrorCaption));

    DeactivateAndDisconnect(page.Get());
}

TEST_F(PageTest, EveryTextFitsItsControlInTraditionalChinese)
{
    ASSERT_EQ(GetACP(), 950u);
    SetLanguage("TradChinese");
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IPropertyPage> page = CreatePage(kClsidResolutionPage);
    HWND dialog = ConnectAndActivate(page.Get(), m_pin.Get());
    ASSERT_NE(dialog, nullptr);
    // Each returned line is one text that doesn't fit; ADD_FAILURE lets the loop report them all.
    for (const std::string& line : ClippedResolutionPageTexts(dialog, 2))
        ADD_FAILURE() << line;
    DeactivateAndDisconnect(page.Get());
}
