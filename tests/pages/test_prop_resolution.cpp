// The "Capture Filter Page" driven as a property frame drives it, on the pin of a filter whose
// camera is simulated: what the dialog shows, what each click does to the camera, and what the
// page hands to the pin when it is disconnected.
#include "PageFixture.h"

#include "KvTestSink.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

using namespace pagetest;

namespace {

// The SDK calls expected from connecting and activating the page on a camera with three presets.
// Tests compare this with the whole log, so an extra read during activation breaks the first test
// even if the dialog looks the same.
const char kThreePresetsFilled[] = "CameraGetImageResolution(h);CameraGetImageResolution(h);"
                                   "CameraGetCapability(h)";

// The sensor 2592 x 1944 centres each preset field on it.
const char kPreset1[] =
    "{index=1, \"1280X1024\", field=656,460 1280x1024, size=1280x1024, zoomA=0x0, zoomB=0x0}";
// The region has the same field as preset 2, but index 255 marks it as not a preset. Centring
// gives the offsets: (2592 - 640) / 2 = 976 and (1944 - 480) / 2 = 732; for kPreset1, (2592 -
// 1280) / 2 = 656 and (1944 - 1024) / 2 = 460.
const char kPreset2AsCustom[] =
    "{index=255, \"640X480\", field=976,732 640x480, size=640x480, zoomA=0x0, zoomB=0x0}";

// Holds one page and its dialog at a time. The control helpers need the dialog, so they work
// between OpenPage and ClosePage, while PinResolution and PinFormat ask the pin and also work
// after the page has gone.
class ResolutionPageTest : public PageTest {
protected:
    // The filter, the page on its pin, activated in the host; the call log starts empty.
    void OpenPage()
    {
        CreateFilter();
        // A fatal assertion leaves just the function it stands in, so the failure has to be
        // checked for here, and again by each test after OpenPage.
        if (HasFatalFailure())
            return;
        m_page = CreatePage(kClsidResolutionPage);
        // Cleared before connecting, so the log drops what opening the filter did but keeps every
        // call the page makes while it connects and activates.
        ClearLog();
        m_dialog = ConnectAndActivate(m_page.Get(), m_pin.Get());
        ASSERT_NE(m_dialog, nullptr);
    }
    // Disconnecting is the moment the page hands its choices to the pin, so tests call this before
    // they check the pin. A second call does nothing to the page, because Detach has emptied
    // m_page; TearDown relies on that.
    void ClosePage()
    {
        if (m_page) {
            DeactivateAndDisconnect(m_page.Get());
            // Detach gives the reference to this expression, so the count Release returns is what
            // others still hold. Anything but zero means that a reference was leaked during the
            // page's life.
            EXPECT_EQ(m_page.Detach()->Release(), 0u) << "the page is still referenced";
        }
        m_dialog = nullptr;
    }
    void TearDown() override
    {
        // The page goes first, while the pin it is connected to still exists.
        ClosePage();
        PageTest::TearDown();
    }

    HWND Control(int id) { return GetDlgItem(m_dialog, id); }
    std::string Text(int id) { return WindowText(Control(id)); }
    // SendMessage returns after the dialog has handled the click, so the log and the labels can be
    // checked on the next line. If the click opens a modal dialog, this call does not return until
    // that dialog has closed.
    void Click(int id) { SendMessageA(Control(id), BM_CLICK, 0, 0); }
    // A click notification as the dialog gets it, also for hidden or disabled buttons.
    void Notify(int id)
    {
        // Goes straight to the dialog procedure, past the button, so the button's own state
        // neither blocks the notification nor changes through it.
        SendMessageA(m_dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Control(id)));
    }
    // The mode is read from the Set button, which the page enables in custom mode and disables in
    // preset mode. Without a dialog this would also return true, since a null window counts as not
    // enabled.
    bool InPresetMode() { return !IsWindowEnabled(Control(IDC_SET_ROI)); }
    // What the pin has selected, which can differ from both the camera and the dialog while a page
    // is open. The record starts zeroed so that two of them can be compared with memcmp.
    ResolutionRecord PinResolution()
    {
        ResolutionRecord r = {};
        EXPECT_EQ(m_pinCamera->GetCurrentResolution(&r), S_OK);
        return r;
    }
    int32_t PinFormat()
    {
        // Starts at a value that is neither of the pin's formats used here, 0 and 1, so a call
        // that succeeds without writing the result is noticed.
        int32_t format = -1;
        EXPECT_EQ(m_pinCamera->GetOutputFormat(&format), S_OK);
        return format;
    }

