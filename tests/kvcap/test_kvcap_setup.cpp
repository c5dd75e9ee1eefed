// kvcap's registry commands end to end: kvcap.exe runs as a child process, and each command is
// checked against the registry values it wrote (or did not write).
#include "KvcapTestUtil.h"

#include "camera/SlotCatalogue.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvcaptest;

namespace {

// The help test searches the general help and each command's own help for these names. A command
// missing from this list is not checked, so a new one has to be added by hand.
const char* const kCommands[] = {"slots", "setup", "bind", "unbind", "publish", "unpublish",
                                 "register", "unregister", "info", "capture", "preview", "props", "cameras"};

// Adds the quotes and escapes nothing: an argument that ends in a backslash must come with that
// backslash already doubled, or it would escape the closing quote.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// setup accepts this directory, while it refuses an empty one for want of DOZIDARO_X64.dll, so
// that DLL has to lie beside the test binaries.
std::string SdkDir() { return kvtest::BinDir(); }

using KvcapCli = KvcapTest;
using KvcapSetup = KvcapTest;
using KvcapBind = KvcapTest;

TEST_F(KvcapCli, HelpExplainsEveryCommand)
{
    RunResult all = Kvcap("--help");
    EXPECT_EQ(all.exitCode, 0u);
    for (const char* c : kCommands) {
        // The two spaces in front and the one behind keep a short name from matching inside a
        // longer one: "  bind " is not found in "  unbind ".
        EXPECT_NE(all.out.find(std::string("  ") + c + " "), std::string::npos) << c;
        RunResult one = Kvcap(std::string(c) + " --help");
        EXPECT_EQ(one.exitCode, 0u) << c;
        // 13 is the length of "usage: kvcap ", so for "slots" the first 18 characters are
        // compared. The help text must start with the usage line, not merely contain it.
        EXPECT_EQ(one.out.compare(0, 13 + strlen(c), std::string("usage: kvcap ") + c), 0)
            << one.out;
        EXPECT_TRUE(one.err.empty()) << one.err;
    }
    // Options of capture and bind are explained where they belong.
    RunResult capture = Kvcap("capture --help");
    for (const char* word : {"--size", "--format", "--frames", "--seconds", "--set", "--out",
                             "exposure", "gain", "contrast", "saturation", "sharpness", "gamma",
                             "color", "trigger", "fps"})
        EXPECT_NE(capture.out.find(word), std::string::npos) << word;
    RunResult bind = Kvcap("bind --help");
    for (const char* word : {"--sn", "--friendly-name", "--port-type", "--interface",
                             "--product-series", "--link-name", "--instance", "--sensor",
                             "--driver-version", "31 bytes"})
        EXPECT_NE(bind.out.find(word), std::string::npos) << word;
}

TEST_F(KvcapCli, WrongCommandLinesFailWithOneLineAndCode2)
{
    // An empty says means that only the exit code is checked, as for the call without a command,
    // which prints an overview instead of one error line.
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"", ""},  // no command: the overview, code 2
        {"frobnicate", "unknown command 'frobnicate'"},
        {"bind usb1", "--sn SN is required"},
        {"bind usb1 --sn A --colour red", "unknown option --colour"},
        {"bind usb1 --sn A --sn B", "--sn is given twice"},
        {"bind usb1 --sn", "--sn needs a value"},
        {"bind --sn A", "missing SLOT"},
        {"unbind usb1 usb2", "unexpected argument 'usb2'"},
        {"capture usb1 --frames 3 --seconds 1", "not both"},
        {"capture usb1 --frames 0", "--frames must be a whole number"},
        {"capture usb1 --size 640", "--size takes WxH"},
        {"capture usb1 --format yuy2", "--format must be rgb24 or gray8"},
        {"capture usb1 --out frame.jpg", ".png, .bmp or .avi"},
        {"capture usb1 --set focus=3", "--set takes NAME=VALUE"},
    };
    for (const Case& c : cases) {
        RunResult r = Kvcap(c.args);
        EXPECT_EQ(r.exitCode, 2u) << c.args;
        if (*c.says) {
            std::string line = OneErrorLine(r);
            EXPECT_NE(line.find(c.says), std::string::npos) << c.args << " -> " << r.err;
        }
    }
    // One check after the loop covers all the rows. Rows such as "bind usb1 --sn A --colour red"
    // would bind a slot but for their last option, so this shows that the whole command line is
    // judged before the registry is touched.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Korvanta"));
}

