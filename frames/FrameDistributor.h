// CFrameDistributor: the frames of one camera shared by every pin of its slot that streams.
//
// The camera is waited on once per frame. A pin asking for a frame while no other pin waits
// on the camera does the wait itself: the frame goes straight into its own sample, as with a
// single stream, and is then copied (converted where the layouts differ) into the samples of
// the other pins that are waiting for it, by those pins on their own threads and by the grabbing
// pin, in bands of rows each takes in turn; the grabbing pin's sample is theirs to read until
// the last band is done. A pin that is not waiting (its downstream has its
// thread) gets the frame in a room of one frame of its own, taken at its next request. Before
// the next camera wait a pin that has not taken its kept frame gets a short moment to take it
// (so the camera goes at the pace of the slowest pin that keeps up); after that it counts as
// held by its downstream: newer frames replace the kept one, and each frame a pin never gets
// is counted as dropped. Nothing is queued beyond that one frame, so a blocked downstream holds
// back no other pin.
//
// The device decides what the camera streams (CCameraDevice::JoinStream): the first pin to join
// starts the camera at its own size; later pins join only at that size (in any depth: gray and
// colour from one frame); the last pin to leave stops the camera.
//
// Locking: m_lock is taken on the pins' worker threads, never while the device's lock is held;
// inside it the device is asked (its lock is a leaf below this one). No frame wait runs under it; a stream waits for the
// others on a condition variable of its own, with the lock released, and is woken once per change
// it waits for; the hot paths wake it after leaving the lock (the woken stream's first step is to
// take it). It guards the stream list, the waiting role
// and every CFrameStream field below except the dropped count (an atomic). Sample buffers are written outside the lock,
// only while the stream they belong to is marked Filling or its room Writing, so neither its
// own thread nor a leave touches them then.
#pragma once

#include <windows.h>

#include "frames/CaptureLayout.h"

#include <atomic>
#include <vector>

namespace kvcam {

class CCameraDevice;

// One pin's place at the distributor. Owned by the pin; joined from the start of its worker
// thread to the thread's end, and used only on that thread.
class CFrameStream {
public:
    CFrameStream() { InitializeConditionVariable(&m_wake); }
    ~CFrameStream() = default;
    CFrameStream(const CFrameStream&) = delete;
    CFrameStream& operator=(const CFrameStream&) = delete;

    // Camera frames this stream did not get since it joined: those between the frames it got,
    // and those that went by since its last one while it is still joined.
    LONG Dropped() const
    {
        return m_dropped.load(std::memory_order_relaxed) +
               (m_started.load(std::memory_order_relaxed) ? m_skipped.load(std::memory_order_relaxed) : 0);
    }
    // Joined now. Only the stream's own thread joins and leaves, so it may ask without a lock.
    bool Joined() const { return m_joined; }

private:
    friend class CFrameDistributor;
    enum class Sample { Idle, Waiting, Filling, Filled };
    enum class Room { Empty, Writing, Ready, Reading };

    CONDITION_VARIABLE m_wake;  // woken when something it may wait for changed (with m_lock)
    bool m_asleep = false;
    uint32_t m_share = 0;       // the shared frame its waiting sample is filled from (0: none)
    uint32_t m_awaitShare = 0;  // the shared frame whose end it sleeps for
    bool m_joined = false;
    bool m_joinedGray = false;  // the depth it joined the camera's streams in
    Sample m_sample = Sample::Idle;
    BYTE* m_buffer = nullptr;  // the waiting sample's buffer, its size and layout
    long m_size = 0;
    FrameLayout m_layout = {};
    FrameLayout* m_wantedOut = nullptr;       // where a new layout for it is written
    FrameShapeChange* m_change = nullptr;     // asked when a frame's size changed
    GrabResult m_status = GrabResult::NoFrame;  // what a filled sample returns with

    Room m_room = Room::Empty;  // a frame kept for the stream while it was not waiting
    FrameLayout m_roomLayout = {};
    FrameScratch m_roomData;

    std::atomic<bool> m_started{false};  // it has had a frame since it joined
    bool m_lagging = false;  // held by its downstream: the camera does not wait for it
    std::atomic<LONG> m_dropped{0};  // frames missed between the frames it got
    std::atomic<LONG> m_skipped{0};  // frames missed since its last one
};

class CFrameDistributor {
public:
    explicit CFrameDistributor(CCameraDevice& camera);
    ~CFrameDistributor();
    CFrameDistributor(const CFrameDistributor&) = delete;
    CFrameDistributor& operator=(const CFrameDistributor&) = delete;