    void ButtonsWhileStreaming(bool pageOnAnotherFilter);

    ComPtr<IPropertyPage> m_page;
    // Not owned: the window goes away when the page is deactivated, and ClosePage then clears the
    // handle.
    HWND m_dialog = nullptr;
};

}  // namespace

TEST_F(ResolutionPageTest, ShowsThePresetsAndTheCurrentPreset)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(LoggedCalls(), kThreePresetsFilled);
    EXPECT_EQ(Text(IDC_SET_ROI), "Set");  // the English dialog

    const char* const descriptions[3] = {"2592X1944", "1280X1024", "640X480"};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int id = IDC_RESOLUTION_FIRST + i;
        EXPECT_EQ(IsWindowVisible(Control(id)) != FALSE, i < 3);
        // Buttons beyond the camera's presets are hidden, not relabelled, so button 3 still has
        // the text \"resolution3\" from the dialog template.
        EXPECT_EQ(Text(id), i < 3 ? descriptions[i] : "resolution" + std::to_string(i));
        // The simulated camera starts at preset 2, the 640 x 480 one, which also gives the label
        // values below.
        EXPECT_EQ(IsChecked(m_dialog, id), i == 2);
        EXPECT_TRUE(IsWindowEnabled(Control(id)));  // hidden ones too
    }
    EXPECT_TRUE(IsChecked(m_dialog, IDC_MODE_PRESET));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_MODE_CUSTOM));
    EXPECT_FALSE(IsWindowEnabled(Control(IDC_SET_ROI)));
    EXPECT_TRUE(IsChecked(m_dialog, IDC_FORMAT_RGB24));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_FORMAT_GRAY8));

    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:640");
    EXPECT_EQ(Text(IDC_FIELD_HEIGHT), "Acquisition field height:480");
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:976");
    EXPECT_EQ(Text(IDC_FIELD_VOFFSET), "isition field vertical offset:732");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:640 X 480");
    EXPECT_FALSE(IsWindowVisible(Control(IDC_ACCESS_MODE)));
    EXPECT_EQ(Text(IDC_ACCESS_MODE), "Pixel array access mode:");

    // Filling the dialog must not count as a change by the user, so the page stays clean and its
    // site hears nothing.
    EXPECT_EQ(m_page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(m_site.StatusChanges(), 0);
    EXPECT_TRUE(SaveWindowPng(m_dialog, ScreenshotPath("page_resolution_154.png")));
}

TEST_F(ResolutionPageTest, ChineseDialogAndLabels)
{
    // Set before OpenPage, so that the language is in force when the page is created and its
    // dialog loaded.
    SetLanguage("Chinese");
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Text(IDC_SET_ROI), "\xC9\xE8\xD6\xC3");  // dialog 153
    EXPECT_EQ(Text(IDC_RESOLUTION_FIRST + 1), "1280X1024");
    // "采集视场宽度(像素：" and the other rows of the message table, followed by the number.
    EXPECT_EQ(Text(IDC_FIELD_WIDTH),
              "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xBF\xED\xB6\xC8(\xCF\xF1\xCB\xD8\xA3\xBA" "640");
    // The literal is split before the digits because a hex escape takes in every hex digit that
    // follows: written in one piece, the digits of 480 would become part of the last escape.
    EXPECT_EQ(Text(IDC_FIELD_HEIGHT),
              "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB8\xDF\xB6\xC8(\xCF\xF1\xCB\xD8\xA3\xBA" "480");
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xCB\xAE\xC6\xBD\xC6\xAB"
                                       "\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8\xA3\xBA" "976");
    EXPECT_EQ(Text(IDC_FIELD_VOFFSET), "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB4\xB9\xD6\xB1\xC6\xAB"
                                       "\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8\xA3\xBA" "732");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "\xD7\xEE\xD6\xD5\xCA\xE4\xB3\xF6\xCD\xBC\xCF\xF1\xB3\xDF"
                                     "\xB4\xE7(\xCF\xF1\xCB\xD8\xA3\xBA" "640 X 480");
    EXPECT_TRUE(SaveWindowPng(m_dialog, ScreenshotPath("page_resolution_153.png")));
}

TEST_F(ResolutionPageTest, EveryTextFitsItsControlInEnglish)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    // Each clipped text is reported as a failure of its own and the loop goes on, so one run lists
    // them all.
    for (const std::string& line : ClippedResolutionPageTexts(m_dialog, 0))
        ADD_FAILURE() << line;
}

