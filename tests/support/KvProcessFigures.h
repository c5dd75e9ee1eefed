// What a process holds, for tests that check a repeated action leaks nothing: handles, threads,
// private and heap memory.
#pragma once

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace kvtest {

// Handles, threads and memory of this process. Where the system does not count them itself (Wine answers
// 0 for the handle count and the private usage), handles are counted in the system's handle
// list, private bytes by walking the address space, and heap bytes by walking the heaps.
struct ProcessFigures {
    DWORD handles = 0;
    DWORD threads = 0;
    SIZE_T privateBytes = 0;
    SIZE_T workingSet = 0;
    SIZE_T heapBytes = 0;
};

namespace detail {

// The documented layout of a SystemHandleInformation entry.
struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleList {
    ULONG count;
    HandleEntry entries[1];
};
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

inline DWORD CountOwnHandles()
{
    const auto query = reinterpret_cast<QuerySystemInformationFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return 0;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<BYTE> buffer(1 << 16);
    for (int tries = 0; tries < 12; ++tries) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
            continue;
        }
        if (status != 0)
            return 0;
        const HandleList* list = reinterpret_cast<const HandleList*>(buffer.data());
        DWORD own = 0;
        for (ULONG i = 0; i < list->count; ++i)
            own += list->entries[i].ownerPid == GetCurrentProcessId();
        return own;
    }
    return 0;
}

inline SIZE_T CommittedPrivateBytes()
{
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info;
    const BYTE* address = nullptr;
    while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            total += info.RegionSize;
        const BYTE* next = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
        if (next <= address)
            break;
        address = next;
    }
    return total;
}

inline SIZE_T BusyHeapBytes()
{
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    SIZE_T total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

inline DWORD CountOwnThreads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    DWORD own = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        own += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return own;
}

}  // namespace detail

inline ProcessFigures MeasureProcess()
{
    ProcessFigures f;
    if (!GetProcessHandleCount(GetCurrentProcess(), &f.handles) || f.handles == 0)
        f.handles = detail::CountOwnHandles();
    f.threads = detail::CountOwnThreads();
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        f.privateBytes = counters.PrivateUsage;
        f.workingSet = counters.WorkingSetSize;
    }
    if (f.privateBytes == 0)
        f.privateBytes = detail::CommittedPrivateBytes();
    f.heapBytes = detail::BusyHeapBytes();
    return f;
}

}  // namespace kvtest
