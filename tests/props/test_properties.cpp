// VideoProcAmp and CameraControl on an opened simulated camera: ranges, accepted values, the SDK
// calls each property makes, stored values, and what a failing call leaves untouched.
#include "PropsFixture.h"

#include <climits>
#include <new>
#include <vector>

namespace proptest {
namespace {

using namespace kvcam;

// Checks the property functions against tables of cases, then the COM base classes that stand in
// front of them. The camera tests open the simulator with a known configuration, clear its call
// log, make one property call and compare outputs and logged calls, so a change in the number or
// order of SDK calls fails a test as surely as a wrong value. State can be set directly through
// g_cameraSdk, which bypasses the device object and so separates values read from the SDK from
// stored ones. This struct gathers the outputs of a call, each starting at kSentinel so that an
// unwritten one shows. The last test needs no camera and uses a recording implementation instead.
struct Outputs {
    LONG min = kSentinel;
    LONG max = kSentinel;
    LONG step = kSentinel;
    LONG def = kSentinel;
    LONG flags = kSentinel;
    LONG value = kSentinel;
};

// ---- VideoProcAmp -----------------------------------------------------------------------------

struct RangeCase {
    LONG property;
    LONG min;
    LONG max;
    LONG step;
    // Gain has no fixed default: it is the lower bound of the range, 100 here and -10 in
    // GainIsComparedUnsigned.
    LONG def;
};

// The named ranges are those of kDefaultIni.
const RangeCase kRanges[] = {
    {VideoProcAmp_Brightness, 1, INT_MAX, 1, 10000},
    {VideoProcAmp_Contrast, -20, 180, 1, 100},
    {VideoProcAmp_Hue, 0, 500, 1, 0},
    {VideoProcAmp_Saturation, 5, 195, 1, 100},
    {VideoProcAmp_Sharpness, -3, 90, 1, 0},
    {VideoProcAmp_Gamma, 10, 240, 1, 100},
    {VideoProcAmp_ColorEnable, 0, 1, 1, 1},
    {VideoProcAmp_WhiteBalance, 0, INT_MAX, 1, 0},
    {VideoProcAmp_BacklightCompensation, 0, 100, 1, 0},
    {VideoProcAmp_Gain, 100, 1600, 1, 100},
};

TEST_F(PropsTest, VideoProcAmpRangesComeFromTheCapability)
{
    Open();
    for (const RangeCase& c : kRanges) {
        SCOPED_TRACE("property " + std::to_string(c.property));
        Outputs o;
        EXPECT_EQ(VideoProcAmpGetRange(Camera(), c.property, &o.min, &o.max, &o.step, &o.def,
                                       &o.flags),
                  S_OK);
        EXPECT_EQ(o.min, c.min);
        EXPECT_EQ(o.max, c.max);
        EXPECT_EQ(o.step, c.step);
        EXPECT_EQ(o.def, c.def);
        EXPECT_EQ(o.flags, VideoProcAmp_Flags_Manual);
    }
    // The log covers all ten properties. CameraControlGetRange differs: it asks the SDK on each
    // call.
    EXPECT_EQ(LoggedCalls(), "") << "ranges are those Open stored";
}

struct SetCase {
    LONG property;
    LONG value;
    HRESULT hr;
    // Empty for refused values, and also for Hue and BacklightCompensation, which are accepted and
    // stored without reaching the SDK.
    const char* calls;  // SDK calls of the Set
};

// Most rows come in sets that try both bounds and the values one step outside them. Brightness
// asks for the AE state first because that decides where the value goes. ColorEnable is inverted
// on its way to the SDK: 0 turns monochrome on. The largest WhiteBalance value is within range but
// is no command, so it makes no call. The rows share one camera, so a refused value must leave the
// one the row before it set.
const SetCase kSets[] = {
    {VideoProcAmp_Brightness, 0, E_INVALIDARG, ""},
    {VideoProcAmp_Brightness, -5000, E_INVALIDARG, ""},
    {VideoProcAmp_Brightness, 1, S_OK, "CameraGetAeState(h);CameraSetExposureTime(h, 1.000)"},
    {VideoProcAmp_Brightness, INT_MAX, S_OK,
     "CameraGetAeState(h);CameraSetExposureTime(h, 2147483647.000)"},
    {VideoProcAmp_Contrast, -21, E_INVALIDARG, ""},
    {VideoProcAmp_Contrast, -20, S_OK, "CameraSetContrast(h, -20)"},
    {VideoProcAmp_Contrast, 180, S_OK, "CameraSetContrast(h, 180)"},
    {VideoProcAmp_Contrast, 181, E_INVALIDARG, ""},
    {VideoProcAmp_Hue, -1, E_INVALIDARG, ""},
    {VideoProcAmp_Hue, 0, S_OK, ""},
    {VideoProcAmp_Hue, 500, S_OK, ""},
    {VideoProcAmp_Hue, 501, E_INVALIDARG, ""},
    {VideoProcAmp_Saturation, 4, E_INVALIDARG, ""},
    {VideoProcAmp_Saturation, 5, S_OK, "CameraSetSaturation(h, 5)"},
    {VideoProcAmp_Saturation, 195, S_OK, "CameraSetSaturation(h, 195)"},
    {VideoProcAmp_Saturation, 196, E_INVALIDARG, ""},
    {VideoProcAmp_Sharpness, -4, E_INVALIDARG, ""},
    {VideoProcAmp_Sharpness, -3, S_OK, "CameraSetSharpness(h, -3)"},
    {VideoProcAmp_Sharpness, 90, S_OK, "CameraSetSharpness(h, 90)"},
    {VideoProcAmp_Sharpness, 91, E_INVALIDARG, ""},
    {VideoProcAmp_Gamma, 9, E_INVALIDARG, ""},
    {VideoProcAmp_Gamma, 10, S_OK, "CameraSetGamma(h, 10)"},
    {VideoProcAmp_Gamma, 240, S_OK, "CameraSetGamma(h, 240)"},
    {VideoProcAmp_Gamma, 241, E_INVALIDARG, ""},
    {VideoProcAmp_ColorEnable, -1, E_INVALIDARG, ""},
    {VideoProcAmp_ColorEnable, 0, S_OK, "CameraSetMonochrome(h, 1)"},
    {VideoProcAmp_ColorEnable, 1, S_OK, "CameraSetMonochrome(h, 0)"},
    {VideoProcAmp_ColorEnable, 2, E_INVALIDARG, ""},
    {VideoProcAmp_WhiteBalance, -1, E_INVALIDARG, ""},
    {VideoProcAmp_WhiteBalance, INT_MIN, E_INVALIDARG, ""},
    {VideoProcAmp_WhiteBalance, 0, S_OK, "CameraSetTriggerMode(h, 0)"},
    {VideoProcAmp_WhiteBalance, INT_MAX, S_OK, ""},
    {VideoProcAmp_BacklightCompensation, -1, E_INVALIDARG, ""},
    {VideoProcAmp_BacklightCompensation, 0, S_OK, ""},
    {VideoProcAmp_BacklightCompensation, 100, S_OK, ""},
    {VideoProcAmp_BacklightCompensation, 101, E_INVALIDARG, ""},
    {VideoProcAmp_Gain, 99, E_INVALIDARG, ""},
    {VideoProcAmp_Gain, 100, S_OK, "CameraSetAnalogGain(h, 100)"},
    {VideoProcAmp_Gain, 1600, S_OK, "CameraSetAnalogGain(h, 1600)"},
    {VideoProcAmp_Gain, 1601, E_INVALIDARG, ""},
    {VideoProcAmp_Gain, -1, E_INVALIDARG, ""},
    {VideoProcAmp_Gain, INT_MIN, E_INVALIDARG, ""},
};

// Set, then Get: an accepted value reads back (stored, or as the SDK now holds it); a refused
// one makes no SDK call and leaves the property as it was.
TEST_F(PropsTest, VideoProcAmpSetAcceptsItsRangeOnly)
{
    Open();
    for (const SetCase& c : kSets) {
        SCOPED_TRACE("property " + std::to_string(c.property) + " value " +
                     std::to_string(c.value));
        LONG before = kSentinel;
        LONG flags = kSentinel;
        // An ASSERT, because a refused Set is judged against this value; without it the later
        // comparison would mean nothing.
        ASSERT_EQ(VideoProcAmpGet(Camera(), c.property, &before, &flags), S_OK);
        // For some properties the Get above reads the SDK, and that call must not be counted as
        // part of the Set.
        ClearLog();
        EXPECT_EQ(VideoProcAmpSet(Camera(), c.property, c.value, VideoProcAmp_Flags_Manual), c.hr);
        EXPECT_EQ(LoggedCalls(), c.calls);
        LONG after = kSentinel;
        EXPECT_EQ(VideoProcAmpGet(Camera(), c.property, &after, &flags), S_OK);
        // For Contrast, 180 is accepted and reads back; the next row's 181 is refused, so 180 must
        // still be there.
        EXPECT_EQ(after, c.hr == S_OK ? c.value : before);
    }
}

// Gain bounds are compared as unsigned numbers: a negative gain is refused even by a camera
// whose range starts below zero.
TEST_F(PropsTest, GainIsComparedUnsigned)
{
    // The added lines fall into the [Color] section that kDefaultIni ends in, and they repeat keys
    // it already has. The test relies on the later line winning, which the range check below
    // confirms.
    const std::string ini = std::string(kDefaultIni) + "GainMin=-10\nGainMax=50\nGain=0\n";
    Open(ini.c_str());
    // As an unsigned number -5 is 4294967291, far above the maximum of 50, although as a signed
    // number it would lie between -10 and 50.
    EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_Gain, -5, 0), E_INVALIDARG);
    EXPECT_EQ(LoggedCalls(), "");
    Outputs o;
    EXPECT_EQ(VideoProcAmpGetRange(Camera(), VideoProcAmp_Gain, &o.min, &o.max, &o.step, &o.def,
                                   &o.flags),
              S_OK);
    // The range itself is still reported with its sign; only the comparison in Set is unsigned.
    EXPECT_EQ(o.min, -10);
    EXPECT_EQ(o.max, 50);
    EXPECT_EQ(o.def, -10);
}

