// kvcap: sets up the Korvanta capture filters (SDK path, slot bindings, publication) and captures
// from them as a DirectShow application does.
#include "tools/kvcap/Camera.h"
#include "tools/kvcap/Kvcap.h"

#include <objbase.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace kvcap {

namespace {

// One row of the command table. Run finds the row by name, parses the arguments against its
// options and calls run, while PrintHelp needs only the name and the summary, so a new command
// takes one more row in Commands.
struct Command {
    const char* name;
    int (*run)(const Options&);
    // Handed to the Options parser together with the command's arguments; an option that a command
    // reads has to be listed here as well.
    std::vector<OptionSpec> options;
    const char* summary;
    const char* usage;  // the command's --help, after "usage: kvcap "
};

// Shared text: PrintHelp prints it once after the command list, and Run adds it to the help of
// each command whose usage mentions SLOT.
const char kSlotHelp[] =
    "SLOT is usb1..usb24, gige1..gige24, the serial number or name of the camera bound to\n"
    "the slot, a filter name such as \"Korvanta USB2.0 CAMERA #1\" or the filter's CLSID such\n"
    "as {F53B54C0-31C6-4147-B369-3415979A8E00}.\n";

// Builds the table afresh and returns it by value; Run keeps it for as long as it uses a row. The
// order of the rows is the order in which PrintHelp lists the commands. The help texts repeat
// facts held elsewhere, such as the 31-byte limit, the default names and the exit codes, so a
// change to one of those needs a change here too.
std::vector<Command> Commands()
{
    // The one spec that register and unregister share. In all the specs the first flag is true for
    // options shown with a value and false for bare switches such as --no-check. The second is
    // true only for --set, which may be given any number of times.
    const OptionSpec module = {"module", true, false};
    return {
        {"slots", CmdSlots, {}, "list the 48 slots, their bindings and publication",
         "slots\n\n"
         "Lists the 48 capture filter slots: short name, filter name, CLSID, whether ordinary\n"
         "capture applications list the slot as a video input device, the capabilities mode\n"
         "(all formats or default, see publish), and the camera bound to it (serial number and\n"
         "name, from the slot's registry key).\n"},
        {"cameras", CmdCameras, {}, "find the cameras: bound slots and their state",
         "cameras\n\n"
         "Opens the camera of every bound slot, one at a time, and says what came of it:\n"
         "opened (with the camera's name), missing (no camera with that serial number is\n"
         "connected: not plugged in, switched off, its link down), in use (another program\n"
         "has it) or refused (the SDK's reason). Where the\n"
         "SDK in use is the simulated one, it also lists the cameras the simulator offers and\n"
         "the slots they are bound to.\n"},
        {"setup", CmdSetup,
         {{"sdk-path", true, false}, {"company", true, false}, {"language", true, false},
          {"formats", true, false}},
         "show or set the camera SDK directory, company and language",
         "setup [--sdk-path DIR] [--company NAME] [--language English|Chinese|TradChinese]\n"
         "      [--formats all|default]\n\n"
         "Shows what the module reads before it opens a camera (HKEY_LOCAL_MACHINE), after\n"
         "writing what is given; each option changes only its own value:\n"
         "  Software\\Didideda Zedozo         Company   NAME (where none is set: Korvanta)\n"
         "  Software\\NAME\\Settings_X64      SdkPath   DIR, which must hold DOZIDARO_X64.dll\n"
         "                                  Language  English, Chinese or TradChinese (not set:\n"
         "                                            English)\n"
         "A note says when the SDK there does not load. The camera bindings live under\n"
         "Software\\NAME\\Cameras: bind the slots after changing the company.\n"
         "--formats sets the capabilities mode of every bound slot (see publish).\n"
         "Example: kvcap setup --sdk-path \"C:\\Program Files\\Korvanta\\SDK\" --language Chinese\n"},
        {"bind", CmdBind,
         {{"sn", true, false}, {"friendly-name", true, false}, {"port-type", true, false},
          {"interface", true, false}, {"product-series", true, false}, {"link-name", true, false},
          {"instance", true, false}, {"sensor", true, false}, {"driver-version", true, false},
          {"no-check", false, false}, {"formats", true, false}},
         "assign a camera to a slot",
         "bind SLOT --sn SN [--friendly-name NAME] [--port-type T] [--interface I]\n"
         "          [--product-series P] [--link-name L] [--instance N] [--sensor S]\n"
         "          [--driver-version V] [--no-check] [--formats all|default]\n\n"
         "Writes the nine values of the slot's key HKLM\\Software\\<company>\\Cameras\\{CLSID},\n"
         "from which the module opens the camera. Texts hold at most 31 bytes; --instance is\n"
         "0 to 255. Defaults: friendly name \"Korvanta SN\" (or SN), port type USB2.0 for usb\n"
         "slots and NET-1000M for gige slots (a port type beginning with NET marks a network\n"
         "camera), interface USB2.0 or GigE, product series Korvanta, link name SN, instance 0,\n"
         "sensor and driver version empty. A published slot is published again under the new\n"
         "name. Then bind opens the camera through the slot's filter and prints its name, or\n"
         "fails with the SDK's reason (the binding stays written); --no-check skips that, for\n"
         "a camera not connected yet.\n"
         "--formats sets the slot's capabilities mode (see publish); without it the mode\n"
         "stays as it is.\n"
         "Example: kvcap bind usb1 --sn SIM00001 --friendly-name \"SimCam Color\"\n"},
        {"unbind", CmdUnbind, {}, "remove a slot's camera binding",
         "unbind SLOT\n\n"
         "Removes the slot's camera key, and the slot's video input device entry if it has one.\n"},
        {"publish", CmdPublish, {{"formats", true, false}, {"no-check", false, false}},
         "list a bound slot as a video input device",
         "publish SLOT [--formats all|default] [--no-check]\n\n"
         "Enters the slot's filter in the video input device category (IFilterMapper2::\n"
         "RegisterFilter with CLSID_VideoInputDeviceCategory) under the bound camera's name, so\n"
         "ordinary DirectShow capture applications list the camera. The module's own\n"
         "registration is left as it is. The slot must be bound and the module registered,\n"
         "and its camera must open (it is opened through the filter first); --no-check\n"
         "publishes a camera not connected yet. A published slot shows no message box: a\n"
         "camera it cannot open is only written to the debug output.\n"
         "Such applications choose sizes and formats only from the capture pin's capabilities,\n"
         "so publish sets the slot's capabilities mode to all formats: every size in RGB24, then\n"
         "every size again as 8-bit gray Y800 (REG_DWORD CapabilityMode = 1 in the slot's\n"
         "camera key, read when a filter is made). --formats default keeps the module's own\n"
         "list: every size once, in the current output format, gray as 8-bit RGB with a gray\n"
         "palette.\n"},
        {"unpublish", CmdUnpublish, {}, "remove a slot's video input device entry",
         "unpublish SLOT\n\n"
         "Removes the slot's entry from the video input device category.\n"},
        {"register", CmdRegister, {module}, "register the module (DllRegisterServer)",
         "register [--module PATH]\n\n"
         "Loads the module (default: kvcam_dshow.ax beside kvcap.exe) and calls its\n"
         "DllRegisterServer: the 48 filters and 2 property pages become COM classes.\n"},
        {"unregister", CmdUnregister, {module}, "unregister the module (DllUnregisterServer)",
         "unregister [--module PATH]\n\n"
         "Removes the published slots' video input device entries, then calls the module's\n"
         "DllUnregisterServer.\n"},
        {"info", CmdInfo, {}, "show a camera's formats and properties",
         "info SLOT\n\n"
         "Opens the slot's camera through its filter and shows its name, every capability of\n"
         "the capture pin (IAMStreamConfig::GetStreamCaps), the current format, and the values\n"
         "and ranges of the video (IAMVideoProcAmp) and camera (IAMCameraControl) properties.\n"},
        {"capture", CmdCapture,
         {{"size", true, false}, {"format", true, false}, {"frames", true, false},
          {"seconds", true, false}, {"set", true, true}, {"out", true, false},
          {"quiet", false, false}, {"wait-back", true, false}},
         "stream from a camera, save a frame or an AVI",
         "capture SLOT [--size WxH] [--format rgb24|gray8|y800] [--frames N | --seconds S]\n"
         "             [--set NAME=VALUE ...] [--out FILE.png|FILE.bmp|FILE.avi] [--quiet]\n"
         "             [--wait-back S]\n\n"
         "Builds the graph as capture applications do: the capture graph builder connects the\n"
         "filter's capture pin (PIN_CATEGORY_CAPTURE) through the sample grabber to the null\n"
         "renderer, or for .avi to the AVI mux and file writer. --size and --format are set\n"
         "with IAMStreamConfig::SetFormat (y800, the gray of the all-formats capabilities, is\n"
         "captured as gray8); the size must be one of the camera's capabilities\n"
         "(kvcap info). Streams N frames (default 30) or S seconds with a progress line, saves\n"
         "the last frame as PNG or BMP (or every frame as AVI), and prints a summary: frames,\n"
         "achieved rate, frames lost (from the simulated camera's sequence numbers, else from\n"
         "the stream's counts), format and size. Frames count from the stream's start; at a\n"
         "fixed rate (--set fps) a lost frame is a time slot left without one.\n"
         "The --out file is checked before the camera is opened, written beside its name and\n"
         "put in place when whole: a capture that fails leaves no part of a file and the file\n"
         "that was there; on a full disk an AVI keeps the frames that fit. --set, applied before\n"
         "streaming, any number of times; a value outside the camera's range is refused:\n"
         "  exposure=US     exposure time in microseconds (auto exposure on: its target)\n"
         "  gain=G  contrast=C  saturation=S  sharpness=S  gamma=G   within the camera's range\n"
         "  color=1|0       colour or monochrome processing\n"
         "  trigger=0|1|2   continuous, software (one trigger per frame), external (a frame\n"
         "                  only on a signal at the camera's trigger input)\n"
         "  fps=R           fixed frame rate, a whole R frames per second up to the camera's\n"
         "A camera that delivers no frame for 5 s ends the capture with an error. Ctrl+C stops\n"
         "early and still saves and summarises.\n"
         "A camera that goes away (cable pulled, link down) and comes back: a line says when it\n"
         "went and when it came back with the frames missed, the capture goes on (a --frames\n"
         "capture until it has its frames), the summary counts the gaps and the exit code is 3.\n"
         "--wait-back S: how long a capture waits for it (default 30 s); not back by then, the\n"
         "capture ends with exit code 1 and keeps the frames from before. A camera back at\n"
         "another size ends the stream (exit code 1).\n"
         "Example: kvcap capture usb1 --size 1280x960 --frames 10 --out color.png\n"},
        {"preview", CmdPreview,
         {{"size", true, false}, {"format", true, false}, {"seconds", true, false},
          {"set", true, true}},
         "show a camera's live picture in a window",
         "preview SLOT [--size WxH] [--format rgb24|gray8|y800] [--seconds S]\n"
         "             [--set NAME=VALUE ...]\n\n"
         "Streams from the camera through the same graph as capture and draws every frame in a\n"
         "window of its own (scaled down where the screen is smaller than the picture). The\n"
         "title shows the frame number and the rate of the last second. S, or Camera > Camera\n"
         "settings, opens the camera settings (the SDK's own window); Esc or closing the window\n"
         "ends the preview,\n"
         "as does Ctrl+C or --seconds S. --size, --format and --set as for capture.\n"
         "A camera that goes away and comes back is said as for capture; the title says how\n"
         "long it has been away; the summary counts the gaps and the exit code is 3.\n"
         "Example: kvcap preview usb1 --size 640x480\n"},
        {"props", CmdProps, {{"page", true, false}}, "show the camera's property pages",
         "props SLOT [--page camera|resolution]\n\n"
         "Opens the camera and shows its property pages in the system's property frame\n"
         "(OleCreatePropertyFrame): the resolution and format page of the capture pin, and the\n"
         "camera settings page of the filter. Choosing the camera settings page closes the\n"
         "frame and opens the camera SDK's own settings window in its place. kvcap stays, with\n"
         "the camera open, until every window it opened is closed.\n"
         "  --page resolution   only the resolution and format page\n"
         "  --page camera       straight to the SDK's camera settings window\n"
         "Example: kvcap props usb1 --page camera\n"},
        {"simulate", CmdSimulate, {}, "unplug or replug a camera of the simulated SDK",
         "simulate unplug|replug SN\n\n"
         "Where the SDK in use is the simulated one (sim/), pulls the camera's cable or plugs it\n"
         "back in, for every program that has the simulator open (a capture, a preview, ffmpeg):\n"
         "their handles of the camera are lost when it is unplugged; the filter rides out the\n"
         "gap and goes on when the camera is back. The camera stays away until it is replugged,\n"
         "or until the last program that has the simulator open ends.\n"
         "Example: kvcap simulate unplug SIM00001\n"},
    };
}

// Serves both a request for help and a call without a command. It only prints; Run picks the exit
// code that tells the two apart.
void PrintHelp(const std::vector<Command>& commands)
{
    printf("kvcap: set up and capture from the Korvanta DirectShow capture filters\n\n"
           "usage: kvcap COMMAND [ARGS]   (kvcap COMMAND --help explains one command)\n\n");
    for (const Command& c : commands)
        printf("  %-11s %s\n", c.name, c.summary);
    printf("\n%s", kSlotHelp);
    printf("Typical set-up: kvcap register; kvcap setup --sdk-path DIR; kvcap bind usb1 --sn SN;\n"
           "kvcap publish usb1; kvcap capture usb1 --out frame.png.\n"
           "Exit codes: 0 done, 1 failed, 2 wrong command line, 3 done (capture, preview) though\n"
           "the camera went away during it. Failures print one line to standard error.\n");
}

// Ties COM's lifetime on this thread to a block, so that CoUninitialize also runs when a command
// ends by throwing. The constructor does not throw on failure but keeps the result, and the caller
// has to ask Result() before using COM.
class ComScope {
public:
    // Asks for a single-threaded apartment, the kind that threads with windows use; preview and
    // props both show windows from here.
    ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope()
    {
        // Each successful CoInitializeEx needs one matching CoUninitialize, and that includes
        // S_FALSE, which says COM was already initialised on this thread. A failed call, such as
        // RPC_E_CHANGED_MODE, must not be matched, or it would undo an initialisation made by
        // someone else.
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    // A copy would hold the same result and call CoUninitialize a second time for one
    // initialisation.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

// Picks the command and runs it. Its return value is the exit code of the process; errors leave as
// exceptions, which main turns into a message and a code.
int Run(int argc, char** argv)
{
    std::vector<Command> commands = Commands();
    // Without a command the help is printed but the exit code is the one for a wrong command line,
    // so a script that lost its arguments does not look successful. Asking for help, just below,
    // ends with ExitOk. This test also makes argv[1] and argv + 2 valid further down.
    if (argc < 2) {
        PrintHelp(commands);
        return ExitUsage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(commands);
        return ExitOk;
    }
    for (const Command& c : commands) {
        // The name must match exactly, case included: "Bind" is an unknown command, although slot
        // names are accepted in any case.
        if (name != c.name)
            continue;
        // Drops the program name and the command. For "kvcap bind usb1 --sn SIM00001" the
        // arguments are usb1, --sn and SIM00001; for "kvcap slots" the range is empty.
        std::vector<std::string> args(argv + 2, argv + argc);
        Options opt(c.name, args, c.options);
        // Help is answered before COM is initialised and before the command checks its own
        // arguments, so "kvcap bind --help" needs no slot.
        if (opt.Help()) {
            printf("usage: kvcap %s", c.usage);
            // The search for the capitals SLOT in the usage text decides whether the slot help
            // follows. Writing SLOT into the usage of a command that takes none, such as setup,
            // would bring that paragraph in.
            if (std::string(c.usage).find("SLOT") != std::string::npos)
                printf("\n%s", kSlotHelp);
            return ExitOk;
        }
        // Declared before the command runs and destroyed after c.run has returned, so every
        // command, even one that only reads the registry, works with COM initialised. A command
        // must release its interface pointers before it returns, because CoUninitialize follows at
        // once.
        ComScope com;
        // If this throws, com is still destroyed, but its destructor sees the failed result and
        // leaves COM alone.
        Check(com.Result(), "cannot initialise COM");
        return c.run(opt);
    }
    // Reached only when no row matched, since the loop returns for the row it finds. There is no
    // command to name, so the first argument is empty.
    throw UsageError("", "unknown command '" + name + "'");
}

}  // namespace

}  // namespace kvcap

namespace {

// Names and paths are ANSI text (the registry's narrow values, the command line): a console that
// shows another code page gets the ANSI one while kvcap writes, and its own back afterwards.
class ConsoleCodePage {
public:
    ConsoleCodePage()
    {
        // Gives up only if neither output is a character device. With standard output sent to a
        // file and errors still on the console, the code page is switched all the same, for the
        // sake of the error messages.
        if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR &&
            GetFileType(GetStdHandle(STD_ERROR_HANDLE)) != FILE_TYPE_CHAR)
            return;
        // GetConsoleOutputCP gives 0 when it fails, which is also the mark for "nothing to
        // restore".
        m_saved = GetConsoleOutputCP();
        // The tests run from left to right, so the code page is set only if one is known and
        // differs from the ANSI one. A console at 437 on a system with ANSI 1252 is set to 1252
        // and 437 is kept; a console already at 1252, or a call that fails, resets m_saved to 0.
        if (m_saved == 0 || m_saved == GetACP() || !SetConsoleOutputCP(GetACP()))
            m_saved = 0;
    }
    ~ConsoleCodePage()
    {
        // Runs only where the constructor really changed the code page. The setting belongs to the
        // console and not to the process, so without this the shell would keep the ANSI code page
        // after kvcap ends.
        if (m_saved)
            SetConsoleOutputCP(m_saved);
    }
    // A copy would restore the code page when it is destroyed, perhaps while the original still
    // needs the ANSI one.
    ConsoleCodePage(const ConsoleCodePage&) = delete;
    ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

private:
    // The console's code page from before the switch, or 0 if there is nothing to put back.
    UINT m_saved = 0;
};

}  // namespace

// The outermost layer: sets the console up, runs the command and turns exceptions into one line on
// standard error and an exit code.
int main(int argc, char** argv)
{
    // Stands outside the try block so that it outlives the handlers: the error messages they print
    // can hold names and paths too, and need the ANSI code page just as normal output does.
    ConsoleCodePage codePage;
    try {
        int rc = kvcap::Run(argc, argv);
        // Buffered text has to reach the console while the ANSI code page is still set. Left to
        // the flush at process exit, it would come out after codePage has restored the old one,
        // and non-ASCII names would be shown wrongly. The handlers flush for the same reason.
        fflush(stdout);
        return rc;
    } catch (const kvcap::Failure& f) {
        // Standard output is emptied first so that the error line follows the command's own output
        // when both go to the same place.
        fflush(stdout);
        fprintf(stderr, "kvcap: %s\n", f.what());
        return f.ExitCode();
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "kvcap: %s\n", e.what());
        return kvcap::ExitFailed;
    }
}
