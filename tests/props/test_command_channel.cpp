// The WhiteBalance command channel: each code's SDK call, its read-back and its result.
#include "PropsFixture.h"

#include <climits>

namespace proptest {
namespace {

using kvcam::CCameraDevice;
using kvcam::ExecuteCameraCommand;
using kvcam::VideoProcAmpGet;
using kvcam::VideoProcAmpSet;

// Runs a table of command codes against one opened simulated camera and compares the SDK calls
// logged, the value read back and the result. Two tests walk the same table: one through
// VideoProcAmpSet and VideoProcAmpGet, the other straight through ExecuteCameraCommand, whose
// result the property call does not pass on. The camera stays open across the rows, so what an
// earlier code changed is still in force. A row whose outcome depends on camera state therefore
// names that state here, and Prepare sets it up just before the command. The remaining tests cover
// the fixed frame rate, failing SDK calls and the value before the first command.
enum class Before {
    Nothing,
    TriggerMode0,
    TriggerMode2,
    LineLow,    // the line that a 30..37 code reads is set to 0 first
    LineHigh,   // ... or to 1
    LineFault,  // CameraGetIOState fails once
};

// The handle is known only once the camera is open, so the table holds this marker and the test
// puts Handle() in its place. LONG_MIN is free for the purpose because no row reads it back.
constexpr long kReadsHandle = LONG_MIN;  // read-back marker: the camera's SDK handle

// The calls and readBack fields are checked by the test that goes through the property, result by
// the one that calls ExecuteCameraCommand directly.
struct CommandCase {
    long code;
    Before before;
    const char* calls;  // logged SDK calls, h for the handle
    long readBack;      // WhiteBalance after the command
    int result;         // ExecuteCameraCommand
};

const CommandCase kCommands[] = {
    {0, Before::Nothing, "CameraSetTriggerMode(h, 0)", 0, 1},
    {1, Before::Nothing, "CameraSetTriggerMode(h, 1)", 1, 1},
    {2, Before::Nothing, "CameraSetTriggerMode(h, 2)", 2, 1},
    {3, Before::TriggerMode0, "CameraGetTriggerMode(h)", 1, 1},
    {3, Before::TriggerMode2, "CameraGetTriggerMode(h);CameraSoftTrigger(h)", 1, 1},
    {4, Before::Nothing, "CameraSetExtTrigSignalType(h, 0)", 4, 1},
    {7, Before::Nothing, "CameraSetExtTrigSignalType(h, 3)", 7, 1},
    {8, Before::Nothing, "CameraSetStrobeMode(h, 0)", 8, 1},
    {9, Before::Nothing, "CameraSetStrobeMode(h, 1)", 9, 1},
    {10, Before::Nothing, "CameraSetIOState(h, 0, 0)", 10, 1},
    {11, Before::Nothing, "CameraSetIOState(h, 0, 1)", 11, 1},
    {18, Before::Nothing, "CameraSetIOState(h, 4, 0)", 18, 1},
    {25, Before::Nothing, "CameraSetIOState(h, 7, 1)", 25, 1},
    {30, Before::LineLow, "CameraGetIOState(h, 0)", 0, 1},
    {31, Before::LineHigh, "CameraGetIOState(h, 1)", 1, 1},
    {32, Before::LineFault, "CameraGetIOState(h, 2)", 255, 1},
    {33, Before::LineHigh, "CameraGetIOState(h, 3)", 1, 1},
    {34, Before::LineLow, "CameraGetIOState(h, 4)", 0, 1},
    {35, Before::LineFault, "CameraGetIOState(h, 5)", 255, 1},
    {36, Before::LineHigh, "CameraGetIOState(h, 6)", 1, 1},
    {37, Before::LineFault, "CameraGetIOState(h, 7)", 255, 1},
    {50, Before::Nothing, "CameraSetFrameSpeed(h, 0)", 50, 1},
    {53, Before::Nothing, "CameraSetFrameSpeed(h, 3)", 53, 1},
    {60, Before::Nothing, "CameraSetMirror(h, 0, 0)", 60, 1},
    {61, Before::Nothing, "CameraSetMirror(h, 0, 1)", 61, 1},
    {62, Before::Nothing, "CameraSetMirror(h, 1, 0)", 62, 1},
    {63, Before::Nothing, "CameraSetMirror(h, 1, 1)", 63, 1},
    {70, Before::Nothing, "CameraSetOnceWB(h)", 70, 1},
    {80, Before::Nothing, "CameraSetAeState(h, 0)", 80, 1},
    {81, Before::Nothing, "CameraSetAeState(h, 1)", 81, 1},
    {82, Before::Nothing, "CameraSetAntiFlick(h, 0)", 82, 1},
    {83, Before::Nothing, "CameraSetAntiFlick(h, 1)", 83, 1},
    {100, Before::Nothing, "CameraSaveParameter(h, 0)", 100, 1},
    {103, Before::Nothing, "CameraSaveParameter(h, 3)", 103, 1},
    {110, Before::Nothing, "CameraLoadParameter(h, 0)", 110, 1},
    {113, Before::Nothing, "CameraLoadParameter(h, 3)", 113, 1},
    {114, Before::Nothing, "CameraLoadParameter(h, 255)", 114, 1},
    {120, Before::Nothing, "", kReadsHandle, 1},
    {0x01000000, Before::Nothing, "CameraSetExtTrigJitterTime(h, 0)", 0x01000000, 1},
    {0x01000064, Before::Nothing, "CameraSetExtTrigJitterTime(h, 100)", 0x01000064, 1},
    {0x01FFFFFF, Before::Nothing, "CameraSetExtTrigJitterTime(h, 16777215)", 0x01FFFFFF, 1},
    {0x020000C8, Before::Nothing, "CameraSetExtTrigDelayTime(h, 200)", 0x020000C8, 1},
    {0x03000001, Before::Nothing, "CameraSetStrobeDelayTime(h, 1)", 0x03000001, 1},
    {0x03FFFFFF, Before::Nothing, "CameraSetStrobeDelayTime(h, 16777215)", 0x03FFFFFF, 1},
    {0x0400001E, Before::Nothing, "", 0x0400001E, 1},
    // Outside the table: nothing happens and the code reads back.
    {26, Before::Nothing, "", 26, 0},
    {29, Before::Nothing, "", 29, 0},
    {38, Before::Nothing, "", 38, 0},
    {40, Before::Nothing, "", 40, 0},
    {49, Before::Nothing, "", 49, 0},
    {54, Before::Nothing, "", 54, 0},
    {59, Before::Nothing, "", 59, 0},
    {64, Before::Nothing, "", 64, 0},
    {69, Before::Nothing, "", 69, 0},
    {71, Before::Nothing, "", 71, 0},
    {79, Before::Nothing, "", 79, 0},
    {84, Before::Nothing, "", 84, 0},
    {99, Before::Nothing, "", 99, 0},
    {104, Before::Nothing, "", 104, 0},
    {109, Before::Nothing, "", 109, 0},
    {115, Before::Nothing, "", 115, 0},
    {119, Before::Nothing, "", 119, 0},
    {121, Before::Nothing, "", 121, 0},
    {0x00FFFFFF, Before::Nothing, "", 0x00FFFFFF, 0},
    {0x04000000, Before::Nothing, "", 0x04000000, 0},
    {0x05000000, Before::Nothing, "", 0x05000000, 0},
    {0x7FFFFFFF, Before::Nothing, "", 0x7FFFFFFF, 0},
};

// Shows the code in hex as well, because the large codes split into command and argument only
// there: 33554632 is 0x020000C8. The cast is needed because %lX takes an unsigned long.
std::string Describe(const CommandCase& c)
{
    char text[64];
    snprintf(text, sizeof text, "code %ld (0x%08lX), set-up %d", c.code,
             static_cast<unsigned long>(c.code), static_cast<int>(c.before));
    return text;
}

class CommandChannelTest : public PropsTest {
protected:
    // Needs an open camera. It works through the SDK table and not through command codes, so the
    // stored WhiteBalance value stays that of the previous row until the command under test runs.
    void Prepare(const CommandCase& c)
    {
        const int h = Handle();
        switch (c.before) {
        case Before::Nothing:
            break;
        case Before::TriggerMode0:
            kvcam::g_cameraSdk.CameraSetTriggerMode(h, 0);
            break;
        case Before::TriggerMode2:
            kvcam::g_cameraSdk.CameraSetTriggerMode(h, 2);
            break;
        case Before::LineLow:
        case Before::LineHigh:
            kvcam::g_cameraSdk.CameraSetIOState(h, static_cast<int>(c.code - 30),
                                                c.before == Before::LineHigh ? 1u : 0u);
            break;
        case Before::LineFault:
            // One failure is enough, because the command reads its line once; the next row then
            // starts without a fault.
            m_sim.KvSimInjectFault("CameraGetIOState", h, -1, 1);
            break;
        }
        // Drops the set-up calls from the log, so a row's expected string holds the command's own
        // calls alone.
        ClearLog();
    }
};

TEST_F(CommandChannelTest, EachCodeMakesItsCallAndReadsBack)
{
    Open();
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(Describe(c));
        Prepare(c);
        // S_OK is expected for codes outside the table too; only ExecuteCameraCommand tells them
        // apart.
        EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_WhiteBalance, c.code, 0), S_OK);
        EXPECT_EQ(LoggedCalls(), c.calls);
        LONG value = kSentinel;
        LONG flags = kSentinel;
        // Cleared again so that the check after the Get sees the Get's calls and not those of the
        // Set.
        ClearLog();
        EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_WhiteBalance, &value, &flags), S_OK);
        EXPECT_EQ(value, c.readBack == kReadsHandle ? Handle() : c.readBack);
        EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
        EXPECT_EQ(LoggedCalls(), "") << "WhiteBalance is read from the stored value";
    }
}