TEST_F(ResolutionPageTest, EveryTextFitsItsControlInSimplifiedChinese)
{
    // 936 is the ANSI code page of simplified Chinese. Under another one the labels' bytes would
    // turn into other characters and the measured widths would say nothing, so the test stops
    // here.
    ASSERT_EQ(GetACP(), 936u);
    SetLanguage("Chinese");
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& line : ClippedResolutionPageTexts(m_dialog, 1))
        ADD_FAILURE() << line;
}

TEST_F(ResolutionPageTest, CameraAtACustomRegionOpensInCustomMode)
{
    // 800x600 is not among the presets, which makes the page open in custom mode. The region is
    // centred on the sensor: (2592 - 800) / 2 = 896 and (1944 - 600) / 2 = 672.
    UseConfig("[Color]\nSN=SIM00001\nPresets=2592x1944,1280x1024,640x480\nCurrent=800x600\n");
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(IsChecked(m_dialog, IDC_MODE_CUSTOM));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_MODE_PRESET));
    // No preset is current, so the first button is the one checked, although it is disabled like
    // the rest.
    EXPECT_TRUE(IsChecked(m_dialog, IDC_RESOLUTION_FIRST));
    EXPECT_TRUE(IsWindowEnabled(Control(IDC_SET_ROI)));
    for (int id = IDC_RESOLUTION_FIRST; id <= IDC_RESOLUTION_LAST; ++id)
        EXPECT_FALSE(IsWindowEnabled(Control(id))) << id;
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:800");
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:896");
    EXPECT_EQ(Text(IDC_FIELD_VOFFSET), "isition field vertical offset:672");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:800 X 600");

    // Preset buttons do nothing in custom mode.
    ClearLog();
    // The button is disabled in this mode, so the notification is sent directly to show that the
    // handler itself checks the mode.
    Notify(IDC_RESOLUTION_FIRST + 1);
    EXPECT_EQ(LoggedCalls(), "");
}

TEST_F(ResolutionPageTest, TwentyOfTwentyFivePresetsAndNoButtonForPreset22)
{
    // Preset i measures (1600 - 32i) x (1200 - 24i), so each button's text identifies its preset.
    // The last button, number 19, shows 992X744, and the current preset 22 is 896 x 672.
    std::string ini = "[Color]\nSN=SIM00001\nPresets=";
    for (int i = 0; i < 25; ++i)
        ini += (i ? "," : "") + std::to_string(1600 - 32 * i) + "x" + std::to_string(1200 - 24 * i);
    ini += "\nCurrent=22\n";
    UseConfig(ini.c_str());
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    for (int id = IDC_RESOLUTION_FIRST; id <= IDC_RESOLUTION_LAST; ++id) {
        EXPECT_TRUE(IsWindowVisible(Control(id))) << id;
        // The current preset 22 lies past the last button, so none may be checked; checking a
        // neighbour would show a preset the camera is not using.
        EXPECT_FALSE(IsChecked(m_dialog, id)) << id;
    }
    EXPECT_EQ(Text(IDC_RESOLUTION_LAST), "992X744");
    EXPECT_TRUE(IsChecked(m_dialog, IDC_MODE_PRESET));
    // A preset without a button is still a preset: the mode follows from the camera's resolution,
    // not from whether a button could be checked.
    EXPECT_TRUE(InPresetMode());
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:896 X 672");
}

TEST_F(ResolutionPageTest, LabelsOfAFullSensorPreset)
{
    UseConfig("[Mono]\nSN=SIM00001\nSensor=mono\nPresets=1280x1024,640x512\nCurrent=0\n");
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:1280");
    EXPECT_EQ(Text(IDC_FIELD_HEIGHT), "Acquisition field height:1024");
    // The field starts at the sensor's corner, so this also shows that a zero offset is printed as
    // 0.
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:0");
    EXPECT_EQ(Text(IDC_FIELD_VOFFSET), "isition field vertical offset:0");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:1280 X 1024");
    // A mono camera's pin delivers 8-bit gray.
    EXPECT_TRUE(IsChecked(m_dialog, IDC_FORMAT_GRAY8));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_FORMAT_RGB24));
}

