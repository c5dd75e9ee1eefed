// REFERENCE_TIME (100-ns units) as a small value type.
#pragma once

#include <windows.h>
#include <strmif.h>

// Wraps one REFERENCE_TIME with implicit conversions both ways, so it mixes with plain 100-ns
// counts. Millisecs divides by 10000, dropping the fraction (25000 units give 2), and narrows the
// result to LONG.
class CRefTime {
public:
    REFERENCE_TIME m_time = 0;

    CRefTime() = default;
    CRefTime(REFERENCE_TIME rt) : m_time(rt) {}

    operator REFERENCE_TIME() const { return m_time; }
    CRefTime& operator=(REFERENCE_TIME rt)
    {
        m_time = rt;
        return *this;
    }
    CRefTime& operator+=(REFERENCE_TIME rt)
    {
        m_time += rt;
        return *this;
    }
    CRefTime& operator-=(REFERENCE_TIME rt)
    {
        m_time -= rt;
        return *this;
    }

    LONG Millisecs() const { return static_cast<LONG>(m_time / 10000); }
    REFERENCE_TIME GetUnits() const { return m_time; }
};