TEST_F(CommandChannelTest, ResultTellsTableCodesFromOthers)
{
    Open();
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(Describe(c));
        Prepare(c);
        // Called directly because the 1 or 0 it returns is not visible through VideoProcAmpSet.
        EXPECT_EQ(ExecuteCameraCommand(Camera(), c.code), c.result);
    }
    // Negative codes never reach the channel through Set, and are no command either.
    EXPECT_EQ(ExecuteCameraCommand(Camera(), -1), 0);
    EXPECT_EQ(ExecuteCameraCommand(Camera(), LONG_MIN), 0);
}

TEST_F(CommandChannelTest, FixedFrameRateStoresIntervalThenFlag)
{
    Open();
    CCameraDevice& camera = Camera();
    // A serial of 0 means that no rate has been fixed yet; the checks below use it as the flag.
    ASSERT_EQ(camera.CameraRate().serial, 0u);

    // A rate of 0 frames per second is no command: nothing fixed, no division.
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 0x04000000, 0), S_OK);
    EXPECT_EQ(camera.CameraRate().serial, 0u);
    EXPECT_EQ(camera.FixedInterval(), 0);

    // The low 24 bits are the rate: 0x1E is 30, and 10,000,000 / 30 is cut to 333333, the frame
    // interval in 100 ns units.
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 0x0400001E, 0), S_OK);
    EXPECT_EQ(camera.FixedInterval(), 333333);
    EXPECT_NE(camera.CameraRate().serial, 0u);

    // Unsigned division; a later rate replaces the interval, and no command clears the flag.
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 0x04000007, 0), S_OK);
    // 10,000,000 / 7 is 1428571.4, cut to a whole number.
    EXPECT_EQ(camera.FixedInterval(), 1428571);
    // A zero rate, a code outside the table and an ordinary command follow; none of them may
    // disturb the stored interval.
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 0x04000000, 0), S_OK);
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 40, 0), S_OK);
    EXPECT_EQ(VideoProcAmpSet(camera, VideoProcAmp_WhiteBalance, 0, 0), S_OK);
    EXPECT_EQ(camera.FixedInterval(), 1428571);
    // The log was not cleared since Open, so this also shows that the frame rate codes made no SDK
    // call.
    EXPECT_EQ(LoggedCalls(), "CameraSetTriggerMode(h, 0)");
}