TEST_F(ResolutionPageTest, PresetButtonAppliesThePresetAtOnceAndHandsItOver)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    const ResolutionRecord before = PinResolution();
    ClearLog();
    Click(IDC_RESOLUTION_FIRST + 1);
    // The whole log is compared, so the click must lead to this one call and no further reads or
    // writes.
    EXPECT_EQ(LoggedCalls(), std::string("CameraSetImageResolution(h, ") + kPreset1 + ")");
    EXPECT_TRUE(IsChecked(m_dialog, IDC_RESOLUTION_FIRST + 1));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_RESOLUTION_FIRST + 2));
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:1280");
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:656");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:1280 X 1024");
    // The pin keeps its selection until the page lets go.
    const ResolutionRecord meanwhile = PinResolution();
    // The whole record is compared, so a partial update of the pin while the page is open would be
    // noticed too.
    EXPECT_EQ(memcmp(&meanwhile, &before, sizeof before), 0);
    ClosePage();
    const ResolutionRecord r = PinResolution();
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 1024);
}

TEST_F(ResolutionPageTest, ModeButtonsSwitchBetweenThePresetAndTheRegion)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    // Moves the camera from preset 2 to preset 1 first. The region kept from opening is 640 x 480
    // and the chosen preset is 1280 x 1024, so the two switches below cannot be mistaken for each
    // other.
    Click(IDC_RESOLUTION_FIRST + 1);
    ClearLog();

    // Custom: the region is the camera's resolution when the dialog opened, as a non-preset.
    Click(IDC_MODE_CUSTOM);
    EXPECT_EQ(LoggedCalls(), std::string("CameraSetImageResolution(h, ") + kPreset2AsCustom + ")");
    EXPECT_FALSE(InPresetMode());
    for (int id = IDC_RESOLUTION_FIRST; id <= IDC_RESOLUTION_LAST; ++id)
        EXPECT_FALSE(IsWindowEnabled(Control(id))) << id;
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:640");
    Notify(IDC_MODE_CUSTOM);  // already custom: nothing
    // The log was cleared before the switch, so a count still at 1 shows that the repeated
    // notification set nothing.
    EXPECT_EQ(CountCalls("CameraSetImageResolution"), 1);

    // Preset again: the preset chosen before, not the first one.
    ClearLog();
    Click(IDC_MODE_PRESET);
    EXPECT_EQ(LoggedCalls(), std::string("CameraSetImageResolution(h, ") + kPreset1 + ")");
    EXPECT_TRUE(InPresetMode());
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:1280");
    Notify(IDC_MODE_PRESET);  // already preset: nothing
    EXPECT_EQ(CountCalls("CameraSetImageResolution"), 1);

    // The region is what is handed over when the page ends in custom mode.
    Click(IDC_MODE_CUSTOM);
    ClosePage();
    const ResolutionRecord r = PinResolution();
    EXPECT_EQ(r.index, 255);
    EXPECT_EQ(r.fieldHOffset, 976);
    EXPECT_EQ(r.width, 640);
}

TEST_F(ResolutionPageTest, RefusedModeSwitchTellsTheUserAndKeepsTheMode)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        int button;
        bool presetModeAfter;
    };
    // Custom is refused from preset mode; after a granted switch, preset is refused.
    const Case cases[] = {{IDC_MODE_CUSTOM, true}, {IDC_MODE_PRESET, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // This switch has to be granted, which also needs the fault of the first round to be used
        // up. The new fault is injected after it, so it hits the switch back to preset mode.
        if (c.button == IDC_MODE_PRESET)
            Click(IDC_MODE_CUSTOM);
        const std::string labelBefore = Text(IDC_FIELD_WIDTH);
        m_sim.KvSimInjectFault("CameraSetImageResolution", 0, KvSimStatusNotSupported, 1);
        Click(c.button);
        // The boxes are copied and then cleared, so each round counts its own message alone.
        std::vector<kvtest::CaughtBox> boxes = m_boxes->Boxes();
        m_boxes->Clear();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Operation failed! Error code:-5");
        EXPECT_EQ(boxes[0].caption, "Error");
        EXPECT_EQ(InPresetMode(), c.presetModeAfter);
        EXPECT_EQ(Text(IDC_FIELD_WIDTH), labelBefore);
    }
}

