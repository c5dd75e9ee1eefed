// Tests over the simulated SDK: its path, its configuration file, its call log and cameras that
// go away.
#pragma once

#include "KvTestSupport.h"
#include "sim/KvSimControl.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace kvtest {

inline std::string SimPath()
{
    return BinPath("DOZIDARO_X64.dll");
}

// A new empty file in the temporary folder, its name starting with prefix.
inline std::string NewTempFile(const char* prefix)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    char file[MAX_PATH] = {};
    GetTempFileNameA(dir, prefix, 0, file);
    return file;
}

// Writes INI text to path and makes it the simulator's configuration for the next opens;
// false when the file cannot be written (the path is set all the same).
inline bool UseSimConfig(KvSimApi& sim, const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    sim.KvSimSetConfigPath(path.c_str());
    return f != nullptr;
}

// The simulator's log lines of a handle ("Name(args) = status\n" each), oldest first.
inline std::string SimCallLog(KvSimApi& sim, int handle)
{
    const int size = sim.KvSimGetCallLog(handle, nullptr, 0);
    std::string text(size > 0 ? static_cast<size_t>(size) : 1u, '\0');
    sim.KvSimGetCallLog(handle, &text[0], static_cast<int>(text.size()));
    text.resize(strlen(text.c_str()));
    return text;
}

// "Name(args)" of the calls logged on a handle, statuses left out, joined by ';'. With
// handleAs, a first argument that is the handle is written as that text instead.
inline std::string SimCalls(KvSimApi& sim, int handle, const char* handleAs = nullptr)
{
    const std::string text = SimCallLog(sim, handle);
    const std::string number = std::to_string(handle);
    std::string calls;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        const size_t status = line.rfind(") = ");
        if (status != std::string::npos)
            line.resize(status + 1);
        const size_t open = line.find('(');
        if (handleAs && open != std::string::npos &&
            line.compare(open + 1, number.size(), number) == 0) {
            const char after = line[open + 1 + number.size()];
            if (after == ',' || after == ')')
                line.replace(open + 1, number.size(), handleAs);
        }
        if (!calls.empty())
            calls += ';';
        calls += line;
    }
    return calls;
}

// A camera away (KvSimUnplug) for the life of the object: plugged back in (KvSimReplug) at its
// end unless Replug came first, so a test that fails half-way leaves no camera away.
class SimUnplugged {
public:
    SimUnplugged(KvSimApi& sim, const std::string& serialNumber)
        : m_sim(sim), m_serialNumber(serialNumber), m_status(sim.KvSimUnplug(serialNumber.c_str()))
    {
    }
    ~SimUnplugged() { Replug(); }
    SimUnplugged(const SimUnplugged&) = delete;
    SimUnplugged& operator=(const SimUnplugged&) = delete;

    // Status of the unplug: 0, or KvSimStatusNoDevice for an unknown serial number.
    int Status() const { return m_status; }
    // Plugs the camera back in now; later calls and the end do nothing.
    int Replug()
    {
        if (m_replugged)
            return 0;
        m_replugged = true;
        return m_sim.KvSimReplug(m_serialNumber.c_str());
    }

private:
    KvSimApi& m_sim;
    std::string m_serialNumber;
    int m_status;
    bool m_replugged = false;
};

}  // namespace kvtest
