// CFixedRatePacer: the time slots of a stream at a fixed frame rate. Slot n of a rate runs from
// base + n x interval to base + (n + 1) x interval in stream time, and its frame is taken no
// earlier than the clock reaches the slot's end. Slots count from the stream's start (a Run) and
// from the last change of rate: frames filled before the stream has a start use none, and a new
// rate starts its slots at the stream time it takes effect.
// Frames filled before the stream's start carry no times, but keep the rate all the same: with a
// clock, each is taken no earlier than one interval after the frame before it came. New slots
// (the stream's start, a new rate) are waited for later by as much as their first frame needs
// to keep that distance too, all of them alike, so their times stay the slots' own. A rate asked for is the rate delivered from the first frame on.
//
// Threads: Pace, Taken and the slot state belong to the worker thread. Restart and Wake may
// come from any thread; they only set an atomic flag and an event, so a state change never
// waits for the worker here. A wait on the clock ends at once when the stop event (the worker's
// request event: set while a stop is pending) or the wake event is set.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <atomic>
#include <stdint.h>

namespace kvcam {

class CFixedRatePacer {
public:
    CFixedRatePacer();
    ~CFixedRatePacer();
    CFixedRatePacer(const CFixedRatePacer&) = delete;
    CFixedRatePacer& operator=(const CFixedRatePacer&) = delete;

    // Slots count anew from the next timed sample; ends a wait. A new stream (activation)
    // restarts them with or without a clock; a Run only where a clock gives the stream a start
    // (without one the times are the count since activation).
    void Restart(bool newStream);
    // Ends a wait now, so that the worker looks again at its commands and the rate.
    void Wake();

    enum class Outcome {
        Untimed,      // the stream has no start yet: take the frame, without times
        Due,          // the slot's end has come: take the frame, with the slot's times
        Interrupted,  // a stop, a Run or a new rate came first: take no frame now
    };

    // What a sample to be filled now is to do at this interval (> 0). clock may be null (no
    // pacing; the slots still give the times); started is false while the stream has no start
    // (then now is not read); now is the stream time, startTime the clock time of stream time 0.
    Outcome Pace(int64_t interval, IReferenceClock* clock, bool started, REFERENCE_TIME now,
                 REFERENCE_TIME startTime, HANDLE stopEvent, REFERENCE_TIME* start,
                 REFERENCE_TIME* stop);
    // The sample Pace let through was filled, its frame came now by the clock (may be null): a
    // timed one's slot is used, and the next sample takes the next one.
    void Taken(bool timed, IReferenceClock* clock);

private:
    // Waits on the clock for the stream time due; false when woken first.
    bool WaitUntil(IReferenceClock* clock, REFERENCE_TIME startTime, REFERENCE_TIME due,
                   HANDLE stopEvent);

    HANDLE m_wake;  // auto reset
    std::atomic<bool> m_restart{true};
    std::atomic<bool> m_newStream{true};
    std::atomic<bool> m_forgetTaken{true};
    // Worker thread only.
    int64_t m_interval = 0;  // the interval the slots are counted in; 0: none counted yet
    REFERENCE_TIME m_base = 0;
    int64_t m_slot = 0;
    // The clock time this stream's last frame was taken at: untimed frames wait one interval
    // from it, and so do the first slots after a new grid (m_lateBy: how much later than their
    // ends the slots of this grid are waited for).
    bool m_taken = false;
    REFERENCE_TIME m_lastTaken = 0;
    REFERENCE_TIME m_lateBy = 0;
};

}  // namespace kvcam
