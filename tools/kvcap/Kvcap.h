// kvcap: what the command files share. The tool is a client of the module: it reaches it only
// through COM, DirectShow, the public header and the registry.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kvcap {

// Exit codes. ExitGap: a capture or preview that did what it was asked, though the camera went
// away during it (and came back, or the time ran out while it was away).
enum ExitCode { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitGap = 3 };

// A failure that ends the command: one line for the user and the exit code.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int exitCode = ExitFailed)
        : std::runtime_error(message), m_exitCode(exitCode)
    {
    }
    int ExitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// A wrong command line: exit code 2, with a pointer to the command's help.
Failure UsageError(const std::string& command, const std::string& message);

// "0x80040217 (text)" for messages; insert fills a "%1" of the system's text (a file name).
std::string HrText(HRESULT hr, const std::string& insert = std::string());
// Throws Failure("<what>: <hr text>") when hr is a failure code.
void Check(HRESULT hr, const std::string& what);

// ANSI (the process code page) <-> wide.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
std::string GuidText(const GUID& guid);  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
std::string Lower(std::string text);
// Directory of kvcap.exe, without a trailing backslash.
std::string ProgramDir();

// Handles the calling thread's window messages (the graph's, the pages' and the SDK's).
void PumpMessages();

// Parsed command line of one command: positional arguments and --options.
struct OptionSpec {
    const char* name;  // without "--"
    bool takesValue;
    bool repeatable;
};

class Options {
public:
    // Parses args (the command's own words, after the command name) against specs; "--help"
    // and "-h" are always known.
    Options(const std::string& command, const std::vector<std::string>& args,
            const std::vector<OptionSpec>& specs);

    bool Help() const { return m_help; }
    const std::vector<std::string>& Positional() const { return m_positional; }
    bool Has(const char* name) const;
    std::string Get(const char* name, const std::string& fallback = std::string()) const;
    std::vector<std::string> GetAll(const char* name) const;
    // Exactly n positional arguments, named in the message when missing.
    void ExpectPositional(size_t n, const char* what) const;
    const std::string& Command() const { return m_command; }

private:
    std::string m_command;
    bool m_help = false;
    std::vector<std::string> m_positional;
    std::vector<std::pair<std::string, std::string>> m_values;
};

// Whole decimal number in [lo, hi]; throws a usage error naming the option otherwise.
long long ParseNumber(const std::string& command, const std::string& option,
                      const std::string& text, long long lo, long long hi);

// The commands: each gets its own words and returns the exit code.
int CmdSlots(const Options& opt);
int CmdCameras(const Options& opt);
int CmdSimulate(const Options& opt);
int CmdSetup(const Options& opt);
int CmdBind(const Options& opt);
int CmdUnbind(const Options& opt);
int CmdPublish(const Options& opt);
int CmdUnpublish(const Options& opt);
int CmdRegister(const Options& opt);
int CmdUnregister(const Options& opt);
int CmdInfo(const Options& opt);
int CmdCapture(const Options& opt);
int CmdProps(const Options& opt);
int CmdPreview(const Options& opt);

}  // namespace kvcap