TEST_F(CommandChannelTest, FailedCommandsStillReportSuccess)
{
    Open();
    m_sim.KvSimInjectFault("CameraSetTriggerMode", 0, -1, KVSIM_ALWAYS);
    m_sim.KvSimInjectFault("CameraSaveParameter", 0, -1, KVSIM_ALWAYS);
    EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_WhiteBalance, 1, 0), S_OK);
    EXPECT_EQ(VideoProcAmpSet(Camera(), VideoProcAmp_WhiteBalance, 101, 0), S_OK);
    // A failing call is logged like any other, so the log proves both calls were tried. Code 101
    // is 100 + 1, which saves to set 1.
    EXPECT_EQ(LoggedCalls(), "CameraSetTriggerMode(h, 1);CameraSaveParameter(h, 1)");
    LONG value = 0;
    LONG flags = 0;
    EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_WhiteBalance, &value, &flags), S_OK);
    // The code is stored even though its SDK call failed, so the read-back says what was asked for
    // and not what took effect.
    EXPECT_EQ(value, 101);
    m_sim.KvSimInjectFault("CameraSetTriggerMode", 0, 0, 0);
    m_sim.KvSimInjectFault("CameraSaveParameter", 0, 0, 0);
}

TEST_F(CommandChannelTest, WhiteBalanceStartsWithNoCommand)
{
    Open();
    LONG value = 0;
    LONG flags = 0;
    EXPECT_EQ(VideoProcAmpGet(Camera(), VideoProcAmp_WhiteBalance, &value, &flags), S_OK);
    // This start value lies outside the command table, so a client that writes back what it read
    // runs no command. The default that GetRange reports is 0, which is a command.
    EXPECT_EQ(value, 0x7FFFFFFF);
}

}  // namespace
}  // namespace proptest
