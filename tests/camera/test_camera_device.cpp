// Identification of a slot's camera from the registry, and the opening of the camera through the
// simulated SDK: resolution table, output format, exposure and the "No device was found!" box.
#include "CameraTestSim.h"

#include "camera/CameraDevice.h"
#include "camera/CameraSlots.h"
#include "camera/SlotCatalogue.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kvtest;
using camtest::SimConfigFile;
using camtest::SimTest;
using kvcam::AcquireCameraDevice;
using kvcam::CCameraDevice;
using kvcam::ReleaseCameraDevice;

namespace {

// Tests CCameraDevice in two stages. The ReadDeviceInfoTest cases only read a slot's registry key
// into a CameraDevInfo and open no camera. The SimTest cases bind a slot to a serial number and
// call AcquireCameraDevice, which loads the SDK, reads that key and opens the simulated camera.
// CameraSetup, and SimConfigFile where a test needs its own camera, must therefore be in place
// before the acquire. A device that was acquired goes back through ReleaseCameraDevice before they
// are destroyed.
const char kChineseNoDevice[] = "\xC3\xBB\xD3\xD0\xBF\xC9\xD3\xC3\xB5\xC4\xC9\xE8\xB1\xB8";
const char kChineseErrorCaption[] = "\xB4\xED\xCE\xF3";

// Reads the identification of slot 0 as the device would.
bool ReadSlot0(CameraDevInfo* info)
{
    CCameraDevice device;
    // The class ID selects the registry key, so it has to be set before the read. The device is
    // never opened.
    device.SetClsid(kvcam::SlotClsid(0));
    memset(info, 0xCD, sizeof *info);  // fields the reader fills must not keep this
    return device.ReadDeviceInfo(info);
}

class ReadDeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Several cases expect a read to fail because a key or value is absent, and a key left by
        // another program could satisfy it. Both trees go, since the reader can look under either
        // the configured company or "Korvanta".
        DeleteRegTree(kCompanyKey);
        DeleteRegTree("Software\\Korvanta");
    }
};

bool IsZeroed(const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

}  // namespace

TEST_F(ReadDeviceInfoTest, NineValuesFillTheRecordFromTheSlotKey)
{
    ScopedRegKey company(kCompanyKey);
    // The company name is part of the path of the slot key, so it must be the one used in the key
    // below.
    ASSERT_TRUE(company.SetString("Company", "Korvanta"));
    // The key of the first USB2.0 slot, written out.
    ScopedRegKey key("Software\\Korvanta\\Cameras\\{F53B54C0-31C6-4147-B369-3415979A8E00}");
    key.SetString("PortType", "NET-1000M");
    key.SetString("Interface", "GIGE");
    key.SetString("ProductSeries", "KV-SERIES");
    key.SetString("SN", "SN123456");
    key.SetString("FriendlyName", "Line camera");
    key.SetDword("Instance", 3);
    key.SetString("LinkName", "LINK0");
    key.SetString("Sensor", "IMX000");
    key.SetString("DriverVersion", "2.1.0");

    CameraDevInfo info;
    ASSERT_TRUE(ReadSlot0(&info));
    EXPECT_STREQ(info.portType, "NET-1000M");
    EXPECT_STREQ(info.interfaceName, "GIGE");
    EXPECT_STREQ(info.productSeries, "KV-SERIES");
    EXPECT_STREQ(info.serialNumber, "SN123456");
    EXPECT_STREQ(info.friendlyName, "Line camera");
    EXPECT_EQ(info.instance, 3u);
    EXPECT_STREQ(info.linkName, "LINK0");
    EXPECT_STREQ(info.sensor, "IMX000");
    EXPECT_STREQ(info.driverVersion, "2.1.0");
    // Each field is the zeroed 32-byte buffer: nothing of the sentinel after the text.
    EXPECT_TRUE(IsZeroed(info.serialNumber + 8, 24));
    // "NET-1000M" has 9 characters, and 9 + 23 makes the whole 32-byte field, so the terminator
    // and all bytes after it are checked.
    EXPECT_TRUE(IsZeroed(info.portType + 9, 23));
}