// An empty call list marks a property whose Get answers from the value kept in the device object.
struct GetCase {
    LONG property;
    const char* calls;  // SDK calls of the Get
};

const GetCase kGets[] = {
    {VideoProcAmp_Brightness, ""},
    {VideoProcAmp_Contrast, "CameraGetContrast(h)"},
    {VideoProcAmp_Hue, ""},
    {VideoProcAmp_Saturation, "CameraGetSaturation(h)"},
    {VideoProcAmp_Sharpness, "CameraGetSharpness(h)"},
    {VideoProcAmp_Gamma, "CameraGetGamma(h)"},
    {VideoProcAmp_ColorEnable, "CameraGetMonochrome(h)"},
    {VideoProcAmp_WhiteBalance, ""},
    {VideoProcAmp_BacklightCompensation, ""},
    {VideoProcAmp_Gain, "CameraGetAnalogGain(h)"},
};

TEST_F(PropsTest, VideoProcAmpGetReadsTheSdkOrTheStoredValue)
{
    Open();
    const int h = Handle();
    // These calls go round the device object, so a Get that answered from a copy made at Open
    // would miss them.
    g_cameraSdk.CameraSetContrast(h, 150);
    g_cameraSdk.CameraSetSaturation(h, 77);
    g_cameraSdk.CameraSetSharpness(h, 42);
    g_cameraSdk.CameraSetGamma(h, 222);
    g_cameraSdk.CameraSetAnalogGain(h, 800);
    g_cameraSdk.CameraSetMonochrome(h, 1);
    ClearLog();
    // Indexed by property number, so the order must follow the VideoProcAmp constants from
    // Brightness, 0, to Gain, 9. Brightness is the configured 12345.9 us cut to whole
    // microseconds, and ColorEnable is 0 because monochrome was switched on above.
    const LONG expected[] = {12345, 150, 0, 77, 42, 222, 0, 0x7FFFFFFF, 0, 800};
    for (const GetCase& c : kGets) {
        SCOPED_TRACE("property " + std::to_string(c.property));
        Outputs o;
        EXPECT_EQ(VideoProcAmpGet(Camera(), c.property, &o.value, &o.flags), S_OK);
        EXPECT_EQ(o.value, expected[c.property]);
        EXPECT_EQ(o.flags, VideoProcAmp_Flags_Manual);
        EXPECT_EQ(LoggedCalls(), c.calls);
        // Each row compares the whole log, so it has to be empty again before the next Get.
        ClearLog();
    }
    // Colour on when the SDK's monochrome switch is off.
    g_cameraSdk.CameraSetMonochrome(h, 0);
    Outputs o;
    EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_ColorEnable, &o.value, &o.flags), S_OK);
    EXPECT_EQ(o.value, 1);
}