TEST_F(ResolutionPageTest, OutputFormatActsOnTheCameraAndReachesThePinAtDisconnection)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    ClearLog();
    Click(IDC_FORMAT_GRAY8);
    // The camera gets the SDK's format value, while the pin numbers its formats itself: 0 for
    // RGB24 and 1 for gray.
    EXPECT_EQ(LoggedCalls(), "CameraSetIspOutFormat(h, 0x01080001)");
    EXPECT_EQ(PinFormat(), 0);
    ClosePage();
    EXPECT_EQ(PinFormat(), 1);

    // The next page starts from the pin's format and switches back in custom mode as well.
    m_page = CreatePage(kClsidResolutionPage);
    // OpenPage is not used for the second page because it would call CreateFilter again, and this
    // part needs the pin that has just taken the gray format.
    m_dialog = ConnectAndActivate(m_page.Get(), m_pin.Get());
    ASSERT_NE(m_dialog, nullptr);
    EXPECT_TRUE(IsChecked(m_dialog, IDC_FORMAT_GRAY8));
    EXPECT_FALSE(IsChecked(m_dialog, IDC_FORMAT_RGB24));
    Click(IDC_MODE_CUSTOM);
    // Cleared after the mode switch, which sets a resolution, so the log holds the format call
    // alone.
    ClearLog();
    Click(IDC_FORMAT_RGB24);
    EXPECT_EQ(LoggedCalls(), "CameraSetIspOutFormat(h, 0x02180015)");
    ClosePage();
    EXPECT_EQ(PinFormat(), 0);
}

TEST_F(ResolutionPageTest, PageThatWasNeverActivatedHandsNothingOver)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ResolutionRecord preset1 = {};
    // The pin gets a preset and a format other than the ones it starts with, 2 and 0. If the page
    // handed over values it had never read, the checks at the end would fail.
    preset1.index = 1;
    ASSERT_EQ(m_pinCamera->SetResolution(&preset1), S_OK);
    ASSERT_EQ(m_pinCamera->SetOutputFormat(1), S_OK);
    ClearLog();

    ComPtr<IPropertyPage> page = CreatePage(kClsidResolutionPage);
    ASSERT_TRUE(page);
    IUnknown* objects[1] = {m_pin.Get()};
    EXPECT_EQ(page->SetPageSite(&m_site), S_OK);
    EXPECT_EQ(page->SetObjects(1, objects), S_OK);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    // The page is released before the checks, so a handover during its destruction would be caught
    // as well.
    page.Reset();

    EXPECT_EQ(PinResolution().index, 1);
    EXPECT_EQ(PinFormat(), 1);
    // Connecting and disconnecting alone touch no camera; the reads seen in the other tests belong
    // to activation.
    EXPECT_EQ(LoggedCalls(), "");
}

TEST_F(ResolutionPageTest, CameraWithoutPresetsStaysInCustomMode)
{
    // There is no Presets entry, so the mode button has nothing to switch to: the click must
    // neither reach the camera nor leave custom mode.
    UseConfig("[Color]\nSN=SIM00001\nSensorWidth=1280\nSensorHeight=1024\nCurrent=640x480\n");
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    for (int id = IDC_RESOLUTION_FIRST; id <= IDC_RESOLUTION_LAST; ++id)
        EXPECT_FALSE(IsWindowVisible(Control(id))) << id;
    EXPECT_TRUE(IsChecked(m_dialog, IDC_MODE_CUSTOM));
    ClearLog();
    Click(IDC_MODE_PRESET);
    EXPECT_EQ(LoggedCalls(), "");
    EXPECT_FALSE(InPresetMode());
}

TEST_F(ResolutionPageTest, SetButtonAppliesTheConfirmedRegion)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    Click(IDC_MODE_CUSTOM);
    // The catcher would confirm the region dialog as it stands, before the script could enter its
    // numbers.
    m_boxes.reset();  // the script answers the region dialog
    ClearLog();
    {
        // Has to exist before the click, because the click returns only after the region dialog
        // has closed. The script confirms it with offset 100,50 and size 800 x 600.
        RegionDialogScript script(true, 100, 50, 800, 600);
        Click(IDC_SET_ROI);
        EXPECT_TRUE(script.Seen());
    }
    // The order is part of the check: the camera plays before the region dialog opens, the
    // resolution is set while it still plays, and it is stopped last because nothing was streaming
    // before.
    EXPECT_EQ(LoggedCalls(),
              "CameraGetImageResolution(h);CameraPlay(h);CameraCustomizeResolution(h);"
              "CameraSetImageResolution(h, {index=255, \"800X600\", field=100,50 800x600, "
              "size=800x600, zoomA=0x0, zoomB=0x0});CameraStop(h)");
    EXPECT_EQ(Text(IDC_FIELD_WIDTH), "Acquisition field width:800");
    EXPECT_EQ(Text(IDC_FIELD_HEIGHT), "Acquisition field height:600");
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:100");
    EXPECT_EQ(Text(IDC_FIELD_VOFFSET), "isition field vertical offset:50");
    EXPECT_EQ(Text(IDC_OUTPUT_SIZE), "Final output image size:800 X 600");
    ClosePage();
    const ResolutionRecord r = PinResolution();
    EXPECT_EQ(r.index, 255);
    EXPECT_EQ(r.fieldHOffset, 100);
    EXPECT_EQ(r.fieldVOffset, 50);
    EXPECT_EQ(r.width, 800);
    EXPECT_EQ(r.height, 600);
}