TEST_F(ReadDeviceInfoTest, ValueRules)
{
    // The two lengths lie on either side of the limit. SetString stores a terminator as well, so
    // text31 takes 32 bytes and just fits, while text32 takes 33 and makes the read fail.
    const std::string text31(31, 'a'), text32(32, 'b');
    struct Case {
        const char* name;
        // Alters a complete key, so that a case differs from a readable slot only in the rule it
        // names.
        std::function<void(ScopedRegKey&)> change;
        bool found;
        // Null in the cases where the read is expected to fail, as there is then no record to
        // check.
        std::function<void(const CameraDevInfo&)> check;
    };
    // Instance is cut to a single byte: 300 is 0x012C, which leaves 0x2C, or 44, and the text "7"
    // gives its character code. The nine values are all required, so deleting the first, the last
    // or the Instance value each fails the whole read.
    const Case cases[] = {
        {"32 bytes of text with terminator", [&](ScopedRegKey& k) { k.SetString("SN", text31); },
         true, [&](const CameraDevInfo& i) { EXPECT_EQ(std::string(i.serialNumber), text31); }},
        {"32 bytes without terminator: the 32nd becomes the terminator",
         [&](ScopedRegKey& k) { k.SetRaw("Sensor", REG_BINARY, text32.data(), 32); }, true,
         [&](const CameraDevInfo& i) { EXPECT_EQ(std::string(i.sensor), text32.substr(0, 31)); }},
        {"33 bytes", [&](ScopedRegKey& k) { k.SetString("SN", text32); }, false, nullptr},
        {"33 bytes of the last value",
         [&](ScopedRegKey& k) { k.SetRaw("DriverVersion", REG_BINARY, (text32 + "b").data(), 33); },
         false, nullptr},
        {"the type plays no part",
         [](ScopedRegKey& k) { k.SetRaw("PortType", REG_BINARY, "NET-1000M", 9); }, true,
         [](const CameraDevInfo& i) { EXPECT_STREQ(i.portType, "NET-1000M"); }},
        {"Instance: low byte of a dword", [](ScopedRegKey& k) { k.SetDword("Instance", 300); },
         true, [](const CameraDevInfo& i) { EXPECT_EQ(i.instance, 44u); }},
        {"Instance: first byte of a text", [](ScopedRegKey& k) { k.SetString("Instance", "7"); },
         true, [](const CameraDevInfo& i) { EXPECT_EQ(i.instance, static_cast<uint32_t>('7')); }},
        {"friendly name 0xFF: link name and instance",
         [](ScopedRegKey& k) {
             // A first byte of 0xFF asks for a composed name, and the "xyz" after it is ignored.
             // The link name, "#" and the instance give "CAM#2".
             k.SetRaw("FriendlyName", REG_BINARY, "\xFFxyz", 4);
             k.SetString("LinkName", "CAM");
             k.SetDword("Instance", 2);
         },
         true, [](const CameraDevInfo& i) { EXPECT_STREQ(i.friendlyName, "CAM#2"); }},
        {"friendly name 0xFF: cut to 31 characters",
         [&](ScopedRegKey& k) {
             // The composed name would be 29 letters plus "#200", 33 characters in all. The field
             // holds 31 and a terminator, so only "#2" of the suffix is left.
             k.SetRaw("FriendlyName", REG_BINARY, "\xFF", 1);
             k.SetString("LinkName", std::string(29, 'L'));
             k.SetDword("Instance", 200);
         },
         true,
         [](const CameraDevInfo& i) {
             EXPECT_EQ(std::string(i.friendlyName), std::string(29, 'L') + "#2");
         }},
        {"friendly name 0xFE is kept",
         [](ScopedRegKey& k) { k.SetRaw("FriendlyName", REG_BINARY, "\xFEq", 2); }, true,
         [](const CameraDevInfo& i) { EXPECT_STREQ(i.friendlyName, "\xFEq"); }},
        {"no DriverVersion, the last value read",
         [](ScopedRegKey& k) { k.DeleteValue("DriverVersion"); }, false, nullptr},
        {"no PortType, the first value read", [](ScopedRegKey& k) { k.DeleteValue("PortType"); },
         false, nullptr},
        {"no Instance", [](ScopedRegKey& k) { k.DeleteValue("Instance"); }, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so one case's change does not carry over to the next.
        CameraSetup setup;
        ScopedRegKey& key = setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
        c.change(key);
        CameraDevInfo info;
        EXPECT_EQ(ReadSlot0(&info), c.found);
        // The fields are looked at only after a successful read; nothing is required of them after
        // a failed one.
        if (c.found && c.check)
            c.check(info);
    }
}

TEST_F(ReadDeviceInfoTest, KeyIsNamedByTheCompanyReaderAndTheSlot)
{
    CCameraDevice device;
    device.SetClsid(kvcam::SlotClsid(24));
    CameraDevInfo info = {};
    // A null record is answered with false.
    EXPECT_FALSE(device.ReadDeviceInfo(nullptr));
    {
        // No key for this slot; a key for another slot does not count.
        CameraSetup setup;
        // The device asks for slot 24, so this complete key for slot 0 must not be taken in its
        // place.
        setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
        EXPECT_FALSE(device.ReadDeviceInfo(&info));
        setup.BindSlot(kvcam::SlotClsid(24), "SIM00002");
        EXPECT_TRUE(device.ReadDeviceInfo(&info));
        EXPECT_STREQ(info.serialNumber, "SIM00002");
    }
    {
        // A binary "Company" is no name for the keys: they are looked for under "Korvanta".
        CameraSetup setup("BinCo");
        // The same name as before, five letters and a terminator, but stored as binary. Only the
        // value's type is different.
        ASSERT_TRUE(setup.CompanyKey().SetRaw("Company", REG_BINARY, "BinCo", 6));
        // A complete key under "BinCo" makes the failed read below meaningful: it shows that the
        // binary name was not used.
        setup.BindSlot(kvcam::SlotClsid(24), "SIM00002");
        EXPECT_FALSE(device.ReadDeviceInfo(&info));
        ScopedRegKey korvanta(CameraKeyPath("Korvanta", kvcam::SlotClsid(24)));
        // One text serves for all nine values, Instance included, since the reader does not look
        // at the type. The serial "K" then tells this key from the "SIM00002" one.
        for (const char* name : {"PortType", "Interface", "ProductSeries", "SN", "FriendlyName",
                                 "Instance", "LinkName", "Sensor", "DriverVersion"})
            korvanta.SetString(name, "K");
        EXPECT_TRUE(device.ReadDeviceInfo(&info));
        EXPECT_STREQ(info.serialNumber, "K");
    }
}

namespace {

std::string PresetList(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        // No two presets have the same size, so a shifted or repeated table entry shows up. Entry
        // 0 is 100x50, entry 1 is 110x55, and entry 24 is 340x170, well inside the 2000x2000
        // sensor.
        const int side = 100 + 10 * i;
        list += (i ? "," : "") + std::to_string(side) + "x" + std::to_string(side / 2);
    }
    return list;
}

}  // namespace