TEST_F(PropsTest, VideoProcAmpPropertyOutsideTheTableTouchesOnlyTheFlags)
{
    Open();
    // 10 is the first number after Gain; the negative ones would slip past a check that tests the
    // upper bound alone.
    for (LONG property : {10L, 11L, 100L, -1L, LONG_MIN}) {
        SCOPED_TRACE("property " + std::to_string(property));
        Outputs o;
        EXPECT_EQ(VideoProcAmpGetRange(Camera(), property, &o.min, &o.max, &o.step, &o.def,
                                       &o.flags),
                  S_OK);
        // The flags are written and S_OK returned although the property is unknown, so a caller
        // cannot learn from the result that the other outputs were left alone.
        EXPECT_EQ(o.flags, VideoProcAmp_Flags_Manual);
        EXPECT_EQ(o.min, kSentinel);
        EXPECT_EQ(o.max, kSentinel);
        EXPECT_EQ(o.step, kSentinel);
        EXPECT_EQ(o.def, kSentinel);

        Outputs g;
        EXPECT_EQ(VideoProcAmpGet(Camera(), property, &g.value, &g.flags), S_OK);
        EXPECT_EQ(g.flags, VideoProcAmp_Flags_Manual);
        EXPECT_EQ(g.value, kSentinel);

        // An unknown property is accepted and ignored; the empty log after the loop shows that
        // nothing reached the SDK.
        EXPECT_EQ(VideoProcAmpSet(Camera(), property, 5, 0), S_OK);
        // Value outputs it does not write may be null.
        LONG flags = kSentinel;
        EXPECT_EQ(VideoProcAmpGetRange(Camera(), property, nullptr, nullptr, nullptr, nullptr,
                                       &flags),
                  S_OK);
        EXPECT_EQ(VideoProcAmpGet(Camera(), property, nullptr, &flags), S_OK);
    }
    EXPECT_EQ(LoggedCalls(), "");
}