TEST_F(ResolutionPageTest, SetButtonCancelledOrRefusedLeavesThePageAndStopsTheCamera)
{
    OpenPage();
    ASSERT_FALSE(HasFatalFailure());
    Click(IDC_MODE_CUSTOM);
    const std::string before = Text(IDC_FIELD_WIDTH) + Text(IDC_FIELD_HOFFSET) + Text(IDC_OUTPUT_SIZE);

    // Cancelled: no message, no resolution set.
    m_boxes.reset();  // the script answers the region dialog
    ClearLog();
    {
        RegionDialogScript script(false, 100, 50, 800, 600);
        Click(IDC_SET_ROI);
        EXPECT_TRUE(script.Seen());
    }
    // Cancelling leaves out the set call but not the stop, so the camera does not go on playing
    // for a dialog that has closed.
    EXPECT_EQ(LoggedCalls(),
              "CameraGetImageResolution(h);CameraPlay(h);CameraCustomizeResolution(h);CameraStop(h)");
    EXPECT_EQ(Text(IDC_FIELD_WIDTH) + Text(IDC_FIELD_HOFFSET) + Text(IDC_OUTPUT_SIZE), before);

    // Refused: the catcher confirms the region dialog as it stands and records the message.
    m_boxes.reset(new kvtest::MessageBoxCatcher());
    ClearLog();
    m_sim.KvSimInjectFault("CameraSetImageResolution", 0, KvSimStatusOutOfRange, 1);
    Click(IDC_SET_ROI);
    std::vector<kvtest::CaughtBox> boxes;
    // The catcher records the region dialog along with real messages. Leaving it out by its title
    // keeps the page's own message, of which there must be exactly one.
    for (const kvtest::CaughtBox& box : m_boxes->Boxes())
        if (box.caption != KVSIM_CUSTOMIZE_TITLE)
            boxes.push_back(box);
    m_boxes->Clear();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Operation failed! Error code:-4");
    EXPECT_EQ(boxes[0].caption, "Error");
    // The stop has to happen on the failure path as well, and once.
    EXPECT_EQ(CountCalls("CameraStop"), 1);
    EXPECT_EQ(Text(IDC_FIELD_WIDTH) + Text(IDC_FIELD_HOFFSET) + Text(IDC_OUTPUT_SIZE), before);
}

TEST_F(ResolutionPageTest, ObjectsThatCannotBeConnected)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IPropertyPage> page = CreatePage(kClsidResolutionPage);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->SetPageSite(&m_site), S_OK);

    IUnknown* none[1] = {nullptr};
    EXPECT_EQ(page->SetObjects(1, none), E_POINTER);
    // An object without the camera interface: refused without a message.
    ComPtr<IPropertyPage> other = CreatePage(kClsidCameraPage);
    IUnknown* noInterface[1] = {other.Get()};
    EXPECT_EQ(page->SetObjects(1, noInterface), E_NOINTERFACE);
    EXPECT_EQ(m_boxes->Count(), 0u);
    RECT rect = {0, 0, 100, 100};
    // A failed SetObjects leaves the page unconnected, so activation is refused, yet the usual
    // disconnection calls below still succeed.
    EXPECT_EQ(page->Activate(m_host->Parent(), &rect, FALSE), E_UNEXPECTED);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
}