TEST_F(KvcapSetup, WritesCompanySdkPathAndLanguage)
{
    const std::string dir = SdkDir();
    // A trailing backslash before the closing quote is doubled, as command lines need.
    RunResult r = Kvcap("setup --sdk-path " + Quote(dir + "\\\\"));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    // No --company was given, so this is the default on a fresh registry. The same name then forms
    // the path of the settings key read below.
    EXPECT_EQ(ReadText("Software\\Didideda Zedozo", "Company"), "Korvanta");
    // Without the trailing separator: the module appends "\DOZIDARO_X64.dll" as it stands.
    EXPECT_EQ(ReadText("Software\\Korvanta\\Settings_X64", "SdkPath"), dir);
    EXPECT_EQ(ReadText("Software\\Korvanta\\Settings_X64", "Language"), "English");

    // The module compares the language case-sensitively: kvcap writes its exact spelling.
    struct Case {
        const char* options;
        const char* company;
        const char* language;
    } cases[] = {
        {"--company KvcapTest --language chinese", "KvcapTest", "Chinese"},
        {"--language TRADCHINESE", "KvcapTest", "TradChinese"},  // the company stays
        {"", "KvcapTest", "TradChinese"},                         // so does the language
        {"--company Korvanta --language English", "Korvanta", "English"},
    };
    // The rows depend on their order, since each runs on the registry the row before left behind.
    // The second row expects KvcapTest without naming it because the first wrote it, and the third
    // expects both values to survive a call that gives only the path.
    for (const Case& c : cases) {
        r = Kvcap("setup --sdk-path " + Quote(dir) + " " + c.options);
        ASSERT_EQ(r.exitCode, 0u) << c.options << ": " << r.err;
        EXPECT_EQ(ReadText("Software\\Didideda Zedozo", "Company"), c.company) << c.options;
        // The settings key is named after the company, so the path has to be rebuilt for each row
        // from the company expected to be in force.
        std::string settings = std::string("Software\\") + c.company + "\\Settings_X64";
        EXPECT_EQ(ReadText(settings, "SdkPath"), dir) << c.options;
        EXPECT_EQ(ReadText(settings, "Language"), c.language) << c.options;
    }
}

TEST_F(KvcapSetup, RefusesWhatTheModuleCouldNotUseAndWritesNothing)
{
    const std::string empty = TempDir("no-sdk");
    const std::string sdk = Quote(SdkDir());
    // An empty says is found at position 0 of any text, so the row with the 250-character path
    // asks only for a failure with a non-empty error line, whatever its wording.
    struct Case {
        std::string args;
        const char* says;
    } cases[] = {
        {"setup --sdk-path " + Quote(empty), "no DOZIDARO_X64.dll in"},
        {"setup --sdk-path " + sdk + " --language Klingon", "--language must be"},
        {"setup --sdk-path " + sdk + " --company " + std::string(64, 'c'), "--company must be 1 to 63"},
        {"setup --sdk-path " + sdk + " --company A\\B", "backslash"},
        {"setup --sdk-path " + Quote(std::string(250, 'd')), ""},
    };
    for (const Case& c : cases) {
        RunResult r = Kvcap(c.args);
        // Any non-zero code will do here, unlike the command line tests, which insist on 2.
        EXPECT_NE(r.exitCode, 0u) << c.args;
        std::string line = OneErrorLine(r);
        EXPECT_FALSE(line.empty()) << c.args << " -> " << r.err;
        EXPECT_NE(line.find(c.says), std::string::npos) << c.args << " -> " << line;
        // Checked inside the loop so that a failure names its row. Three rows pass a usable SDK
        // path with a bad second option, so a setup that wrote values as it went would leave this
        // key behind.
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Didideda Zedozo")) << c.args;
    }
    // 63 bytes is the longest company the SDK loader reads.
    RunResult r = Kvcap("setup --sdk-path " + sdk + " --company " + std::string(63, 'c'));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(ReadText("Software\\Didideda Zedozo", "Company"), std::string(63, 'c'));
    // setup put its settings under a key named after this 63-byte company, apart from the Korvanta
    // and KvcapTest keys of the other tests, so the test removes it itself.
    kvtest::DeleteRegTree("Software\\" + std::string(63, 'c'));
}

