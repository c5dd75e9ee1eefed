// What the benchmark's parts share: the work a consumer does on a frame, clocks, CPU times and
// the summary of a set of samples.
#pragma once

#include "bench/BenchCpu.h"

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace kvbench {

// Reads every byte of a frame once (as an application that looks at the picture does) and
// returns a value that depends on all of them, so the compiler cannot drop the reads.
inline uint64_t TouchBytes(const BYTE* data, size_t size)
{
    const uint64_t* words = reinterpret_cast<const uint64_t*>(data);
    const size_t count = size / sizeof(uint64_t);
    uint64_t a = 0, b = 0, c = 0, d = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        a += words[i];
        b ^= words[i + 1];
        c += words[i + 2];
        d ^= words[i + 3];
    }
    for (; i < count; ++i)
        a += words[i];
    for (size_t j = count * sizeof(uint64_t); j < size; ++j)
        b += data[j];
    return a ^ b ^ c ^ d;
}

// Reads one byte of every 4 KiB page of a frame: every part of the sample is touched, at a
// cost small next to the copy that filled it.
inline uint64_t TouchPages(const BYTE* data, size_t size)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i += 4096)
        sum += data[i];
    return size ? sum + data[size - 1] : sum;
}

inline int64_t QpcNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline int64_t QpcFrequency()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency;
}

inline double QpcToSeconds(int64_t ticks)
{
    return static_cast<double>(ticks) / static_cast<double>(QpcFrequency());
}

inline double QpcToMicroseconds(int64_t ticks)
{
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(QpcFrequency());
}

inline double FileTimeSeconds(const FILETIME& t)
{
    const uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(v) * 1e-7;
}

// Kernel + user time of the whole process, in seconds.
inline double ProcessCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}

// Kernel + user time of one thread, in seconds (0 without a handle): to the nanosecond under
// Wine (BenchCpu.h), whose own thread times tick at 10 ms.
inline double ThreadCpuSeconds(HANDLE thread)
{
    return PreciseThreadCpuSeconds(thread);
}

// Median and tail of a set of samples.
struct Spread {
    size_t count = 0;
    double median = 0.0;
    double p99 = 0.0;
    double worst = 0.0;
};

inline Spread Summarise(std::vector<double> values)
{
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(i, values.size() - 1)];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.worst = values.back();
    return s;
}

}  // namespace kvbench