TEST_F(ResolutionPageTest, SlotWithoutACameraIsRefusedWithAMessage)
{
    UseConfig("[Other]\nSN=SIM99999\nPresets=640x480\n");  // nothing answers to SIM00001
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    m_boxes->Clear();  // the failed open's own message
    ClearLog();

    ComPtr<IPropertyPage> page = CreatePage(kClsidResolutionPage);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->SetPageSite(&m_site), S_OK);
    IUnknown* objects[1] = {m_pin.Get()};
    // The same code as for an object without the interface, but here the pin is a proper one whose
    // camera did not open, so the user is told.
    EXPECT_EQ(page->SetObjects(1, objects), E_NOINTERFACE);
    std::vector<kvtest::CaughtBox> boxes = m_boxes->Boxes();
    m_boxes->Clear();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Camera is not inited correctly!");
    EXPECT_EQ(boxes[0].caption, "Error");
    RECT rect = {0, 0, 100, 100};
    EXPECT_EQ(page->Activate(m_host->Parent(), &rect, FALSE), E_UNEXPECTED);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    // Counted over all handles, because this slot has no open camera whose calls could be looked
    // up.
    EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraGetImageResolution"), 0);
}

TEST_F(ResolutionPageTest, ConnectedPinRefusesTheResolutionButTakesTheFormat)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IGraphBuilder> graph;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IGraphBuilder, graph.PutVoid()));
    kvtest::CKvTestSink* sink = kvtest::CKvTestSink::Create();
    ASSERT_NE(sink, nullptr);
    ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(m_filter.Get(), L"camera"));
    ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(sink->Filter(), L"sink"));
    // The connection fixes the image size both sides agreed on. This is why the pin later refuses
    // a resolution of another size.
    ASSERT_HRESULT_SUCCEEDED(graph->ConnectDirect(m_pin.Get(), sink->InputPin(), nullptr));
    const ResolutionRecord before = PinResolution();

    m_page = CreatePage(kClsidResolutionPage);
    m_dialog = ConnectAndActivate(m_page.Get(), m_pin.Get());
    ASSERT_NE(m_dialog, nullptr);
    Click(IDC_RESOLUTION_FIRST + 1);
    Click(IDC_FORMAT_GRAY8);
    ClosePage();

    const ResolutionRecord after = PinResolution();
    // The click did set preset 1 on the camera, but the pin must keep the size its connection was
    // made with; the format is taken all the same.
    EXPECT_EQ(memcmp(&after, &before, sizeof before), 0);
    EXPECT_EQ(PinFormat(), 1);

    // The filters leave the graph before it is released, and the test's own reference to the sink
    // goes last.
    graph->RemoveFilter(sink->Filter());
    graph->RemoveFilter(m_filter.Get());
    graph.Reset();
    sink->Release();
}