TEST_F(KvcapBind, SlotNamesSelectTheSlotsKey)
{
    // Indexes count from 0, USB slots first: usbN is N - 1 and gigeN is 24 + N - 1, so GigE24 is
    // 47. A slot can be given by short name, by full device name, both in any letter case, or by
    // class id in braces.
    struct Case {
        const char* slot;
        int index;
    } cases[] = {
        {"usb1", 0},
        {"USB24", 23},
        {"gige1", 24},
        {"GigE24", 47},
        {"\"Korvanta USB2.0 CAMERA #10\"", 9},
        {"\"korvanta gige camera #3\"", 26},
        {"{F53B54C0-31C6-4147-B369-3415979A8F05}", 29},
    };
    for (const Case& c : cases) {
        // The serial number carries the expected index, for example SN26 for GigE camera #3, so a
        // binding that lands in another slot's key shows up as a wrong or missing value.
        RunResult r = Kvcap(std::string("bind ") + c.slot + " --sn SN" + std::to_string(c.index));
        ASSERT_EQ(r.exitCode, 0u) << c.slot << ": " << r.err;
        EXPECT_EQ(ReadText(CameraKey("Korvanta", c.index), "SN"), "SN" + std::to_string(c.index))
            << c.slot;
    }
    // Nothing else was bound: 7 keys under Cameras.
    HKEY cameras = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Korvanta\\Cameras", 0, KEY_READ, &cameras),
              ERROR_SUCCESS);
    // Starting from 0 makes a failed query fail the comparison below, as the result of
    // RegQueryInfoKeyA is not looked at.
    DWORD subkeys = 0;
    RegQueryInfoKeyA(cameras, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(cameras);
    // The rows of the table name seven different slots. This number has to follow when a row for
    // another slot is added.
    EXPECT_EQ(subkeys, 7u);

    for (const Case& c : cases) {
        RunResult r = Kvcap(std::string("unbind ") + c.slot);
        EXPECT_EQ(r.exitCode, 0u) << c.slot << ": " << r.err;
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, CameraKey("Korvanta", c.index))) << c.slot;
    }
    // The loop has already unbound usb1. Unbinding a free slot still succeeds, so scripts can
    // repeat the command; only the message differs.
    RunResult again = Kvcap("unbind usb1");
    EXPECT_EQ(again.exitCode, 0u);
    EXPECT_NE(again.out.find("was not bound"), std::string::npos) << again.out;
}

