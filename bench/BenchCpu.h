// CPU time of threads and of the process to the nanosecond where the benchmark runs under Wine.
// Wine's thread and process times tick at 10 ms: a 10 s window at 30 fps resolves 0.03 ms per
// frame, which is the size of what is measured there. Linux's scheduler counts each thread's
// time in nanoseconds (/proc/<pid>/task/<tid>/schedstat, in reach through the Z: drive). The
// Wine server opens those files, so /proc/self is the server's: the process and each thread
// are found by a name the thread is given (SetThreadDescription sets the Linux thread name).
// Elsewhere the figures fall back to GetThreadTimes and GetProcessTimes.
#pragma once

#include <windows.h>

namespace kvbench {

// Whether the nanosecond clock is in reach (found on first use).
bool LinuxCpuClock();

// Kernel + user seconds of one thread (the handle needs THREAD_QUERY_INFORMATION; the first
// call for a thread also names it) and of the whole process.
double PreciseThreadCpuSeconds(HANDLE thread);
double PreciseProcessCpuSeconds();

}  // namespace kvbench