// Brightness is the exposure time in manual mode and the AE target in auto mode; the stored
// value is what Get reports, whatever auto exposure does afterwards.
TEST_F(PropsTest, BrightnessFollowsTheExposureMode)
{
    Open();
    const int h = Handle();
    // 5000 appears under both modes: the same number becomes an exposure time in manual mode and
    // an AE target in auto mode. The last row goes back to manual to show that the mode is read
    // for each Set and not remembered.
    struct {
        int aeState;
        LONG value;
        const char* calls;
    } cases[] = {
        {0, 5000, "CameraGetAeState(h);CameraSetExposureTime(h, 5000.000)"},
        {1, 5000, "CameraGetAeState(h);CameraSetAeTarget(h, 5000)"},
        {1, 77, "CameraGetAeState(h);CameraSetAeTarget(h, 77)"},
        {0, 33333, "CameraGetAeState(h);CameraSetExposureTime(h, 33333.000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("AE " + std::to_string(c.aeState) + " value " + std::to_string(c.value));
        // Switched directly in the SDK, so the Set can learn of the mode only by asking for it;
        // the log is then cleared of this call.
        g_cameraSdk.CameraSetAeState(h, c.aeState);
        ClearLog();
        EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_Brightness, c.value, 0), S_OK);
        EXPECT_EQ(LoggedCalls(), c.calls);
        Outputs o;
        EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_Brightness, &o.value, &o.flags), S_OK);
        EXPECT_EQ(o.value, c.value);
    }
    // Brightness and CameraControl Exposure are separate values.
    Outputs o;
    // The last Brightness was 33333 us, which would read as 333 here if the two properties shared
    // a value.
    EXPECT_EQ(CameraControlGet(Camera(), CameraControl_Exposure, &o.value, &o.flags), S_OK);
    EXPECT_EQ(o.value, 123) << "the exposure Open read (12345.9 us), in 100 us units";
}