    // Joins a stream whose samples have this layout. The first stream resets the camera's time
    // stamp, selects its own size and starts the camera: E_FAIL when it does not start. Later
    // streams leave the camera alone: VFW_E_TYPE_NOT_ACCEPTED when their size is not the one
    // the camera streams. E_OUTOFMEMORY when the stream cannot be listed.
    HRESULT Join(CFrameStream* stream, const FrameLayout& layout);
    // Starts the camera again for a stream that streams alone (each start of its loop); with
    // other streams joined the camera plays already and is left alone. True when it plays.
    bool Restart(CFrameStream* stream);
    // The stream leaves; the last one stops the camera. A stream that never joined stops the
    // camera only when no stream is joined (its start failed).
    void Leave(CFrameStream* stream);

    // Fills buffer (size bytes, in layout) with the next camera frame for the stream: Frame, or
    // NoFrame when none came within the frame-wait limit (counted from this call, however the
    // wait is shared with the other streams). scratch is the stream's room for re-laid rows
    // when it waits on the camera itself. A frame of another size than *layout (changed on the
    // SDK's side), whichever stream waits on the camera, is handed to each waiting stream's
    // change, which may give the layout for it (written to *layout); a stream whose change
    // refuses it gets ShapeChanged. Lost while the camera is away (after waiting for it until the
    // frame wait ends), Error once it came back at another size.
    GrabResult Fill(CFrameStream* stream, BYTE* buffer, long size, FrameLayout* layout,
                    FrameScratch* scratch, FrameShapeChange* change = nullptr);

    // Streams joined now (for tests and the benchmark).
    int StreamCount();

private:
    struct Target {
        CFrameStream* stream;
        // Into its waiting sample; into its room; or its kept frame into its waiting sample
        // and the new one into its room.
        enum Kind { Sample, Room, KeptThenRoom } kind;
    };

    // The wait on the camera and the conversion into the waiting stream's buffer; source and
    // from describe where the frame is held afterwards, for the other streams.
    GrabResult Grab(BYTE* buffer, long size, FrameLayout* layout, FrameScratch* scratch,
                    const BYTE** source, FrameLayout* from, FrameShapeChange* change,
                    DWORD waitMs);
    GrabResult AwaitCamera(ULONGLONG deadline);
    // Hands a grabbed frame to every other joined stream (m_lock not held).
    void Distribute(CFrameStream* grabber, const BYTE* source, const FrameLayout& from);
    // Takes units of the shared frame's conversion until none is left (m_lock not held).
    void ConvertShare(uint32_t share);
    // Returns once every unit of the shared frame is done (m_lock not held).
    void AwaitShare(CFrameStream* stream, uint32_t share);
    void ShareDone(uint32_t share);
    bool IsDone(uint32_t share) const;
    bool TakeRoom(CFrameStream* stream, BYTE* buffer, long size, const FrameLayout& layout);
    void Delivered(CFrameStream* stream);
    void WaitForChange(CFrameStream* stream, DWORD ms);
    void WakeSleepers();
    class Wakes;
    void WakeCameraWaiters(Wakes* wakes);
    void LetStreamsCatchUp(CFrameStream* grabber);

    CCameraDevice& m_camera;
    CRITICAL_SECTION m_lock;
    std::vector<CFrameStream*> m_streams;
    bool m_waiting = false;  // a stream is waiting on the camera
    // Room for the streams a frame goes to: reserved by Join, lent to the stream that waits
    // on the camera while it hands the frame out.
    std::vector<Target> m_targets;
    // Used only by the stream that waits on the camera.
    FrameScratch m_source;  // the frame in the camera's format when the waiting stream's differs

    // The grabbed frame going into the waiting streams' samples: each of them (and the
    // grabber) takes the next unit (a band of rows into every row target, or a whole planar
    // target) on its own thread, so the copies run at once, while the source is in the cache.
    // The grabber's sample is the source: it returns only after the last unit is done. Set up by
    // the grabber under m_lock, read without it by the threads that took a unit.
    struct Into {
        BYTE* buffer;
        FrameLayout layout;
    };
    struct Share {
        const BYTE* source = nullptr;
        FrameLayout from = {};
        std::vector<Into> rows;   // converted band by band
        std::vector<Into> whole;  // one unit each
        std::vector<CFrameStream*> streams;  // the streams it fills
        int bandRows = 0;
        int bands = 0;
        int units = 0;
    } m_share;
    uint32_t m_shares = 0;              // shares begun (m_lock)
    std::atomic<uint64_t> m_next{0};    // the share (high half) and its next unit (low half)
    std::atomic<int> m_unitsLeft{0};    // units of the share not yet done
    std::atomic<uint32_t> m_doneShare{0};  // the last share whose units are all done
    std::atomic<int> m_wakesOut{0};     // wakes collected under m_lock, not yet made
};

// The distributor of the camera's frames, made with the first claim that asks (std::bad_alloc
// when it cannot be made); the device keeps it for its life.
CFrameDistributor& FramesOf(CCameraDevice& camera);

}  // namespace kvcam