TEST_F(KvcapBind, WritesTheNineValuesTheModuleReads)
{
    // Bindings go under the company the module reads.
    ASSERT_EQ(Kvcap("setup --sdk-path " + Quote(SdkDir()) + " --company KvcapTest").exitCode, 0u);

    ASSERT_EQ(Kvcap("bind usb3 --sn ABC123 --no-check").exitCode, 0u);
    ASSERT_EQ(Kvcap("bind gige2 --sn XYZ --no-check").exitCode, 0u);
    // usb3 is index 2 and gige2 is index 25 (24 + 2 - 1). Both keys lie under KvcapTest because
    // the setup above made it the current company.
    const std::string usb = CameraKey("KvcapTest", 2), gige = CameraKey("KvcapTest", 25);
    struct Expect {
        const char* value;
        const char* usb;
        // Left null in the second table, where only the USB slot is bound again and the loop reads
        // only the usb column.
        const char* gige;
    } defaults[] = {
        {"PortType", "USB2.0", "NET-1000M"},  {"Interface", "USB2.0", "GigE"},
        {"ProductSeries", "Korvanta", "Korvanta"}, {"SN", "ABC123", "XYZ"},
        {"FriendlyName", "Korvanta ABC123", "Korvanta XYZ"}, {"LinkName", "ABC123", "XYZ"},
        {"Sensor", "", ""}, {"DriverVersion", "", ""},
    };
    // The defaults that say Korvanta do not follow the company, which is KvcapTest here.
    // FriendlyName and LinkName are derived from the serial number: ABC123 gives "Korvanta ABC123"
    // and "ABC123".
    for (const Expect& e : defaults) {
        EXPECT_EQ(ReadText(usb, e.value), e.usb) << e.value;
        EXPECT_EQ(ReadText(gige, e.value), e.gige) << e.value;
    }
    // Instance is a REG_DWORD: the module takes the first byte of its data as the number.
    std::string data;
    DWORD type = 0;
    ASSERT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, usb, "Instance", &data, &type));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // Instance defaults to 0, stored as the four zero bytes of a REG_DWORD.
    EXPECT_EQ(data, std::string(4, '\0'));

    // Every value given, a 31-byte serial number and a GBK friendly name ("摄像机" plus text).
    const std::string sn31(31, 'S');
    const std::string gbkName = "\xC9\xE3\xCF\xF1\xBB\xFA A";
    RunResult r = Kvcap("bind usb3 --sn " + sn31 + " --friendly-name " + Quote(gbkName) +
                        " --port-type NET-100M --interface Eth0 --product-series KV-200"
                        " --link-name CAM --instance 255 --sensor IMX178 --driver-version 2.1.0 --no-check");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    // The table keeps pointers into sn31 and gbkName, so both strings must stay alive and
    // unchanged until the loop below is done.
    Expect given[] = {
        {"PortType", "NET-100M", nullptr},   {"Interface", "Eth0", nullptr},
        {"ProductSeries", "KV-200", nullptr}, {"SN", sn31.c_str(), nullptr},
        {"FriendlyName", gbkName.c_str(), nullptr}, {"LinkName", "CAM", nullptr},
        {"Sensor", "IMX178", nullptr},        {"DriverVersion", "2.1.0", nullptr},
    };
    for (const Expect& e : given)
        EXPECT_EQ(ReadText(usb, e.value), e.usb) << e.value;
    ASSERT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, usb, "Instance", &data, &type));
    // 255 is the largest instance that fits in one byte, and a little-endian REG_DWORD holds it
    // first: FF 00 00 00. Without the cast a signed char would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(data[0]), 255u);
    // The confirmation repeats the name byte for byte, with no conversion of the GBK bytes on the
    // way out.
    EXPECT_NE(r.out.find(gbkName), std::string::npos) << r.out;
}

TEST_F(KvcapBind, RefusesValuesTheModuleCannotReadAndWritesNothing)
{
    const std::string gbk32(32, '\xB0');  // 16 GBK characters, 32 bytes
    // The length limit is 31 bytes and counts bytes, not characters: the 16 GBK characters are
    // refused as 32 bytes. The slot rows step just outside the valid ranges, 1 to 24 for each
    // kind.
    struct Case {
        std::string args;
        const char* says;
        DWORD code;
    } cases[] = {
        {"bind usb1 --sn " + std::string(32, 'S'), "--sn is 32 bytes", 2},
        {"bind usb1 --sn A --friendly-name \"" + gbk32 + "\"", "--friendly-name is 32 bytes", 2},
        {"bind usb1 --sn A --link-name " + std::string(40, 'L'), "--link-name is 40 bytes", 2},
        {"bind usb1 --sn A --instance 256", "--instance must be", 2},
        {"bind usb1 --sn A --instance -1", "--instance must be", 2},
        {"bind usb0 --sn A", "unknown slot 'usb0'", 2},
        {"bind usb25 --sn A", "unknown slot 'usb25'", 2},
        {"bind gige25 --sn A", "unknown slot 'gige25'", 2},
        {"bind \"Korvanta USB2.0 CAMERA #25\" --sn A", "unknown slot", 2},
        {"bind {F53B54C0-31C6-4147-B369-3415979A8E18} --sn A", "unknown slot", 2},
        {"bind usb1 --sn \"\"", "--sn SN is required", 2},
    };
    for (const Case& c : cases) {
        RunResult r = Kvcap(c.args);
        EXPECT_EQ(r.exitCode, c.code) << c.args;
        std::string line = OneErrorLine(r);
        EXPECT_NE(line.find(c.says), std::string::npos) << c.args << " -> " << r.err;
        // The parent key itself must be absent, so a refused bind may not even create an empty
        // Cameras key on its way to the slot's own.
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Korvanta\\Cameras")) << c.args;
    }
}