TEST_F(PropsTest, FailingSdkCallsStillStoreAndSucceed)
{
    Open();
    // These faults stay in force for the calls below, including the CameraControl Set, which
    // therefore cannot read the AE state either.
    for (const char* op : {"CameraGetAeState", "CameraSetExposureTime", "CameraSetContrast"}) {
        m_sim.KvSimInjectFault(op, 0, -1, KVSIM_ALWAYS);
    }
    // With the AE state unreadable the value goes out as an exposure time, as in manual mode. That
    // call fails too, and the value is stored all the same.
    EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_Brightness, 4321, 0), S_OK);
    EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_Contrast, 50, 0), S_OK);
    EXPECT_EQ(LoggedCalls(),
              "CameraGetAeState(h);CameraSetExposureTime(h, 4321.000);CameraSetContrast(h, 50)");
    Outputs o;
    EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_Brightness, &o.value, &o.flags), S_OK);
    EXPECT_EQ(o.value, 4321);
    // Flags of 0 name no mode, so the AE state has to decide and its read fails. The 300 that
    // comes back proves manual mode: auto would have replaced it by 120.
    EXPECT_EQ(CameraControlSet(Camera(), CameraControl_Exposure, 300, 0), S_OK);
    EXPECT_EQ(CameraControlGet(Camera(), CameraControl_Exposure, &o.value, &o.flags), S_OK);
    EXPECT_EQ(o.value, 300) << "an unreadable AE state counts as manual";
    // A failed read leaves the answer 0, never stack garbage.
    m_sim.KvSimInjectFault("CameraGetGamma", 0, -1, KVSIM_ALWAYS);
    EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_Gamma, &o.value, &o.flags), S_OK);
    // The output still held 300 from the Get before, so the 0 was written by this call.
    EXPECT_EQ(o.value, 0);
    m_sim.KvSimReset();
}

// ---- CameraControl ---------------------------------------------------------------------------

struct ExposureCase {
    int aeBefore;  // the camera's AE state before the Set
    LONG value;
    LONG flags;
    const char* calls;
    LONG readBack;  // m_exposure afterwards (starts at 123)
};

// Manual values are in units of 100 us: 300 becomes 30000 us. In auto mode 0 to 255 is passed on
// as the AE target, and anything outside, such as 256 or -1, is replaced by 120, which is also
// what reads back. The chosen mode is written to the camera even when it was just read from there.
// In the last row 30000000 * 100 is 3000000000, more than a 32-bit LONG can hold.
const ExposureCase kExposures[] = {
    {1, 300, CameraControl_Flags_Manual, "CameraSetAeState(h, 0);CameraSetExposureTime(h, 30000.000)",
     300},
    {0, 300, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 120)", 120},
    {0, 200, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 200)", 200},
    {0, 0, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 0)", 0},
    {0, 255, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 255)", 255},
    {0, 256, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 120)", 120},
    {0, -1, CameraControl_Flags_Auto, "CameraSetAeState(h, 1);CameraSetAeTarget(h, 120)", 120},
    // Both bits: auto wins.
    {0, 90, CameraControl_Flags_Auto | CameraControl_Flags_Manual,
     "CameraSetAeState(h, 1);CameraSetAeTarget(h, 90)", 90},
    // No mode bit: the camera's AE state decides.
    {1, 60, 0, "CameraGetAeState(h);CameraSetAeState(h, 1);CameraSetAeTarget(h, 60)", 60},
    {0, 60, 0, "CameraGetAeState(h);CameraSetAeState(h, 0);CameraSetExposureTime(h, 6000.000)",
     60},
    {0, 60, 4, "CameraGetAeState(h);CameraSetAeState(h, 0);CameraSetExposureTime(h, 6000.000)",
     60},
    // Manual with a negative value turns auto off and changes nothing else.
    {1, -5, CameraControl_Flags_Manual, "CameraSetAeState(h, 0)", 123},
    // Not held to the range GetRange reports; the product is formed in double.
    {0, 30000000, CameraControl_Flags_Manual,
     "CameraSetAeState(h, 0);CameraSetExposureTime(h, 3000000000.000)", 30000000},
};

TEST_F(PropsTest, CameraControlExposureByMode)
{
    for (const ExposureCase& c : kExposures) {
        SCOPED_TRACE("value " + std::to_string(c.value) + " flags " + std::to_string(c.flags) +
                     " AE " + std::to_string(c.aeBefore));
        Open();  // a fresh camera object each time: m_exposure starts at 123
        // Set to the opposite of the expected mode in the rows that carry a mode bit, so that the
        // switch is a real change.
        g_cameraSdk.CameraSetAeState(Handle(), c.aeBefore);
        ClearLog();
        EXPECT_EQ(CameraControlSet(Camera(), CameraControl_Exposure, c.value, c.flags), S_OK);
        EXPECT_EQ(LoggedCalls(), c.calls);
        Outputs o;
        EXPECT_EQ(CameraControlGet(Camera(), CameraControl_Exposure, &o.value, &o.flags), S_OK);
        EXPECT_EQ(o.value, c.readBack);
        EXPECT_EQ(o.flags, CameraControl_Flags_Manual) << "reported manual even after auto";
        Outputs b;
        EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_Brightness, &b.value, &b.flags), S_OK);
        // Still the 12345 us read at Open, although the Set may have sent the SDK another exposure
        // time.
        EXPECT_EQ(b.value, 12345) << "Brightness is a separate value";
    }
}