TEST_F(SimTest, OpenBuildsTheResolutionTable)
{
    struct Case {
        int presets;          // reported by the camera
        const char* current;  // the camera's resolution at open: a preset number or WxH
        int currentWidth;
        int currentHeight;
    };
    // The counts lie around the limit of 20 presets: none, a few, exactly full, and five too many.
    const Case cases[] = {
        {0, "640x480", 640, 480},
        {3, "1", 110, 55},  // a preset, listed again last as index 255
        {20, "800x600", 800, 600},
        {25, "800x600", 800, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presets);
        std::string ini = "[Table]\nSN=SIMTABLE\nSensor=color\nSensorWidth=2000\nSensorHeight=2000\n";
        // With no presets the line is left out altogether, not written with an empty list.
        if (c.presets)
            ini += "Presets=" + PresetList(c.presets) + "\n";
        ini += std::string("Current=") + c.current + "\n";
        SimConfigFile config(m_sim, ini);
        CameraSetup setup;
        setup.BindSlot(kvcam::SlotClsid(0), "SIMTABLE");

        CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(0));
        ASSERT_NE(device, nullptr);
        // At most 20 presets are kept and the current resolution is added after them. With 25
        // reported, kept is 20, the count is 21 and the current entry is number 20.
        const int kept = c.presets > 20 ? 20 : c.presets;
        ResolutionRecord table[kvcam::kResolutionTableSize];
        int32_t count = 0;
        int32_t current = 0;
        device->TableForTest(table, &count, &current);
        EXPECT_EQ(count, kept + 1);
        EXPECT_EQ(current, kept);
        EXPECT_EQ(device->Capability().resolutionPresetCount, kept);
        for (int i = 0; i < kept; ++i) {
            const ResolutionRecord& entry = table[i];
            EXPECT_EQ(entry.index, i);
            EXPECT_EQ(entry.width, 100 + 10 * i);
            EXPECT_EQ(entry.height, (100 + 10 * i) / 2);
            // Compares whole records, so fields that are not checked by name must also come over
            // from the capability unchanged.
            EXPECT_EQ(memcmp(&entry, &device->Capability().resolutionPresets[i], sizeof entry), 0);
        }
        const ResolutionRecord& last = table[kept];
        EXPECT_EQ(last.index, 255);
        EXPECT_EQ(last.width, c.currentWidth);
        EXPECT_EQ(last.height, c.currentHeight);
        // Rows past the count must be zero, so presets beyond the limit may not leave traces
        // there.
        for (int i = kept + 1; i < kvcam::kResolutionTableSize; ++i)
            EXPECT_TRUE(IsZeroed(&table[i], sizeof(ResolutionRecord))) << i;
        ReleaseCameraDevice(device);
    }
}