TEST_F(KvcapBind, SlotsListsEveryBindingAsTheModuleReadsIt)
{
    ASSERT_EQ(Kvcap("bind usb1 --sn SIM00001 --friendly-name \"SimCam Color\"").exitCode, 0u);
    ASSERT_EQ(Kvcap("bind gige2 --sn SIM00002").exitCode, 0u);
    ASSERT_EQ(Kvcap("bind usb5 --sn HALF").exitCode, 0u);
    // A key the module would reject: one value missing.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, CameraKey("Korvanta", 4).c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // kvcap bind writes all the values, so the gap is made directly in the registry. The key
    // stays, which makes the slot incomplete rather than unbound.
    RegDeleteValueA(key, "Sensor");
    RegCloseKey(key);
    // A name whose first byte is 0xFF: the module names the camera "<LinkName>#<Instance>".
    ASSERT_EQ(Kvcap("bind usb7 --sn FF1 --link-name CAM --instance 2").exitCode, 0u);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, CameraKey("Korvanta", 6).c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    const char ff[] = "\xFFname";
    // sizeof counts the terminating zero, which REG_SZ data should include: one byte of 0xFF, four
    // letters and the zero make 6 bytes.
    RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(ff), sizeof ff);
    RegCloseKey(key);

    RunResult r = Kvcap("slots");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        lines.push_back(r.out.substr(pos, end - pos));
        // A last line without a newline leaves end at npos. Adding 1 to that would wrap to 0 and
        // start the split over without end, so the position is set to the end of the text instead.
        pos = end == std::string::npos ? r.out.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 49u);
    auto lineOf = [&](int slot) { return lines[1 + slot]; };
    for (int i = 0; i < kvcam::kSlotCount; ++i) {
        EXPECT_NE(lineOf(i).find(ClsidText(kvcam::SlotClsid(i))), std::string::npos) << lineOf(i);
        char name[64];
        // The catalogue holds wide names while kvcap's output is read as bytes, so the name is
        // converted to the ANSI code page before the search.
        WideCharToMultiByte(CP_ACP, 0, kvcam::SlotFriendlyName(i), -1, name, sizeof name, nullptr, nullptr);
        EXPECT_NE(lineOf(i).find(name), std::string::npos) << lineOf(i);
        // This test publishes nothing, so each slot must show "no" in the column where a published
        // one shows "yes".
        EXPECT_NE(lineOf(i).find(" no "), std::string::npos) << lineOf(i);
    }
    EXPECT_EQ(lineOf(0).compare(0, 5, "usb1 "), 0);
    EXPECT_NE(lineOf(0).find("SIM00001 \"SimCam Color\""), std::string::npos) << lineOf(0);
    EXPECT_NE(lineOf(25).find("SIM00002 \"Korvanta SIM00002\""), std::string::npos) << lineOf(25);
    EXPECT_NE(lineOf(4).find("incomplete binding: Sensor"), std::string::npos) << lineOf(4);
    EXPECT_NE(lineOf(6).find("FF1 \"CAM#2\""), std::string::npos) << lineOf(6);
    // A slot without a binding is still listed, with a dash at the end in place of the serial
    // number and name.
    EXPECT_EQ(lineOf(1).substr(lineOf(1).size() - 2), " -") << lineOf(1);
}

// Sets the stored mode beside what kvcap shows for it: Mode reads the registry directly and
// SlotsLine runs the command. In these tests 1 goes with "all formats", 0 with "default", and a
// missing value is shown as "default" too.
class KvcapFormats : public KvcapTest {
protected:
    // The slot's CapabilityMode as written: the REG_DWORD's value, -1 when missing or not one.
    long Mode(int slot)
    {
        std::string data;
        DWORD type = 0;
        if (!ReadValue(HKEY_LOCAL_MACHINE, CameraKey("Korvanta", slot), "CapabilityMode", &data,
                       &type) ||
            type != REG_DWORD || data.size() != sizeof(DWORD))
            return -1;
        DWORD value = 0;
        // The registry data arrives as a string of bytes. Copying is sound whatever its alignment,
        // and the size check above guarantees the four bytes.
        memcpy(&value, data.data(), sizeof value);
        return static_cast<long>(value);
    }
    // Runs kvcap anew on each call, so the line reflects the registry at that moment. It skips the
    // heading and the slots before: 25 newlines for slot 24, one for slot 0.
    std::string SlotsLine(int slot)
    {
        RunResult r = Kvcap("slots");
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        size_t pos = 0;
        for (int line = 0; line < 1 + slot && pos != std::string::npos; ++line)
            pos = r.out.find('\n', pos) + 1;
        return r.out.substr(pos, r.out.find('\n', pos) - pos);
    }
};