// Takes the numbers as text, so a line count beyond the signed range, such as 4294967295, gets
// into the configuration unchanged. The lines join the [Color] section at the end of kDefaultIni.
std::string IniWithLongestExposure(const char* lines, const char* lineTimeUs)
{
    return std::string(kDefaultIni) + "ExposureMaxLines=" + lines + "\nExposureLineTimeUs=" +
           lineTimeUs + "\n";
}

TEST_F(PropsTest, CameraControlRangeEndsAtTheLongestExposure)
{
    // The maximum is lines times line time, divided by 100 and cut to a whole number: 33333 * 15
    // is 499995 us, hence 4999. The limit is 20000 units. The row with 4294967295 lines would come
    // out negative if the count were taken as signed.
    struct {
        const char* lines;
        const char* lineTimeUs;
        LONG max;
    } cases[] = {
        {"250000", "20", 20000},     // 5 s, cut to 2 s
        {"25000", "20", 5000},       // 0.5 s
        {"33333", "15", 4999},       // 499995 us, truncated
        {"4294967295", "1", 20000},  // the whole unsigned line count
        {"1", "50", 0},              // shorter than one unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lines) + " lines of " + c.lineTimeUs + " us");
        const std::string ini = IniWithLongestExposure(c.lines, c.lineTimeUs);
        Open(ini.c_str());
        // The object's own copy of the capability is not what counts.
        const_cast<CameraCapability&>(Camera().Capability()).exposureMaxLines = 1;
        Outputs o;
        EXPECT_EQ(CameraControlGetRange(Camera(), CameraControl_Exposure, &o.min, &o.max, &o.step,
                                        &o.def, &o.flags),
                  S_OK);
        EXPECT_EQ(o.min, 1);
        EXPECT_EQ(o.max, c.max);
        EXPECT_EQ(o.step, 1);
        // The default is fixed at 100, which is 10 ms, and does not follow the maximum; it is the
        // same even in the row whose maximum is 0.
        EXPECT_EQ(o.def, 100);
        EXPECT_EQ(o.flags, CameraControl_Flags_Manual);
        // The range is worked out afresh on each call from these two reads. The object's own copy,
        // just set to 1 line, would have given 0 in the first row, since 1 * 20 us is less than
        // one unit.
        EXPECT_EQ(LoggedCalls(), "CameraGetExposureLineTime(h);CameraGetCapability(h)");
    }
}

TEST_F(PropsTest, MaxExposureTimeIsLinesTimesLineTime)
{
    const std::string ini = IniWithLongestExposure("250000", "20");
    Open(ini.c_str());
    // 250000 lines of 20 us. The 2 s limit is not applied here; it belongs to
    // CameraControlGetRange.
    EXPECT_DOUBLE_EQ(Camera().GetMaxExposureTime(), 5000000.0);
    // No line time from the SDK: 0, so the range ends at 0.
    m_sim.KvSimInjectFault("CameraGetExposureLineTime", 0, -1, 1);
    EXPECT_DOUBLE_EQ(Camera().GetMaxExposureTime(), 0.0);
}

