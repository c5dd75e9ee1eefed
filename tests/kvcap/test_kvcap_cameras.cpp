// Finding cameras end to end: bind checks the camera it binds, a slot may be named by its
// camera's serial number or name, and kvcap cameras says what each bound slot opens.
#include "KvcapTestUtil.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

using namespace kvcaptest;

namespace {

class KvcapCameras : public KvcapTest {
protected:
    void SetUp() override
    {
        KvcapTest::SetUp();
        SetUpSimCameras();
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("KVSIM_FAULTS", nullptr);
        KvcapTest::TearDown();
    }
};

TEST_F(KvcapCameras, BindOpensTheCameraAndSaysWhyNot)
{
    // A camera that is there: its name, as the module reports it.
    RunResult r = Kvcap("bind usb3 --sn SIM00002 --friendly-name \"Bench Mono\"");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("usb3 (Korvanta USB2.0 CAMERA #3): camera \"Bench Mono\" found and opened\n"),
              std::string::npos) << r.out;

    // An absent one: the binding is written, and the SDK's reason ends the command.
    r = Kvcap("bind usb2 --sn NOSUCH");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(OneErrorLine(r).find("kvcap: usb2 (Korvanta USB2.0 CAMERA #2) is bound to NOSUCH, but "
                                   "its camera cannot be opened: no camera with serial number "
                                   "NOSUCH is connected (SDK status -6)"),
              0u) << r.err;
    EXPECT_NE(OneErrorLine(r).find("--no-check"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(CameraKey("Korvanta", 1), "SN"), "NOSUCH");
    // --no-check binds without asking.
    r = Kvcap("bind usb2 --sn NOSUCH --no-check");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out.find("found"), std::string::npos) << r.out;
    // publish --no-check goes ahead as well; info says why the camera does not open.
    r = Kvcap("publish usb2 --no-check");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    r = Kvcap("info usb2");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(OneErrorLine(r).find("cannot be opened: no camera with serial number NOSUCH is connected"),
              std::string::npos) << r.err;

    // A camera another program holds (the SDK answers busy).
    SetEnvironmentVariableA("KVSIM_FAULTS", "CameraInit=-7");
    r = Kvcap("bind gige2 --sn SIM00002");
    SetEnvironmentVariableA("KVSIM_FAULTS", nullptr);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(OneErrorLine(r).find("the camera SIM00002 is in use by another program (SDK status -7)"),
              std::string::npos) << r.err;
}

TEST_F(KvcapCameras, SlotsAreNamedByTheirCamerasSerialNumberOrName)
{
    struct Case {
        const char* slot;
        const char* header;  // the first line info prints
    } cases[] = {
        {"SIM00002", "gige1 (Korvanta GIGE CAMERA #1): \"SimCam Mono\", SN SIM00002"},
        {"\"SimCam Mono\"", "gige1 (Korvanta GIGE CAMERA #1): \"SimCam Mono\", SN SIM00002"},
        {"\"simcam color\"", "usb1 (Korvanta USB2.0 CAMERA #1): \"SimCam Color\", SN SIM00001"},
    };
    for (const Case& c : cases) {
        RunResult r = Kvcap(std::string("info ") + c.slot);
        EXPECT_EQ(r.exitCode, 0u) << c.slot << ": " << r.err;
        EXPECT_EQ(r.out.compare(0, strlen(c.header), c.header), 0) << c.slot << ": " << r.out;
    }
    // A capture by name, too.
    RunResult r = Kvcap("capture SIM00001 --size 640x480 --frames 3");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("capture usb1 (Korvanta USB2.0 CAMERA #1)"), std::string::npos) << r.out;

    // Two slots bound to one camera: the name is ambiguous, and said so.
    ASSERT_EQ(Kvcap("bind usb4 --sn SIM00001 --no-check").exitCode, 0u);
    r = Kvcap("info SIM00001");
    EXPECT_EQ(r.exitCode, 2u);
    EXPECT_NE(OneErrorLine(r).find("'SIM00001' names the cameras of several slots (usb1, usb4)"),
              std::string::npos) << r.err;
    // Unknown: every form, the CLSID one included.
    r = Kvcap("info NOSUCH");
    EXPECT_EQ(r.exitCode, 2u);
    EXPECT_NE(OneErrorLine(r).find("a bound camera's serial number or name"), std::string::npos) << r.err;
    EXPECT_NE(OneErrorLine(r).find("its CLSID such as {F53B54C0-31C6-4147-B369-3415979A8E00}"),
              std::string::npos) << r.err;
}

