// Which cameras are away, shared by every process that loads the simulator on the machine (under
// Wine: in the prefix, whose server holds the named objects). A camera pulled is pulled for every
// program: KvSimUnplug in one process loses the handles of the camera in all of them.
//
// A named section holds the table; a named mutex guards it. Nothing here runs per frame: a
// process with an open camera has a watcher thread that sleeps on an event of its own, which an
// unplugging process sets; the watcher marks the handles lost as KvSimUnplug does in process,
// and says so in the table, for which the unplugging process waits (bounded) before it returns.
#include "sim/SimInternal.h"

#include <stdio.h>
#include <string.h>

namespace kvsim {

namespace {

const char kSectionName[] = "Local\\KvSimPlugs.1";
const char kMutexName[] = "Local\\KvSimPlugs.1.Lock";
const size_t kMaxCameras = 64;
const size_t kMaxProcesses = 64;
// How long an unplug waits for the other processes' watchers: a process that does not answer
// by then (stopped in a debugger, ending) is not waited for again for this unplug.
const DWORD kAcknowledgeMs = 2000;

struct SharedCamera {
    char serialNumber[32];
    LONG away;     // 1 while unplugged
    LONG unplugs;  // unplugs so far: a handle opened before the latest is lost
};

struct SharedProcess {
    DWORD processId;   // 0: free
    DWORD instance;    // which simulator instance in the process (its load address, folded)
    LONG applied;      // the last generation its watcher applied
};

struct SharedTable {
    LONG generation;  // raised by every unplug
    SharedCamera cameras[kMaxCameras];
    SharedProcess processes[kMaxProcesses];
};

// The table of this process: the named section, or a private one where that cannot be had (then
// unplugs reach this process only).
class PlugTable {
public:
    PlugTable()
    {
        m_section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(SharedTable), kSectionName);
        if (m_section)
            m_table = static_cast<SharedTable*>(
                MapViewOfFile(m_section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedTable)));
        if (m_table)
            m_mutex = CreateMutexA(nullptr, FALSE, kMutexName);
        if (!m_table || !m_mutex) {
            if (m_table)
                UnmapViewOfFile(m_table);
            if (m_section)
                CloseHandle(m_section);
            m_section = nullptr;
            m_table = &m_private;
        }
    }
    PlugTable(const PlugTable&) = delete;
    PlugTable& operator=(const PlugTable&) = delete;

    bool Shared() const { return m_mutex != nullptr; }

    // Holds the table's lock.
    class Hold {
    public:
        explicit Hold(PlugTable& table) : m_table(table)
        {
            if (m_table.m_mutex)
                WaitForSingleObject(m_table.m_mutex, INFINITE);  // abandoned: ours all the same
            else
                AcquireSRWLockExclusive(&m_table.m_privateLock);
        }
        ~Hold()
        {
            if (m_table.m_mutex)
                ReleaseMutex(m_table.m_mutex);
            else
                ReleaseSRWLockExclusive(&m_table.m_privateLock);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        SharedTable& operator*() { return *m_table.m_table; }
        SharedTable* operator->() { return m_table.m_table; }

    private:
        PlugTable& m_table;
    };

    SharedTable* Raw() { return m_table; }

private:
    HANDLE m_section = nullptr;
    HANDLE m_mutex = nullptr;
    SharedTable* m_table = nullptr;
    SharedTable m_private = {};
    SRWLOCK m_privateLock = SRWLOCK_INIT;
};

PlugTable& Table()
{
    static PlugTable table;  // the process's section stays mapped until it ends
    return table;
}

SharedCamera* FindEntry(SharedTable& t, const std::string& serialNumber)
{
    for (SharedCamera& c : t.cameras)
        if (c.serialNumber[0] && strncmp(c.serialNumber, serialNumber.c_str(), sizeof c.serialNumber) == 0)
            return &c;
    return nullptr;
}

DWORD ThisInstance()
{
    static const char marker = 0;
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(&marker);
    return static_cast<DWORD>(address ^ (address >> 32));
}

std::string EventName(DWORD processId, DWORD instance)
{
    char name[96];
    snprintf(name, sizeof name, "Local\\KvSimPlugs.1.Changed.%lu.%08lx",
             static_cast<unsigned long>(processId), static_cast<unsigned long>(instance));
    return name;
}

bool ProcessAlive(DWORD processId)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process)
        return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

SrwLock g_watcherLock;  // guards g_watcherStarted
bool g_watcherStarted = false;
HANDLE g_changed = nullptr;  // this instance's event, set by an unplugging process
SharedProcess* g_registration = nullptr;

DWORD WINAPI WatchUnplugs(void*)
{
    for (;;) {
        if (WaitForSingleObject(g_changed, INFINITE) != WAIT_OBJECT_0)
            return 0;
        LONG generation = 0;
        {
            PlugTable::Hold t(Table());
            generation = t->generation;
        }
        ApplySharedUnplugs();
        InterlockedExchange(&g_registration->applied, generation);
    }
}

}  // namespace