TEST_F(PropsTest, CameraControlOtherPropertiesAreNotImplemented)
{
    Open();
    // All the standard properties but Exposure, which is 4, and the numbers just outside the
    // standard 0 to 6.
    const LONG properties[] = {CameraControl_Pan,  CameraControl_Tilt, CameraControl_Roll,
                               CameraControl_Zoom, CameraControl_Iris, CameraControl_Focus,
                               -1,                 7};
    for (LONG property : properties) {
        SCOPED_TRACE("property " + std::to_string(property));
        Outputs o;
        EXPECT_EQ(CameraControlGetRange(Camera(), property, &o.min, &o.max, &o.step, &o.def,
                                        &o.flags),
                  E_NOTIMPL);
        // The flags are written even though the call is refused, while the value outputs stay
        // untouched.
        EXPECT_EQ(o.flags, CameraControl_Flags_Manual);
        EXPECT_EQ(o.min, kSentinel);
        EXPECT_EQ(o.max, kSentinel);
        EXPECT_EQ(o.step, kSentinel);
        EXPECT_EQ(o.def, kSentinel);
        Outputs g;
        EXPECT_EQ(CameraControlGet(Camera(), property, &g.value, &g.flags), E_NOTIMPL);
        EXPECT_EQ(g.flags, CameraControl_Flags_Manual);
        EXPECT_EQ(g.value, kSentinel);
        // 300 with the manual flag would be a valid Exposure; the final Get checks that it did not
        // end up there.
        EXPECT_EQ(CameraControlSet(Camera(), property, 300, CameraControl_Flags_Manual),
                  E_NOTIMPL);
        // The answer stays E_NOTIMPL with no outputs at all.
        EXPECT_EQ(CameraControlGetRange(Camera(), property, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
                  E_NOTIMPL);
        EXPECT_EQ(CameraControlGet(Camera(), property, nullptr, nullptr), E_NOTIMPL);
    }
    EXPECT_EQ(LoggedCalls(), "");
    Outputs o;
    EXPECT_EQ(CameraControlGet(Camera(), CameraControl_Exposure, &o.value, &o.flags), S_OK);
    EXPECT_EQ(o.value, 123);
}

// ---- null outputs ----------------------------------------------------------------------------

// Each output in turn is null: the call answers E_POINTER, writes none of the others and makes
// no SDK call.
TEST_F(PropsTest, NullOutputsAnswerEPointerAndWriteNothing)
{
    Open();
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE("output " + std::to_string(missing) + " null");
        for (bool cameraControl : {false, true}) {
            Outputs o;
            // One pointer per output, in parameter order, so that the loop can take away each in
            // turn.
            LONG* p[5] = {&o.min, &o.max, &o.step, &o.def, &o.flags};
            p[missing] = nullptr;
            HRESULT hr = cameraControl
                             ? CameraControlGetRange(Camera(), CameraControl_Exposure, p[0], p[1],
                                                     p[2], p[3], p[4])
                             : VideoProcAmpGetRange(Camera(), VideoProcAmp_Gain, p[0], p[1], p[2],
                                                    p[3], p[4]);
            EXPECT_EQ(hr, E_POINTER);
            // The output whose pointer was removed passes trivially; the other four show that the
            // pointers are checked before anything is written.
            EXPECT_EQ(o.min, kSentinel);
            EXPECT_EQ(o.max, kSentinel);
            EXPECT_EQ(o.step, kSentinel);
            EXPECT_EQ(o.def, kSentinel);
            EXPECT_EQ(o.flags, kSentinel);
        }
    }
    // The flags pointer is the only output of a property outside 0..9.
    EXPECT_EQ(VideoProcAmpGetRange(Camera(), 10, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_POINTER);
    EXPECT_EQ(VideoProcAmpGet(Camera(), 10, nullptr, nullptr), E_POINTER);

    for (bool cameraControl : {false, true}) {
        SCOPED_TRACE(cameraControl ? "CameraControl Get" : "VideoProcAmp Get");
        // Both properties matter here: Contrast is normally read from the SDK, so the empty log at
        // the end shows that the pointers are checked first, and Exposure is the one CameraControl
        // property that has a value.
        const LONG property = cameraControl ? LONG(CameraControl_Exposure)
                                            : LONG(VideoProcAmp_Contrast);
        auto get = [&](LONG* value, LONG* flags) {
            return cameraControl ? CameraControlGet(Camera(), property, value, flags)
                                 : VideoProcAmpGet(Camera(), property, value, flags);
        };
        LONG value = kSentinel;
        LONG flags = kSentinel;
        EXPECT_EQ(get(nullptr, &flags), E_POINTER);
        EXPECT_EQ(flags, kSentinel);
        EXPECT_EQ(get(&value, nullptr), E_POINTER);
        EXPECT_EQ(value, kSentinel);
    }
    // With valid pointers the Exposure range makes two SDK calls, so here the null check must come
    // before them.
    EXPECT_EQ(LoggedCalls(), "");
}

// ---- the interface bases ---------------------------------------------------------------------

// The bases hand their arguments unchanged to the *Impl operations and return their result;
// an exception from an implementation does not cross the COM method.
template <class Base>
class Recorder : public Base {
public:
    // Only present because COM interfaces require it; the test holds the object directly and never
    // asks for another interface.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv) {
            *ppv = nullptr;
        }
        return E_NOINTERFACE;
    }
    // The object lives on the stack of CheckForwarding, so references are not counted and Release
    // must not delete it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    HRESULT GetRangeImpl(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                         LONG* pDefault, LONG* pCapsFlags) override
    {
        Record("GetRange", property, 0, 0, {pMin, pMax, pSteppingDelta, pDefault, pCapsFlags});
        // The three operations return different success codes, 0x11, 0x12 and 0x13, so a base that
        // replaced the result by S_OK or called the wrong operation is caught.
        return Answer(0x00000011);
    }
    HRESULT SetImpl(LONG property, LONG value, LONG flags) override
    {
        Record("Set", property, value, flags, {});
        return Answer(0x00000012);
    }
    HRESULT GetImpl(LONG property, LONG* pValue, LONG* pFlags) override
    {
        Record("Get", property, 0, 0, {pValue, pFlags});
        return Answer(0x00000013);
    }

    std::string m_last;
    // Kept for comparing addresses only and never read through, so null and uninitialised targets
    // are both allowed.
    std::vector<LONG*> m_pointers;
    int m_throw = 0;  // 1: bad_alloc, 2: anything else

