// Finding cameras end to end: bind checks the camera it binds, a slot may be named by its
// camera's serial number or name, and kvcap cameras says what each bound slot opens.
#include "KvcapTestUtil.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_NE(lineOf("usb2 ").find("missing      no camera with serial number NOSUCH"),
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
    ASSERT_EQ(Kvcap("publish usb1").exitCode, 0u);
    RunResult registered = Kvcap("slots");
    EXPECT_EQ(registered.out.find("note:"), std::string::npos) << registered.out;
    ASSERT_EQ(Kvcap("unregister").exitCode, 0u);
    RunResult r = Kvcap("slots");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    // Registering again brings the classes back, not the published entries, and says so.
    RunResult again = Kvcap("register");
    ASSERT_EQ(again.exitCode, 0u);
    EXPECT_NE(again.out.find("note: bound but not published as video input devices: usb1, gige1 "),
              std::string::npos) << again.out;
    EXPECT_TRUE(VideoInputDevices().empty());
}

// A window of the dialog class (message boxes) of any process but the test's own.
std::vector<std::string> OtherDialogs()
{
    struct Found {
        std::vector<std::string> texts;
    } found;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            char cls[64] = {};
            GetClassNameA(window, cls, sizeof cls);
            if (owner != GetCurrentProcessId() && IsWindowVisible(window) &&
                lstrcmpA(cls, "#32770") == 0)
                reinterpret_cast<Found*>(param)->texts.push_back(WindowText(window));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.texts;
}

// An SDK file the module cannot use would have it show a box and wait: kvcap says why first.
TEST_F(KvcapCameras, AnSdkThatDoesNotLoadIsOneLineAndNoBox)
{
    const std::string dir = TempDir("bad-sdk");
    const std::string library = dir + "\\DOZIDARO_X64.dll";
    struct Case {
        const char* what;
        bool dll;              // a real library without the SDK's operations, else no DLL at all
        const char* says;
    } kinds[] = {
        // The system's words are those of the test's locale; its "%1" is the file.
        {"not a DLL", false, "does not load: 0x800700C1 ("},
        {"another DLL", true, "is not the camera SDK the module needs: it has no CameraSdkInit"},
    };
    for (const Case& kind : kinds) {
        if (kind.dll) {
            ASSERT_TRUE(CopyFileA((kvtest::BinDir() + "\\kvcam_dshow.ax").c_str(), library.c_str(), FALSE));
        } else {
            FILE* f = fopen(library.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputs("MZ but not a library", f);
            fclose(f);
        }
        ASSERT_EQ(Kvcap("setup --sdk-path " + ("\"" + dir + "\"")).exitCode, 0u);
        const std::string reason = std::string("the camera SDK ") + library + " ";
        struct Command {
            const char* args;
            DWORD code;
        } commands[] = {
            {"info usb1", 1}, {"capture usb1 --frames 3", 1}, {"props usb1", 1},
            {"bind usb3 --sn SIM00001", 0}, {"cameras", 0}, {"slots", 0}, {"setup", 0},
        };
        for (const Command& c : commands) {
            RunResult r;
            std::atomic<bool> done{false};
            std::thread run([&] {
                r = Kvcap(c.args, 10000);
                done = true;
            });
            std::vector<std::string> boxes;
            while (boxes.empty() && !done) {
                Sleep(50);
                boxes = OtherDialogs();
            }
            run.join();
            EXPECT_FALSE(r.timedOut) << kind.what << ", " << c.args;
            EXPECT_TRUE(boxes.empty()) << kind.what << ", " << c.args << ": " << boxes.front();
            EXPECT_EQ(r.exitCode, c.code) << kind.what << ", " << c.args << ": " << r.out << r.err;
            const std::string all = r.out + r.err;
            EXPECT_NE(all.find(reason + kind.says), std::string::npos)
                << kind.what << ", " << c.args << ": " << all;
            EXPECT_EQ(all.find("%1"), std::string::npos) << all;
            if (!kind.dll) {
                const size_t words = all.find(kind.says);
                EXPECT_NE(all.find(library, words + 1), std::string::npos) << all;
            }
        }
        ASSERT_TRUE(DeleteFileA(library.c_str()));
    }
    // No file at all: slots says so as cameras does.
    RunResult r = Kvcap("slots");
    EXPECT_NE(r.out.find("note: the camera SDK " + library + " does not exist"), std::string::npos)
        << r.out;
}

}  // namespace
