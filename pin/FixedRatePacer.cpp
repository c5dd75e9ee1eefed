#include "pin/FixedRatePacer.h"

namespace kvcam {

namespace {

// A manual-reset event for one clock advice, closed on every path.
class AdviseEvent {
public:
    AdviseEvent() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~AdviseEvent()
    {
        if (m_event)
            CloseHandle(m_event);
    }
    AdviseEvent(const AdviseEvent&) = delete;
    AdviseEvent& operator=(const AdviseEvent&) = delete;
    HANDLE Get() const { return m_event; }

private:
    HANDLE m_event;
};

}  // namespace

CFixedRatePacer::CFixedRatePacer() : m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CFixedRatePacer::~CFixedRatePacer()
{
    if (m_wake)
        CloseHandle(m_wake);
}

void CFixedRatePacer::Restart(bool newStream)
{
    if (newStream) {
        m_forgetTaken.store(true, std::memory_order_release);
        m_newStream.store(true, std::memory_order_release);
    }
    m_restart.store(true, std::memory_order_release);
    Wake();
}

void CFixedRatePacer::Wake()
{
    if (m_wake)
        SetEvent(m_wake);
}

CFixedRatePacer::Outcome CFixedRatePacer::Pace(int64_t interval, IReferenceClock* clock,
                                               bool started, REFERENCE_TIME now,
                                               REFERENCE_TIME startTime, HANDLE stopEvent,
                                               REFERENCE_TIME* start, REFERENCE_TIME* stop)
{
    *start = 0;
    *stop = 0;
    if (m_forgetTaken.exchange(false, std::memory_order_acq_rel))
        m_taken = false;  // a new stream paces from its own first frame
    if (!started) {
        // No slot is used before the stream starts, yet the frames keep the rate.
        if (clock && m_taken && !WaitUntil(clock, m_lastTaken, interval, stopEvent))
            return Outcome::Interrupted;
        return Outcome::Untimed;
    }
    if (now < 0)
        now = 0;
    const bool newStream = m_newStream.exchange(false, std::memory_order_acq_rel);
    const bool restart = m_restart.exchange(false, std::memory_order_acq_rel);
    bool rebased = true;
    if (newStream || (restart && clock)) {
        // The slots of a stream start lie on the rate's grid from stream time 0.
        m_interval = interval;
        m_base = now - now % interval;
        m_slot = 0;
    } else if (interval != m_interval) {
        m_interval = interval;
        m_base = now;
        m_slot = 0;
    } else {
        rebased = false;
    }
    *start = m_base + m_slot * m_interval;
    *stop = *start + m_interval;
    if (rebased) {
        // New slots wait long enough that their first frame comes no sooner after the last
        // one taken (an untimed one, say) than the rate allows; the whole grid of waits moves
        // by that much, so the slots after it keep their spacing and the times stay the slots'.
        m_lateBy = 0;
        if (clock && m_taken) {
            const REFERENCE_TIME earliest = m_lastTaken + interval - startTime;
            if (earliest > *stop)
                m_lateBy = earliest - *stop;
        }
    }
    const REFERENCE_TIME due = *stop + m_lateBy;
    if (clock && due > now && !WaitUntil(clock, startTime, due, stopEvent))
        return Outcome::Interrupted;
    return Outcome::Due;
}

void CFixedRatePacer::Taken(bool timed, IReferenceClock* clock)
{
    if (timed)
        ++m_slot;
    // When the frame came, not when the wait ended: the camera may keep the first one waiting.
    REFERENCE_TIME now = 0;
    if (clock && SUCCEEDED(clock->GetTime(&now))) {
        m_taken = true;
        m_lastTaken = now;
    }
}

bool CFixedRatePacer::WaitUntil(IReferenceClock* clock, REFERENCE_TIME startTime,
                                REFERENCE_TIME due, HANDLE stopEvent)
{
    AdviseEvent advised;
    DWORD_PTR cookie = 0;
    if (!advised.Get() ||
        FAILED(clock->AdviseTime(startTime, due, reinterpret_cast<HEVENT>(advised.Get()),
                                 &cookie)))
        return true;  // a clock that cannot advise does not hold the stream up
    HANDLE handles[3] = {advised.Get(), m_wake, stopEvent};
    DWORD count = 1;
    if (m_wake)
        handles[count++] = m_wake;
    if (stopEvent)
        handles[count++] = stopEvent;
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 || result == WAIT_FAILED)
        return true;
    clock->Unadvise(cookie);
    return false;
}

}  // namespace kvcam