private:
    // Called before Answer, so the arguments are recorded even when the operation then throws.
    void Record(const char* name, LONG property, LONG value, LONG flags,
                std::vector<LONG*> pointers)
    {
        m_last = std::string(name) + " " + std::to_string(property) + " " +
                 std::to_string(value) + " " + std::to_string(flags);
        m_pointers = pointers;
    }
    HRESULT Answer(HRESULT hr)
    {
        if (m_throw == 1) {
            throw std::bad_alloc();
        }
        if (m_throw == 2) {
            // An int is not derived from std::exception, so a base that caught only standard
            // exceptions would let it through.
            throw 42;
        }
        return hr;
    }
};

// Interface is the COM interface a client sees and Base the class under test. Calling through the
// interface pointer makes each call pass through the base's own method before it reaches the
// recorder.
template <class Interface, class Base>
void CheckForwarding()
{
    Recorder<Base> impl;
    Interface* itf = &impl;
    // Left uninitialised because the recorder neither reads nor writes them; only their addresses
    // matter.
    LONG a, b, c, d, e;
    EXPECT_EQ(itf->GetRange(4, &a, &b, &c, &d, &e), HRESULT(0x11));
    EXPECT_EQ(impl.m_last, "GetRange 4 0 0");
    EXPECT_EQ(impl.m_pointers, (std::vector<LONG*>{&a, &b, &c, &d, &e}));
    EXPECT_EQ(itf->Set(-7, 123456, 3), HRESULT(0x12));
    EXPECT_EQ(impl.m_last, "Set -7 123456 3");
    // The null must arrive as it is: checking outputs is left to the implementation, not done by
    // the base.
    EXPECT_EQ(itf->Get(9, &a, nullptr), HRESULT(0x13));
    EXPECT_EQ(impl.m_last, "Get 9 0 0");
    EXPECT_EQ(impl.m_pointers, (std::vector<LONG*>{&a, nullptr}));

    // Running out of memory has its own result, E_OUTOFMEMORY; the other kind of exception becomes
    // E_UNEXPECTED.
    impl.m_throw = 1;
    EXPECT_EQ(itf->GetRange(0, &a, &b, &c, &d, &e), E_OUTOFMEMORY);
    EXPECT_EQ(itf->Set(0, 0, 0), E_OUTOFMEMORY);
    impl.m_throw = 2;
    EXPECT_EQ(itf->Get(0, &a, &b), E_UNEXPECTED);
    EXPECT_EQ(itf->Set(0, 0, 0), E_UNEXPECTED);
}

// A plain TEST without the fixture, since neither the simulator nor an open camera is involved.
TEST(PropertyBases, ForwardToTheImplementation)
{
    {
        SCOPED_TRACE("IMyAMVideoProcAmp");
        CheckForwarding<IAMVideoProcAmp, IMyAMVideoProcAmp>();
    }
    {
        SCOPED_TRACE("IMyAMCameraControl");
        CheckForwarding<IAMCameraControl, IMyAMCameraControl>();
    }
}

}  // namespace
}  // namespace proptest