TEST_F(KvcapFormats, PublishListsEveryFormatUnlessTheDefaultIsAskedAndBindAndSetupSetIt)
{
    SetUpSimCameras();
    // A binding made without a format choice has no CapabilityMode at all, which is different from
    // the 0 written when the default is asked for.
    EXPECT_EQ(Mode(0), -1);
    EXPECT_NE(SlotsLine(0).find(" default "), std::string::npos) << SlotsLine(0);

    RunResult r = Kvcap("publish usb1");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("capabilities: all formats"), std::string::npos) << r.out;
    EXPECT_EQ(Mode(0), 1);
    EXPECT_NE(SlotsLine(0).find(" yes       all formats "), std::string::npos) << SlotsLine(0);

    // The filter lists the simulated colour camera's five sizes twice, RGB24 then Y800.
    r = Kvcap("info usb1");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("capabilities mode: all formats (CapabilityMode in HKLM\\Software\\Korvanta"
                         "\\Cameras\\"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("GetStreamCaps): 10\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   0  2592x1944 rgb24"), std::string::npos) << r.out;
    // Entries 0 to 4 are the five sizes in RGB24, so entry 5 is the first size again, now in Y800.
    EXPECT_NE(r.out.find("   5  2592x1944 y800    8 bits"), std::string::npos) << r.out;
    // Frame intervals are in units of 100 ns: 10000000 / 333333 gives 30.00 fps and 10000000 /
    // 10000000 gives 1.00.
    EXPECT_NE(r.out.find("   4  1280x960 rgb24   24 bits  frame interval 333333..10000000 (30.00..1.00 "
                         "fps)  (the resolution"),
              std::string::npos)
        << r.out;

    // A mono camera streams Y800 in this mode; kvcap captures it as its gray8 all the same.
    ASSERT_EQ(Kvcap("publish gige1").exitCode, 0u);
    r = Kvcap("capture gige1 --frames 3 --quiet");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("  format:  1280x1024 gray8, 8 bits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  lost:    0"), std::string::npos) << r.out;

    r = Kvcap("publish gige1 --formats default");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("capabilities: default"), std::string::npos) << r.out;
    EXPECT_EQ(Mode(24), 0);

    // bind keeps the mode unless told; setup --formats alone sets every bound slot.
    ASSERT_EQ(Kvcap("bind usb1 --sn SIM00001 --friendly-name \"SimCam Color\"").exitCode, 0u);
    // Still the 1 that publish wrote: binding the slot again rewrites its values but leaves the
    // mode alone.
    EXPECT_EQ(Mode(0), 1);
    ASSERT_EQ(Kvcap("bind usb1 --sn SIM00001 --formats default").exitCode, 0u);
    EXPECT_EQ(Mode(0), 0);
    r = Kvcap("setup --formats all");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    // Both bound slots were at 0 just before, so a 1 in each can only come from this setup call.
    EXPECT_EQ(Mode(0), 1);
    EXPECT_EQ(Mode(24), 1);
    EXPECT_EQ(Mode(1), -1) << "an unbound slot gets no key";
    ASSERT_EQ(Kvcap("bind gige1 --sn SIM00002 --formats DEFAULT").exitCode, 0u);
    EXPECT_EQ(Mode(24), 0);
    EXPECT_NE(SlotsLine(24).find(" default "), std::string::npos) << SlotsLine(24);

    // The stored number 1 is not accepted as a spelling of the mode, and an option without its
    // value is refused as well.
    for (const char* wrong : {"publish usb1 --formats some", "bind usb1 --sn X --formats 1",
                              "setup --formats"}) {
        r = Kvcap(wrong);
        EXPECT_EQ(r.exitCode, 2u) << wrong;
        EXPECT_FALSE(OneErrorLine(r).empty()) << wrong << " -> " << r.err;
    }
    // Two of the refused commands name usb1, so its mode must have come through them unchanged.
    EXPECT_EQ(Mode(0), 1);
}

}  // namespace
