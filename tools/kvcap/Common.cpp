// Helpers every command uses: messages for HRESULTs, text conversion, the option parser.
#include "tools/kvcap/Kvcap.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace kvcap {

// Turns failures into text and command lines into values. Errors travel as Failure objects: Check
// throws one built from HrText, while UsageError only returns one, with the usage exit code, for
// the option code to throw. An Options object reads its arguments once, in its constructor, into a
// list of positionals and a list of name and value pairs in command-line order; the lookups then
// scan the pairs. ParseNumber works on text already taken out of the options and reports errors in
// the same form.
Failure UsageError(const std::string& command, const std::string& message)
{
    std::string help = command.empty() ? "kvcap --help" : "kvcap " + command + " --help";
    return Failure(message + " (see " + help + ")", ExitUsage);
}

// The hex code is there even when the system has no text for it: 0x80070005 alone, or followed by
// the message in brackets.
std::string HrText(HRESULT hr, const std::string& insert)
{
    char code[16];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = code;
    char* message = nullptr;
    // With ALLOCATE_BUFFER the call stores the address of its own buffer in message, hence the
    // cast and the LocalFree below. IGNORE_INSERTS is needed because no insert arguments are
    // passed.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0,
                             reinterpret_cast<char*>(&message), 0, nullptr);
    if (n && message) {
        std::string m(message, n);
        // System messages end in a full stop and a line break, which would split the bracketed
        // text.
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' ||
                              m.back() == '.'))
            m.pop_back();
        // System texts may hold inserts ("Bad EXE format for %1"): the file, or no word at all.
        for (size_t at = m.find('%'); at != std::string::npos; at = m.find('%', at)) {
            size_t end = at + 1;
            while (end < m.size() && m[end] >= '0' && m[end] <= '9')
                ++end;
            if (end == at + 1) {
                // A percent sign without digits stays as it is; without this step find would
                // return the same position forever.
                ++at;
                continue;
            }
            // Only exactly %1 takes the insert: for %12, end is at + 3, so it becomes "the file".
            const std::string with = m[at + 1] == '1' && end == at + 2 && !insert.empty()
                                         ? insert
                                         : std::string("the file");
            m.replace(at, end - at, with);
            // Searching resumes behind the inserted text, so a percent sign in a file name is not
            // expanded in turn.
            at += with.size();
        }
        if (!m.empty())
            text += " (" + m + ")";
    }
    if (message)
        LocalFree(message);
    return text;
}

void Check(HRESULT hr, const std::string& what)
{
    if (FAILED(hr))
        throw Failure(what + ": " + HrText(hr));
}

std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    // The first call measures, the second converts. The length is passed explicitly, so n counts
    // no terminator.
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // Characters that the ANSI code page lacks are replaced by the system's default character, so
    // a round trip through Widen can lose them.
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::string GuidText(const GUID& g)
{
    char text[64];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string ProgramDir()
{
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A return value equal to the buffer size means a truncated path; it is dropped and the result
    // becomes ".".
    std::string dir(path, n < sizeof path ? n : 0);
    size_t slash = dir.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

Options::Options(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<OptionSpec>& specs)
    : m_command(command)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            m_help = true;
            continue;
        }
        // A lone "-" or "--" and single-dash words such as "-x" count as positionals.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            m_positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        bool inlineValue = false;
        // The first equals sign splits, so "--a=b=3" gives the name a and the value "b=3".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs)
            if (name == s.name)
                spec = &s;
        if (!spec)
            throw UsageError(command, "unknown option --" + name);
        if (spec->takesValue && !inlineValue) {
            if (i + 1 >= args.size())
                throw UsageError(command, "--" + name + " needs a value");
            // The next argument is taken whatever it looks like, even "--help", and the loop then
            // skips it.
            value = args[++i];
        } else if (!spec->takesValue && inlineValue) {
            throw UsageError(command, "--" + name + " takes no value");
        }
        // Must run before the pair is stored, or each option would find itself.
        if (!spec->repeatable && Has(spec->name))
            throw UsageError(command, "--" + name + " is given twice");
        // An option without a value is stored with an empty one, so Has tells whether it was
        // given.
        m_values.emplace_back(name, value);
    }
}

bool Options::Has(const char* name) const
{
    for (const auto& v : m_values)
        if (v.first == name)
            return true;
    return false;
}

// The first occurrence wins; the fallback serves only an absent option, not one given as
// "--name=".
std::string Options::Get(const char* name, const std::string& fallback) const
{
    for (const auto& v : m_values)
        if (v.first == name)
            return v.second;
    return fallback;
}

std::vector<std::string> Options::GetAll(const char* name) const
{
    std::vector<std::string> all;
    for (const auto& v : m_values)
        if (v.first == name)
            all.push_back(v.second);
    return all;
}

void Options::ExpectPositional(size_t n, const char* what) const
{
    if (m_positional.size() < n)
        throw UsageError(m_command, std::string("missing ") + what);
    if (m_positional.size() > n)
        throw UsageError(m_command, "unexpected argument '" + m_positional[n] + "'");
}

long long ParseNumber(const std::string& command, const std::string& option,
                      const std::string& text, long long lo, long long hi)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // reject a good number.
    errno = 0;
    long long v = text.empty() ? 0 : strtoll(text.c_str(), &end, 10);
    // A stop before the terminator rejects trailing text such as "12x"; both bounds are allowed
    // values.
    if (text.empty() || errno != 0 || !end || *end != '\0' || v < lo || v > hi)
        throw UsageError(command, option + " must be a whole number from " + std::to_string(lo) +
                                      " to " + std::to_string(hi) + ", not '" + text + "'");
    return v;
}

// Handles what is already queued for the calling thread and returns without waiting for more.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace kvcap