bool SharedIsAway(const std::string& serialNumber, uint32_t* unplugs)
{
    PlugTable::Hold t(Table());
    const SharedCamera* c = FindEntry(*t, serialNumber);
    if (unplugs)
        *unplugs = c ? static_cast<uint32_t>(c->unplugs) : 0;
    return c && c->away;
}

std::map<std::string, uint32_t> SharedUnplugCounts()
{
    std::map<std::string, uint32_t> counts;
    PlugTable::Hold t(Table());
    for (const SharedCamera& c : t->cameras)
        if (c.serialNumber[0])
            counts[std::string(c.serialNumber, strnlen(c.serialNumber, sizeof c.serialNumber))] =
                static_cast<uint32_t>(c.unplugs);
    return counts;
}

int SharedSetAway(const std::string& serialNumber, bool away)
{
    if (serialNumber.empty() || serialNumber.size() >= sizeof(SharedCamera::serialNumber))
        return away ? (int)KvSimStatusNoDevice : (int)SdkStatusOk;
    PlugTable::Hold t(Table());
    SharedCamera* c = FindEntry(*t, serialNumber);
    if (!c && !away)
        return SdkStatusOk;
    for (size_t i = 0; !c && i < kMaxCameras; ++i)
        if (!t->cameras[i].serialNumber[0]) {
            c = &t->cameras[i];
            memcpy(c->serialNumber, serialNumber.c_str(), serialNumber.size() + 1);
        }
    if (!c)
        return KvSimStatusFailed;  // the table is full
    if (away && !c->away) {
        ++c->unplugs;
        ++t->generation;
    }
    c->away = away ? 1 : 0;
    return SdkStatusOk;
}

void SharedReplugAll()
{
    PlugTable::Hold t(Table());
    for (SharedCamera& c : t->cameras)
        c.away = 0;
}

void TellOtherProcesses()
{
    struct Waited {
        SharedProcess* entry;
        HANDLE event;
    };
    std::vector<Waited> told;
    LONG generation = 0;
    {
        PlugTable::Hold t(Table());
        if (!Table().Shared())
            return;
        generation = t->generation;
        for (SharedProcess& p : t->processes) {
            if (p.processId == 0 || (p.processId == GetCurrentProcessId() && p.instance == ThisInstance()))
                continue;
            HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                      EventName(p.processId, p.instance).c_str());
            if (!event) {
                p.processId = 0;  // gone: its event went with it
                continue;
            }
            told.push_back(Waited{&p, event});
        }
    }
    for (const Waited& w : told)
        SetEvent(w.event);
    // The entries stay in the section while it is mapped here; a process that ends meanwhile
    // leaves its entry behind, checked by its id below.
    const ULONGLONG deadline = GetTickCount64() + kAcknowledgeMs;
    for (const Waited& w : told) {
        for (;;) {
            const LONG applied = InterlockedCompareExchange(&w.entry->applied, 0, 0);
            if (static_cast<LONG>(static_cast<ULONG>(applied) - static_cast<ULONG>(generation)) >= 0)
                break;
            if (GetTickCount64() >= deadline || !ProcessAlive(w.entry->processId))
                break;
            Sleep(1);
        }
        CloseHandle(w.event);
    }
}

void StartUnplugWatcher()
{
    ScopedLock hold(g_watcherLock);
    if (g_watcherStarted || !Table().Shared())
        return;
    g_watcherStarted = true;
    const DWORD self = GetCurrentProcessId();
    g_changed = CreateEventA(nullptr, FALSE, FALSE, EventName(self, ThisInstance()).c_str());
    if (!g_changed)
        return;
    {
        PlugTable::Hold t(Table());
        SharedProcess* free = nullptr;
        for (SharedProcess& p : t->processes) {
            if (p.processId == self && p.instance == ThisInstance()) {
                free = &p;
                break;
            }
            if (!free && (p.processId == 0 || !ProcessAlive(p.processId)))
                free = &p;
        }
        if (!free)
            return;  // more processes than entries: this one hears of unplugs of its own only
        free->processId = self;
        free->instance = ThisInstance();
        free->applied = t->generation;
        g_registration = free;
    }
    // The thread runs this DLL's code until the process ends: the DLL stays loaded.
    HMODULE pinned = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&WatchUnplugs), &pinned);
    HANDLE thread = CreateThread(nullptr, 0, WatchUnplugs, nullptr, 0, nullptr);
    if (thread)
        CloseHandle(thread);
    else
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_registration->processId), 0);
}

void LeaveSharedTable()
{
    // At process exit (DllMain): only memory is touched. A process killed leaves its entry,
    // which the next registration or unplug finds dead.
    if (g_registration)
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&g_registration->processId), 0,
                                   static_cast<LONG>(GetCurrentProcessId()));
}

}  // namespace kvsim
