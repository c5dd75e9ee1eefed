// Reading the simulator's call log in tests.
#pragma once

#include "sim/KvSimControl.h"

#include <string.h>

#include <string>

namespace kvtest {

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

}  // namespace kvtest