TEST_F(SimTest, OpenChoosesTheOutputFormatBySensorAndReadsTheExposure)
{
    struct Case {
        int slot;
        const char* serialNumber;
        int32_t isMono;
        UINT format;
    };
    const Case cases[] = {
        {0, "SIM00001", 0, IspFormatBgr24},
        {24, "SIM00002", 1, IspFormatMono8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serialNumber);
        CameraSetup setup;
        setup.BindSlot(kvcam::SlotClsid(c.slot), c.serialNumber, c.slot ? "NET-1000M" : "USB2.0");
        CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(c.slot));
        ASSERT_NE(device, nullptr);
        EXPECT_NE(device->Handle(), 0);
        EXPECT_EQ(device->IsMono() ? 1 : 0, c.isMono);
        UINT format = 0;
        // Asked of the SDK and not of the device object, so this shows what the camera was really
        // set to.
        EXPECT_EQ(kvcam::g_cameraSdk.CameraGetIspOutFormat(device->Handle(), &format), 0);
        EXPECT_EQ(format, c.format);
        EXPECT_STREQ(device->DevInfo().serialNumber, c.serialNumber);
        EXPECT_TRUE(device->Clsid() == kvcam::SlotClsid(c.slot));
        // The values the slot table gives a new device, untouched by the open.
        EXPECT_EQ(device->m_hue, 0);
        EXPECT_EQ(device->m_backlightCompensation, 0);
        EXPECT_EQ(device->m_whiteBalance, 0x7FFFFFFF);
        EXPECT_EQ(device->FixedInterval(), 0);
        EXPECT_EQ(device->CameraRate().serial, 0u);
        EXPECT_EQ(device->FrameDuration(), 200000);
        double exposure = 0;
        ASSERT_EQ(kvcam::g_cameraSdk.CameraGetExposureTime(device->Handle(), &exposure), 0);
        // Brightness carries the exposure in whole microseconds, and m_exposure the same time in
        // units of 100 microseconds. Both are cut, not rounded.
        EXPECT_EQ(device->m_brightness, static_cast<int32_t>(exposure));
        EXPECT_EQ(device->m_exposure, static_cast<int32_t>(exposure / 100.0));
        ReleaseCameraDevice(device);
    }
}