TEST_F(KvcapCameras, CamerasListsEveryBoundSlotAndTheSimulatorsCameras)
{
    ASSERT_EQ(Kvcap("bind usb2 --sn NOSUCH --no-check").exitCode, 0u);
    RunResult r = Kvcap("cameras");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    auto lineOf = [&](const std::string& start) {
        size_t at = r.out.find("\n" + start);
        if (at == std::string::npos)
            return std::string();
        return r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    };
    EXPECT_NE(lineOf("usb1 ").find("opened       \"SimCam Color\""), std::string::npos) << r.out;
    EXPECT_NE(lineOf("gige1 ").find("opened       \"SimCam Mono\""), std::string::npos) << r.out;
    EXPECT_NE(lineOf("usb2 ").find("absent       no camera with serial number NOSUCH"),
              std::string::npos) << r.out;
    EXPECT_EQ(lineOf("usb3 "), "") << r.out;  // not bound
    // The simulator's own cameras, with the slots they are bound to.
    EXPECT_NE(r.out.find("the SDK in use is the simulator"), std::string::npos) << r.out;
    EXPECT_NE(lineOf("SIM00001 ").find("\"SimCam Color\""), std::string::npos) << r.out;
    EXPECT_NE(lineOf("SIM00001 ").find(" usb1"), std::string::npos) << r.out;
    EXPECT_NE(lineOf("SIM00002 ").find(" gige1"), std::string::npos) << r.out;
    EXPECT_NE(lineOf("SIM00002 ").find("NET-1000M"), std::string::npos) << r.out;
}

TEST_F(KvcapCameras, InfoSaysWhatItsNumbersMean)
{
    RunResult mono = Kvcap("info gige1");
    ASSERT_EQ(mono.exitCode, 0u) << mono.err;
    EXPECT_NE(mono.out.find("port NET-1000M, monochrome camera\n"), std::string::npos) << mono.out;
    EXPECT_NE(mono.out.find("a monochrome camera: its pictures are gray either way"), std::string::npos)
        << mono.out;
    EXPECT_NE(mono.out.find("2147483647: no command since the camera was opened"), std::string::npos)
        << mono.out;
    RunResult color = Kvcap("info usb1");
    ASSERT_EQ(color.exitCode, 0u) << color.err;
    EXPECT_NE(color.out.find("port USB2.0, colour camera\n"), std::string::npos) << color.out;
    EXPECT_EQ(color.out.find("a monochrome camera"), std::string::npos) << color.out;
}

TEST_F(KvcapCameras, PublishWarnsOfADuplicateName)
{
    ASSERT_EQ(Kvcap("bind usb2 --sn SIM00002 --friendly-name \"SimCam Color\"").exitCode, 0u);
    ASSERT_EQ(Kvcap("publish usb1").exitCode, 0u);
    RunResult r = Kvcap("publish usb2");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("note: usb1 (Korvanta USB2.0 CAMERA #1) is published as \"SimCam Color\" as "
                         "well"),
              std::string::npos) << r.out;
    RunResult other = Kvcap("publish gige1");
    EXPECT_EQ(other.out.find("note:"), std::string::npos) << other.out;
}

TEST_F(KvcapCameras, SlotsSaysWhenTheModuleIsNotRegistered)
{
    const char note[] = "note: the module is not registered";
    RunResult registered = Kvcap("slots");
    EXPECT_EQ(registered.out.find(note), std::string::npos) << registered.out;
    ASSERT_EQ(Kvcap("unregister").exitCode, 0u);
    RunResult r = Kvcap("slots");
    ASSERT_EQ(Kvcap("register").exitCode, 0u);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
}

}  // namespace