// The page while a graph streams the camera: none of its buttons stops the camera under the
// stream (the SDK's region dialog plays it, and "Set" leaves it playing), and frames keep
// coming in the type the sink holds. A preset of another size that does not fit the agreed
// buffers ends the stream with EC_ERRORABORT rather than sending stale frames. The stream is
// the page's own pin's, or that of a second filter of the same slot (one camera).
void ResolutionPageTest::ButtonsWhileStreaming(bool pageOnAnotherFilter)
{
    CreateFilter();
    ASSERT_FALSE(HasFatalFailure());
    ComPtr<IBaseFilter> streamingFilter = m_filter;
    ComPtr<IPin> streamingPin = m_pin;
    // The page stays on m_pin in both cases; what changes is the filter that goes into the graph.
    if (pageOnAnotherFilter) {
        ASSERT_HRESULT_SUCCEEDED(CreateModuleObject(kvtest::SlotClsidOf(0), IID_IBaseFilter,
                                                    streamingFilter.PutVoid()));
        streamingPin = kvtest::FindPin(streamingFilter.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(streamingPin);
    }
    ComPtr<IGraphBuilder> graph;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IGraphBuilder, graph.PutVoid()));
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ASSERT_HRESULT_SUCCEEDED(graph->QueryInterface(IID_IMediaControl, control.PutVoid()));
    ASSERT_HRESULT_SUCCEEDED(graph->QueryInterface(IID_IMediaEvent, events.PutVoid()));
    kvtest::CKvTestSink* sink = kvtest::CKvTestSink::Create();
    ASSERT_NE(sink, nullptr);
    ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(streamingFilter.Get(), L"camera"));
    ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(sink->Filter(), L"sink"));
    ASSERT_HRESULT_SUCCEEDED(graph->ConnectDirect(streamingPin.Get(), sink->InputPin(), nullptr));
    const long image = sink->ConnectedType().GetSampleSize();
    // 640 x 480 at 3 bytes a pixel is 921600 bytes. The steps below keep this frame size, and 1280
    // x 1024 needs 3932160, more than four times as much.
    ASSERT_EQ(image, 640 * 480 * 3);

    ASSERT_HRESULT_SUCCEEDED(control->Run());
    // Waits until frames really arrive, so that the page opens on a running stream and not on one
    // still starting.
    ASSERT_TRUE(sink->WaitForSamples(3, 5000));
    m_page = CreatePage(kClsidResolutionPage);
    m_dialog = ConnectAndActivate(m_page.Get(), m_pin.Get());
    ASSERT_NE(m_dialog, nullptr);

    // Each step keeps the 640 x 480 frame; the region moves and the format goes gray and back.
    struct Step {
        const char* name;
        int button;
        int scripted;  // 0: a plain click; 1: the region dialog confirmed; -1: cancelled
    } steps[] = {
        {"custom mode", IDC_MODE_CUSTOM, 0},
        {"Set cancelled", IDC_SET_ROI, -1},
        {"Set confirmed, region moved", IDC_SET_ROI, 1},
        {"gray", IDC_FORMAT_GRAY8, 0},
        {"colour", IDC_FORMAT_RGB24, 0},
    };
    // Carried over from step to step: a sample brings a media type when the type changes, and
    // those after it are measured against the last one seen.
    long current = image;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ClearLog();
        if (step.scripted != 0) {
            m_boxes.reset();  // the script answers the region dialog
            RegionDialogScript script(step.scripted > 0, 100, 50, 640, 480);
            Click(step.button);
            EXPECT_TRUE(script.Seen());
            // The catcher comes back after each scripted step, so that a message box in a later
            // plain click cannot block the test.
            m_boxes.reset(new kvtest::MessageBoxCatcher());
        } else {
            Click(step.button);
        }
        EXPECT_EQ(CountCalls("CameraStop"), 0) << LoggedCalls();
        // Drops the frames delivered before the click had been handled, so the five awaited now
        // prove that the stream survived it.
        sink->Clear();
        EXPECT_TRUE(sink->WaitForSamples(5, 3000)) << sink->Count() << " samples after the click";
        // A gray frame may go out in a gray type the sample carries; each sample fills its type.
        for (const kvtest::SampleRecord& s : sink->Samples()) {
            if (s.hasMediaType)
                current = s.mediaTypeImageSize;
            EXPECT_EQ(s.actualLength, current);
        }
    }
    // The region moved from offset 976 to 100, and the two format changes after it left it there.
    EXPECT_EQ(Text(IDC_FIELD_HOFFSET), "Acquisition field horizontal offset:100");

    // Back to the presets, then one of 1280 x 1024: more than the agreed buffers hold. The
    // stream may already end at the mode switch (its preset is larger too), so the sink is
    // cleared before it.
    sink->Clear();
    Click(IDC_MODE_PRESET);
    Click(IDC_RESOLUTION_FIRST + 1);
    EXPECT_EQ(WaitForSingleObject(sink->EndOfStreamEvent(), 5000), WAIT_OBJECT_0);
    bool aborted = false;
    // Up to 20 waits of 250 ms, about 5 s. Other graph events may come first; each one is freed
    // and passed over until the abort turns up.
    for (int i = 0; i < 20 && !aborted; ++i) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&code, &p1, &p2, 250) != S_OK)
            continue;
        aborted = code == EC_ERRORABORT;
        events->FreeEventParams(code, p1, p2);
    }
    EXPECT_TRUE(aborted);
    for (const kvtest::SampleRecord& s : sink->Samples()) {
        if (s.hasMediaType)
            current = s.mediaTypeImageSize;
        EXPECT_EQ(s.actualLength, current);
    }
    // The graph is stopped before the page closes and the filters are removed, so nothing is taken
    // apart while it runs.
    ASSERT_EQ(control->Stop(), S_OK);

    ClosePage();
    graph->RemoveFilter(sink->Filter());
    graph->RemoveFilter(streamingFilter.Get());
    // Both are interfaces of the graph and hold references to it, so they are released before the
    // graph itself.
    events.Reset();
    control.Reset();
    graph.Reset();
    sink->Release();
}

TEST_F(ResolutionPageTest, ButtonsWhileItsPinStreamsLeaveTheCameraPlaying)
{
    ButtonsWhileStreaming(false);
}

TEST_F(ResolutionPageTest, ButtonsWhileAnotherFilterOfTheSlotStreamsLeaveTheCameraPlaying)
{
    // The page's own pin is in no graph here, so its connection cannot tell the page that the
    // shared camera is streaming.
    ButtonsWhileStreaming(true);
}