TEST_F(SimTest, ExposureIsTruncatedTowardZeroAndKeptAtZeroWhenUnreadable)
{
    // The value tells cutting from rounding: 12345.9 gives 12345, where rounding would give 12346.
    // Divided by 100 it is 123.459, which gives 123.
    SimConfigFile config(m_sim, "[E]\nSN=SIMEXPO\nPresets=640x480\nExposureUs=12345.9\n");
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(0), "SIMEXPO");
    CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_brightness, 12345);
    EXPECT_EQ(device->m_exposure, 123);
    // Given back first, so that the next acquire opens the camera again and reads the exposure
    // with the fault in place.
    ReleaseCameraDevice(device);

    // A failed exposure read does not fail the open; both values just stay at zero.
    m_sim.KvSimInjectFault("CameraGetExposureTime", 0, -1, KVSIM_ALWAYS);
    device = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_brightness, 0);
    EXPECT_EQ(device->m_exposure, 0);
    ReleaseCameraDevice(device);
}

TEST_F(SimTest, FailedCameraInitShowsNothingAndLeavesNothingOpen)
{
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
    // The fault is used up by one call, so the unknown camera further down fails for its own
    // reason.
    m_sim.KvSimInjectFault("CameraInit", 0, KvSimStatusNoDevice, 1);
    MessageBoxCatcher boxes;
    EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(0)), nullptr);
    // The box belongs to a slot without a usable key. Here the key was read and the SDK refused
    // the camera, which is reported by the null result alone.
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(Calls("CameraInit"), 1);
    EXPECT_EQ(Calls("CameraUnInit"), 0);  // no handle was obtained
    EXPECT_EQ(Calls("CameraGetCapability"), 0);
    // A failed open must not leave a reference on the slot.
    EXPECT_EQ(kvcam::CameraSlotRefCount(0), 0);
    // A camera the simulator does not know fails the same way.
    setup.BindSlot(kvcam::SlotClsid(1), "SIM-UNKNOWN");
    EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(1)), nullptr);
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(SimTest, NoDeviceFoundInTheLanguageOfTheLastSuccessfulLoad)
{
    // The expected Chinese texts are bytes of this code page, so under another one the comparison
    // would mean nothing.
    ASSERT_EQ(GetACP(), 936u);
    // Slot 1 has no key: the loader succeeds, publishes its language, and the box follows it.
    struct Step {
        const char* language;
        const char* sdkPath;  // null: the bin directory
        std::string text;
        std::string caption;
        int32_t languageAfter;
    };
    // The order matters, because the published language carries over from step to step. The first
    // load sets 1, the failed one leaves 1 although its setup says English, and the last sets 0.
    const Step steps[] = {
        {"Chinese", nullptr, kChineseNoDevice, kChineseErrorCaption, 1},
        // A failed load shows its own (English) message and publishes nothing.
        {"English", "C:\\kvtest-no-such-dir",
         "Failed to load file[C:\\kvtest-no-such-dir\\DOZIDARO_X64.dll] ,put the file on the "
         "directory or re-install the platform and try again!  Err ",
         "Error", 1},
        {"English", nullptr, "No device was found!", "Error", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.language);
        CameraSetup setup(kDefaultTestCompany, s.language, s.sdkPath ? s.sdkPath : BinDir());
        MessageBoxCatcher boxes;
        EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(1)), nullptr);
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), 1u);
        // Only the beginning is compared, since the load message goes on with an error number
        // after "Err ".
        EXPECT_EQ(shown[0].text.substr(0, s.text.size()), s.text);
        EXPECT_EQ(shown[0].caption, s.caption);
        EXPECT_EQ(kvcam::GetLanguageIndex(), s.languageAfter);
        // CameraSdkInit was given the published language.
        EXPECT_EQ(m_sim.KvSimGetLanguage(), s.languageAfter);
    }
    // No step gets as far as a camera: either the load fails or the slot has no key.
    EXPECT_EQ(Calls("CameraInit"), 0);
}
