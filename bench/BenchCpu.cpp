/*
 * Reads the CPU time of a thread or of the whole process from Linux's schedstat files, reached
 * through Wine's Z: drive, and falls back to the Windows counters when that gives nothing. One
 * LinuxClock is built on first use; its constructor finds this process under /proc by giving the
 * calling thread a unique name and looking for it there. ThreadNs finds each further thread in the
 * same way and keeps the pairs of Windows and Linux ids in a map under a lock. A negative count of
 * nanoseconds is the sign to fall back.
 */
#include "bench/BenchCpu.h"

#include "bench/BenchWork.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace kvbench {

namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

std::string ReadSmallFile(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    char text[256];
    DWORD n = 0;
    const BOOL ok = ReadFile(file, text, sizeof text - 1, &n, nullptr);
    CloseHandle(file);
    if (!ok)
        return std::string();
    std::string s(text, n);
    // These entries end in a newline; without the trim no comm would equal a tag.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The numeric entries of a /proc directory.
std::vector<std::string> NumericEntries(const std::string& dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const char* n = data.cFileName;
        // Leaves out ".", ".." and names such as "self".
        if (*n && strspn(n, "0123456789") == strlen(n))
            names.push_back(n);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

class LinuxClock {
public:
    static LinuxClock& Instance()
    {
        // The search in the constructor runs once, on the first call; other threads calling
        // meanwhile wait for it.
        static LinuxClock clock;
        return clock;
    }

    bool Ready() const { return !m_procDir.empty(); }

    // Nanoseconds of CPU of a thread, -1 when it cannot be read.
    double ThreadNs(HANDLE thread)
    {
        if (!Ready())
            return -1;
        const DWORD id = GetThreadId(thread);
        std::string tid;
        {
            // Held for the map alone, so that no thread waits for another's file reads.
            AcquireSRWLockExclusive(&m_lock);
            auto it = m_tids.find(id);
            if (it != m_tids.end())
                tid = it->second;
            ReleaseSRWLockExclusive(&m_lock);
        }
        double ns = tid.empty() ? -1 : Nanoseconds(TaskPath(tid));
        // A Windows thread id may be used again by a later thread, whose Linux thread is
        // another one: the old one's files are gone.
        if (ns < 0) {
            // A thread seen for the first time comes here too. A failed search stores an empty id,
            // so the next call searches again.
            tid = Find(thread, TagOf(id));
            AcquireSRWLockExclusive(&m_lock);
            m_tids[id] = tid;
            ReleaseSRWLockExclusive(&m_lock);
            ns = tid.empty() ? -1 : Nanoseconds(TaskPath(tid));
        }
        return ns;
    }

    double ProcessNs()
    {
        if (!Ready())
            return -1;
        double sum = 0;
        for (const std::string& tid : NumericEntries(m_procDir + "\\task")) {
            const double ns = Nanoseconds(TaskPath(tid));
            // A thread that ends between the listing and the read gives -1 and is left out of the
            // sum.
            if (ns > 0)
                sum += ns;
        }
        return sum;
    }

private:
    LinuxClock()
    {
        // Looked up at run time, so the program also starts where the function does not exist; the
        // clock is then not ready.
        m_setDescription = reinterpret_cast<SetDescriptionFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("kernelbase.dll"), "SetThreadDescription")));
        if (!m_setDescription || ReadSmallFile("Z:\\proc\\loadavg").empty())
            return;
        // Our process: one whose Linux name is our program's and that has a thread by the
        // calling thread's new name.
        char path[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string exe = strrchr(path, '\\') ? strrchr(path, '\\') + 1 : path;
        // Linux cuts a thread's name to 15 characters, so the program's name is cut alike before
        // the comparison.
        exe = exe.substr(0, 15);
        // Other sessions' Wine prefixes number their processes and threads alike: the
        // process is found by a name of the moment.
        char unique[16];
        // 3 letters and 12 hex digits fill the 15 characters; the mask keeps the number within 48
        // bits, which are 12 digits.
        snprintf(unique, sizeof unique, "kvp%012llx",
                 static_cast<unsigned long long>(QpcNow()) & 0xFFFFFFFFFFFFULL);
        const std::string tag = unique;
        if (FAILED(Name(GetCurrentThread(), tag)))
            return;
        for (const std::string& pid : NumericEntries("Z:\\proc")) {
            const std::string dir = "Z:\\proc\\" + pid;
            const std::string comm = ReadSmallFile(dir + "\\comm");
            // A process's comm is its main thread's name: if that is the calling thread, it
            // already reads as the tag.
            if (comm != exe && comm != tag)
                continue;
            for (const std::string& tid : NumericEntries(dir + "\\task"))
                if (ReadSmallFile(dir + "\\task\\" + tid + "\\comm") == tag) {
                    m_procDir = dir;
                    m_tids[GetCurrentThreadId()] = tid;
                    return;
                }
        }
    }

    HRESULT Name(HANDLE thread, const std::string& tag)
    {
        // Widening character by character is enough, as the tags are plain ASCII.
        const std::wstring wide(tag.begin(), tag.end());
        return m_setDescription(thread, wide.c_str());
    }

    // A name no other thread of the process has: Linux keeps 15 characters.
    static std::string TagOf(DWORD threadId)
    {
        char text[16];
        // 3 + 4 + 8 = 15 characters: process 0x1234 and thread 0x20 give "kvb123400000020".
        snprintf(text, sizeof text, "kvb%04lx%08lx",
                 static_cast<unsigned long>(GetCurrentProcessId() & 0xFFFF),
                 static_cast<unsigned long>(threadId));
        return text;
    }

    std::string TaskPath(const std::string& tid) const { return m_procDir + "\\task\\" + tid; }

    static double Nanoseconds(const std::string& taskPath)
    {
        const std::string s = ReadSmallFile(taskPath + "\\schedstat");
        // The first number in schedstat is the time on the CPU in nanoseconds; strtod stops at the
        // blank behind it.
        return s.empty() ? -1 : strtod(s.c_str(), nullptr);
    }

    std::string Find(HANDLE thread, const std::string& tag)
    {
        if (FAILED(Name(thread, tag)))
            return std::string();
        for (const std::string& tid : NumericEntries(m_procDir + "\\task"))
            if (ReadSmallFile(TaskPath(tid) + "\\comm") == tag)
                return tid;
        return std::string();
    }

    SetDescriptionFn m_setDescription = nullptr;
    std::string m_procDir;  // Z:\proc\<pid>, empty when not found
    SRWLOCK m_lock = SRWLOCK_INIT;  // guards m_tids
    std::map<DWORD, std::string> m_tids;
};

double SystemThreadSeconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0.0;
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}

}  // namespace

bool LinuxCpuClock()
{
    return LinuxClock::Instance().Ready();
}

double PreciseThreadCpuSeconds(HANDLE thread)
{
    if (!thread)
        return 0.0;
    const double ns = LinuxClock::Instance().ThreadNs(thread);
    return ns >= 0 ? ns * 1e-9 : SystemThreadSeconds(thread);
}

double PreciseProcessCpuSeconds()
{
    const double ns = LinuxClock::Instance().ProcessNs();
    return ns >= 0 ? ns * 1e-9 : ProcessCpuSeconds();
}

}  // namespace kvbench
