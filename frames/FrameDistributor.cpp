#include "frames/FrameDistributor.h"

#include "camera/CameraDevice.h"
#include "frames/FrameConvert.h"
#include "sdk/CameraSdkApi.h"

#include <vfwmsgs.h>

#include <algorithm>
#include <memory>
#include <new>

namespace kvcam {

namespace {

class Locked {
public:
    explicit Locked(CRITICAL_SECTION& section) : m_section(section)
    {
        EnterCriticalSection(&m_section);
    }
    ~Locked() { LeaveCriticalSection(&m_section); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

bool SameSize(const FrameLayout& a, const FrameLayout& b)
{
    return a.width == b.width && a.height == b.height;
}

// How long a stream that has not taken its last frame may hold up the next camera wait: well
// under one frame time of a fast camera, well over a busy downstream's turn.
constexpr DWORD kCatchUpMs = 20;

bool Holds(long size, const FrameLayout& layout)
{
    return static_cast<int64_t>(size) >= LayoutBytes(layout);
}

// The rows of a shared frame go over in bands of about this many source bytes: small enough
// that every stream takes a few and the band stays in the cache for each target, large enough
// that claiming one costs nothing next to its copy.
constexpr int64_t kBandBytes = 256 * 1024;

// How long a stream whose units are done spins for the others' before it sleeps: the others
// are then each in their last band.
constexpr int64_t kShareSpinUs = 50;

constexpr uint32_t kClosed = 0xFFFFFFFFu;  // a share's next unit once it is done

}  // namespace

// Wakes collected under m_lock and made once it is left. Leave waits until none is out, so no
// stream is woken after it is gone.
class CFrameDistributor::Wakes {
public:
    explicit Wakes(std::atomic<int>& out) : m_out(out) {}
    ~Wakes() { Set(); }
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;

    void Add(CONDITION_VARIABLE* wake)  // m_lock held
    {
        if (m_count == kMax) {
            WakeConditionVariable(wake);  // more than a camera's usual streams: under the lock
            return;
        }
        if (m_count == 0)
            m_out.fetch_add(1, std::memory_order_relaxed);
        m_wakes[m_count++] = wake;
    }
    void Set()  // m_lock not held
    {
        if (m_count == 0)
            return;
        for (int i = 0; i < m_count; ++i)
            WakeConditionVariable(m_wakes[i]);
        m_count = 0;
        m_out.fetch_sub(1, std::memory_order_release);
    }

private:
    static constexpr int kMax = 16;
    std::atomic<int>& m_out;
    CONDITION_VARIABLE* m_wakes[kMax];
    int m_count = 0;
};

CFrameDistributor& FramesOf(CCameraDevice& camera)
{
    if (!camera.Frames())
        camera.AttachFrames(std::make_shared<CFrameDistributor>(camera));
    return *camera.Frames();
}

CFrameDistributor::CFrameDistributor(CCameraDevice& camera) : m_camera(camera)
{
    InitializeCriticalSection(&m_lock);
}

CFrameDistributor::~CFrameDistributor()
{
    DeleteCriticalSection(&m_lock);
}

HRESULT CFrameDistributor::Join(CFrameStream* stream, const FrameLayout& layout)
{
    if (!stream)
        return E_POINTER;
    Locked lock(m_lock);
    if (stream->m_joined)
        return S_OK;
    try {
        m_streams.reserve(m_streams.size() + 1);
        m_targets.reserve(m_streams.size() + 1);
        m_share.rows.reserve(m_streams.size() + 1);
        m_share.whole.reserve(m_streams.size() + 1);
        m_share.streams.reserve(m_streams.size() + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The device decides: the first stream sets the size, later ones join at it.
    const HRESULT hr = m_camera.JoinStream(layout.width, layout.height, IsGray(layout.format));
    if (FAILED(hr))
        return hr;
    m_streams.push_back(stream);
    stream->m_joined = true;
    stream->m_joinedGray = IsGray(layout.format);
    stream->m_layout = layout;  // frames are kept for it in this layout until it asks
    stream->m_sample = CFrameStream::Sample::Idle;
    stream->m_room = CFrameStream::Room::Empty;
    stream->m_dropped.store(0, std::memory_order_relaxed);
    stream->m_skipped.store(0, std::memory_order_relaxed);
    stream->m_started.store(false, std::memory_order_relaxed);
    stream->m_lagging = false;
    return S_OK;
}

bool CFrameDistributor::Restart(CFrameStream* stream)
{
    Locked lock(m_lock);
    if (m_streams.size() == 1 && m_streams.front() == stream)
        return m_camera.Replay();
    return stream && stream->m_joined;
}

void CFrameDistributor::Leave(CFrameStream* stream)
{
    if (!stream)
        return;
    Locked lock(m_lock);
    if (!stream->m_joined) {
        if (m_streams.empty())
            m_camera.StopUnlessStreaming();  // its start failed
        return;
    }
    // The waiting stream may be writing a frame into this stream's room.
    while (stream->m_room == CFrameStream::Room::Writing)
        WaitForChange(stream, INFINITE);
    m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
    // A wake collected for it before it left may still be made: the stream may go away after.
    while (m_wakesOut.load(std::memory_order_acquire) != 0) {
        LeaveCriticalSection(&m_lock);
        SwitchToThread();
        EnterCriticalSection(&m_lock);
    }
    // Frames that went by after its last one are not counted: it was stopping.
    stream->m_skipped.store(0, std::memory_order_relaxed);
    stream->m_joined = false;
    stream->m_sample = CFrameStream::Sample::Idle;
    stream->m_room = CFrameStream::Room::Empty;
    stream->m_roomData.Free();
    m_camera.LeaveStream(stream->m_joinedGray);
    if (m_streams.empty())
        m_source.Free();
}

// Waits (m_lock held, released meanwhile) until the stream is woken or ms pass. A condition
// variable of its own: its wake is no call into the Wine server (an event's set and wait are
// one each), and a wake made after the change, even once the lock is left, is never lost.
void CFrameDistributor::WaitForChange(CFrameStream* stream, DWORD ms)
{
    stream->m_asleep = true;
    SleepConditionVariableCS(&stream->m_wake, &m_lock, ms);
    stream->m_asleep = false;
}

// Something changed that a waiting stream may wait for (m_lock held); a stream that is not
// asleep looks again before it sleeps, so only sleepers are woken.
void CFrameDistributor::WakeSleepers()
{
    for (CFrameStream* s : m_streams)
        if (s->m_asleep)
            WakeConditionVariable(&s->m_wake);
}

// The camera wait is free again (m_lock held): a stream that waits for a frame may take it.
void CFrameDistributor::WakeCameraWaiters(Wakes* wakes)
{
    for (CFrameStream* s : m_streams)
        if (s->m_asleep && s->m_sample == CFrameStream::Sample::Waiting)
            wakes->Add(&s->m_wake);
}

int CFrameDistributor::StreamCount()
{
    Locked lock(m_lock);
    return static_cast<int>(m_streams.size());
}

// A frame goes out to the stream (m_lock held): the frames it skipped since its last one
// become drops. Those before its first frame are none of its business.
void CFrameDistributor::Delivered(CFrameStream* stream)
{
    const LONG skipped = stream->m_skipped.exchange(0, std::memory_order_relaxed);
    if (stream->m_started.load(std::memory_order_relaxed))
        stream->m_dropped.fetch_add(skipped, std::memory_order_relaxed);
    stream->m_started.store(true, std::memory_order_relaxed);
}

// Takes the frame kept in the stream's room (called with m_lock held, returns with it held;
// the stream is not waiting, so no other thread writes into buffer meanwhile).
bool CFrameDistributor::TakeRoom(CFrameStream* stream, BYTE* buffer, long size,
                                 const FrameLayout& layout)
{
    if (stream->m_room != CFrameStream::Room::Ready)
        return false;
    if (!SameLayout(stream->m_roomLayout, layout) || !Holds(size, layout)) {
        // Kept for a connection type the stream no longer has.
        stream->m_room = CFrameStream::Room::Empty;
        stream->m_skipped.fetch_add(1, std::memory_order_relaxed);
        WakeSleepers();
        return false;
    }
    stream->m_room = CFrameStream::Room::Reading;
    LeaveCriticalSection(&m_lock);
    memcpy(buffer, stream->m_roomData.data.get(), static_cast<size_t>(LayoutBytes(layout)));
    EnterCriticalSection(&m_lock);
    stream->m_room = CFrameStream::Room::Empty;
    Delivered(stream);
    WakeSleepers();  // the stream waiting on the camera may wait for this room
    return true;
}

// Before the camera is asked for the next frame, a stream that has not yet taken the frame kept
// for it gets a moment to take it, so a new frame does not replace it while its downstream is
// merely busy. One that lets the moment pass is held by its downstream: it is not waited for
// again until it waits for a frame itself. (m_lock held.)
void CFrameDistributor::LetStreamsCatchUp(CFrameStream* grabber)
{
    const ULONGLONG until = GetTickCount64() + kCatchUpMs;
    for (;;) {
        bool behind = false;
        for (CFrameStream* other : m_streams)
            if (other != grabber && !other->m_lagging &&
                (other->m_room == CFrameStream::Room::Ready ||
                 other->m_room == CFrameStream::Room::Reading))
                behind = true;
        if (!behind)
            return;
        const ULONGLONG now = GetTickCount64();
        if (now >= until) {
            for (CFrameStream* other : m_streams)
                if (other != grabber && other->m_room == CFrameStream::Room::Ready)
                    other->m_lagging = true;
            return;
        }
        WaitForChange(grabber, static_cast<DWORD>(until - now));
    }
}

GrabResult CFrameDistributor::Fill(CFrameStream* stream, BYTE* buffer, long size,
                                   FrameLayout* wanted, FrameScratch* scratch,
                                   FrameShapeChange* change)
{
    DWORD waitMs = kFrameWaitMs;
    ULONGLONG deadline = 0;
    bool away = false;
    if (!wanted || !stream || !buffer)
        return GrabResult::Error;
    const FrameLayout layout = *wanted;
    {
        Locked lock(m_lock);
        if (!stream->m_joined)
            return GrabResult::NoFrame;
        if (TakeRoom(stream, buffer, size, layout))
            return GrabResult::Frame;
        stream->m_buffer = buffer;
        stream->m_size = size;
        stream->m_layout = layout;
        stream->m_wantedOut = wanted;
        stream->m_change = change;
        stream->m_sample = CFrameStream::Sample::Waiting;
        deadline = GetTickCount64() + kFrameWaitMs;
        for (;;) {
            if (stream->m_sample == CFrameStream::Sample::Filling && stream->m_share) {
                // Filled from the grabbed frame by every stream it goes to, this one included.
                const uint32_t share = stream->m_share;
                LeaveCriticalSection(&m_lock);
                ConvertShare(share);
                AwaitShare(stream, share);
                EnterCriticalSection(&m_lock);
                stream->m_share = 0;
                stream->m_sample = CFrameStream::Sample::Idle;
                Delivered(stream);
                return GrabResult::Frame;
            }
            if (stream->m_sample == CFrameStream::Sample::Filled) {
                // A frame kept in its room now is newer than this one: it is taken next.
                stream->m_sample = CFrameStream::Sample::Idle;
                if (stream->m_status == GrabResult::Frame)
                    Delivered(stream);
                return stream->m_status;
            }
            if (stream->m_sample == CFrameStream::Sample::Waiting) {
                if (stream->m_room == CFrameStream::Room::Ready) {
                    // A frame kept for the stream just before it asked. It stops waiting
                    // first: no other thread may write into its buffer while it copies.
                    stream->m_sample = CFrameStream::Sample::Idle;
                    if (TakeRoom(stream, buffer, size, layout))
                        return GrabResult::Frame;
                    stream->m_sample = CFrameStream::Sample::Waiting;
                }
                if (!m_waiting)
                    break;  // nobody waits on the camera: this stream does
            }
            const ULONGLONG now = GetTickCount64();
            // A sample being filled is waited for to the end: its buffer is being written.
            if (stream->m_sample == CFrameStream::Sample::Waiting && now >= deadline) {
                stream->m_sample = CFrameStream::Sample::Idle;
                return GrabResult::NoFrame;
            }
            const DWORD left = stream->m_sample == CFrameStream::Sample::Waiting
                                   ? static_cast<DWORD>(deadline - now)
                                   : INFINITE;
            WaitForChange(stream, left);
        }
        stream->m_sample = CFrameStream::Sample::Idle;
        // A camera that is away is not waited on: the stream waits for it to come back.
        away = m_camera.Presence() != CameraPresence::Present;
        if (!away) {
            m_waiting = true;
            LetStreamsCatchUp(stream);
            // The camera wait takes what is left of this Fill's frame wait: a stream that waited
            // for another one's frame does not start a whole wait of its own.
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                m_waiting = false;
                Wakes wakes(m_wakesOut);
                WakeCameraWaiters(&wakes);
                LeaveCriticalSection(&m_lock);
                wakes.Set();
                EnterCriticalSection(&m_lock);
                return GrabResult::NoFrame;
            }
            waitMs = static_cast<DWORD>(deadline - now);
        }
    }
    if (away)
        return AwaitCamera(deadline);

    const BYTE* source = nullptr;
    FrameLayout from = {};
    GrabResult result = Grab(buffer, size, wanted, scratch, &source, &from, change, waitMs);
    if (result == GrabResult::Frame && !SameSize(from, layout))
        m_camera.StreamSizeChanged(from.width, from.height);  // changed on the SDK's side
    if (result == GrabResult::Frame && source)
        Distribute(stream, source, from);
    Wakes wakes(m_wakesOut);
    {
        Locked lock(m_lock);
        if (result == GrabResult::Frame)
            Delivered(stream);
        m_waiting = false;
        // Only a stream that waits for a frame waits for the camera to be free (the others
        // find the camera away there too).
        WakeCameraWaiters(&wakes);
    }
    wakes.Set();
    if (result == GrabResult::Lost)
        return AwaitCamera(deadline);
    return result;
}

// The camera is away: waits for it until the frame wait's deadline (no camera call meanwhile), so
// a stop is answered within one frame wait. Lost while it stays away, NoFrame when it came back
// (the next Fill waits on it), Error when it came back unable to stream at this size.
GrabResult CFrameDistributor::AwaitCamera(ULONGLONG deadline)
{
    const ULONGLONG now = GetTickCount64();
    const DWORD left = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
    switch (m_camera.WaitWhileAway(left)) {
    case CameraPresence::Away:
        return GrabResult::Lost;
    case CameraPresence::Changed:
        return GrabResult::Error;
    default:
        return GrabResult::NoFrame;
    }
}

GrabResult CFrameDistributor::Grab(BYTE* buffer, long size, FrameLayout* wanted,
                                   FrameScratch* scratch, const BYTE** source, FrameLayout* from,
                                   FrameShapeChange* change, DWORD waitMs)
{
    const FrameLayout layout = *wanted;
    UINT isp = IspFormatBgr24;
    g_cameraSdk.CameraGetIspOutFormat(m_camera.Handle(), &isp);
    FrameFormat pixels = FrameFormat::Rgb24;
    const bool known = FormatOfIsp(isp, &pixels);
    const FrameLayout packed = PackedLayout(layout.width, layout.height, pixels);
    if (!known || (IsGray(pixels) == IsGray(layout.format) && packed.bitCount == layout.bitCount) ||
        !CanConvert(packed, layout)) {
        // The camera's format is the stream's own: straight into its sample.
        *source = buffer;
        const GrabResult result =
            GrabFrameInto(m_camera, buffer, size, wanted, scratch, change, waitMs);
        *from = *wanted;  // the frame's own layout where its shape changed
        return result;
    }
    // The camera delivers another stream's format (gray for colour or colour for gray): the
    // frame is taken in the camera's rows and converted into this stream's sample.
    FrameLayout grabbed = packed;
    const int64_t room = WidestFrameBytes(layout.width, layout.height);
    if (!m_source.Reserve(static_cast<size_t>(room)))
        return GrabResult::Error;
    // The scratch room takes the frame should the format switch back before it is converted.
    const GrabResult result = GrabFrameInto(m_camera, m_source.data.get(),
                                            static_cast<long>(room), &grabbed, scratch, nullptr,
                                            waitMs);
    if (result != GrabResult::Frame)
        return result;
    if (!Holds(size, layout) || !ConvertFrame(m_source.data.get(), grabbed, buffer, layout))
        return GrabResult::Error;
    *source = m_source.data.get();
    *from = grabbed;
    return result;
}

void CFrameDistributor::Distribute(CFrameStream* grabber, const BYTE* source,
                                   const FrameLayout& from)
{
    using Room = CFrameStream::Room;
    // The list is taken out of the member while it is used without the lock: a Join meanwhile
    // grows the member, never this one. Join reserved room for every stream: no allocation.
    std::vector<Target> targets;
    uint32_t share = 0;
    Wakes wakes(m_wakesOut);
    {
        Locked lock(m_lock);
        targets.swap(m_targets);
        targets.clear();
        m_share.rows.clear();
        m_share.whole.clear();
        m_share.streams.clear();
        for (CFrameStream* other : m_streams) {
            if (other == grabber)
                continue;
            if (other->m_sample == CFrameStream::Sample::Waiting) {
                other->m_sample = CFrameStream::Sample::Filling;
                other->m_lagging = false;  // it keeps up again
                if (other->m_room == Room::Ready &&
                    !SameLayout(other->m_roomLayout, other->m_layout)) {
                    other->m_room = Room::Empty;  // kept for a type it no longer has
                    other->m_skipped.fetch_add(1, std::memory_order_relaxed);
                }
                if (other->m_room == Room::Ready) {
                    // It asked before it took the frame kept for it: that one first, and
                    // this one kept in its place.
                    other->m_room = Room::Writing;
                    targets.push_back({other, Target::KeptThenRoom});
                } else if (SameSize(from, other->m_layout) && Holds(other->m_size, other->m_layout) &&
                           CanConvert(from, other->m_layout)) {
                    const Into into = {other->m_buffer, other->m_layout};
                    if (ConvertsByRows(from, other->m_layout))
                        m_share.rows.push_back(into);
                    else
                        m_share.whole.push_back(into);
                    m_share.streams.push_back(other);
                    // One that is not asleep holds or waits for the lock, and looks next.
                    if (other->m_asleep)
                        wakes.Add(&other->m_wake);
                } else {
                    targets.push_back({other, Target::Sample});  // a size changed, or a failure
                }
            } else if (other->m_room == Room::Empty || other->m_room == Room::Ready) {
                if (other->m_room == Room::Ready)
                    other->m_skipped.fetch_add(1, std::memory_order_relaxed);  // replaced
                other->m_room = Room::Writing;
                other->m_roomLayout = other->m_layout;
                targets.push_back({other, Target::Room});
            } else {
                other->m_skipped.fetch_add(1, std::memory_order_relaxed);  // its room is busy
            }
        }
        if (!m_share.streams.empty()) {
            share = ++m_shares;
            if (share == 0 || share == kClosed)
                share = m_shares = 1;
            m_share.source = source;
            m_share.from = from;
            m_share.bandRows = static_cast<int>(
                std::max<int64_t>(1, kBandBytes / std::max<int64_t>(1, from.stride)));
            m_share.bands =
                m_share.rows.empty() ? 0 : (from.height + m_share.bandRows - 1) / m_share.bandRows;
            m_share.units = m_share.bands + static_cast<int>(m_share.whole.size());
            m_unitsLeft.store(m_share.units, std::memory_order_relaxed);
            for (CFrameStream* filled : m_share.streams)
                filled->m_share = share;
            m_next.store(static_cast<uint64_t>(share) << 32, std::memory_order_release);
        }
    }
    wakes.Set();
    if (share)
        ConvertShare(share);

    bool wake = false;
    for (Target& target : targets) {
        CFrameStream& s = *target.stream;
        bool filled = false;
        GrabResult shape = GrabResult::Frame;
        if (target.kind == Target::KeptThenRoom) {
            filled = Holds(s.m_size, s.m_layout);
            if (filled)
                memcpy(s.m_buffer, s.m_roomData.data.get(),
                       static_cast<size_t>(LayoutBytes(s.m_layout)));
            s.m_roomLayout = s.m_layout;
        } else if (target.kind == Target::Sample) {
            if (!SameSize(from, s.m_layout)) {
                // The camera's size changed on the SDK's side: the stream goes on in a type of
                // its own where its downstream accepts one, else it ends.
                FrameLayout changed = s.m_layout;
                shape = s.m_change ? s.m_change->AcceptShape(from.width, from.height,
                                                             s.m_layout.format, s.m_size, &changed)
                                   : GrabResult::ShapeChanged;
                if (shape == GrabResult::Frame && SameSize(from, changed)) {
                    s.m_layout = changed;
                    if (s.m_wantedOut)
                        *s.m_wantedOut = changed;
                } else if (shape == GrabResult::Frame) {
                    shape = GrabResult::ShapeChanged;
                }
            }
            filled = shape == GrabResult::Frame && SameSize(from, s.m_layout) &&
                     Holds(s.m_size, s.m_layout) &&
                     ConvertFrame(source, from, s.m_buffer, s.m_layout);
        }
        bool kept = false;
        if (target.kind != Target::Sample)
            kept = s.m_roomLayout.width > 0 && SameSize(from, s.m_roomLayout) &&
                   s.m_roomData.Reserve(static_cast<size_t>(LayoutBytes(s.m_roomLayout))) &&
                   ConvertFrame(source, from, s.m_roomData.data.get(), s.m_roomLayout);
        Locked lock(m_lock);
        if (target.kind != Target::Room) {
            s.m_status = filled                       ? GrabResult::Frame
                         : shape != GrabResult::Frame ? shape
                                                      : GrabResult::Error;
            s.m_sample = CFrameStream::Sample::Filled;
        }
        if (target.kind != Target::Sample) {
            s.m_room = kept ? Room::Ready : Room::Empty;
            if (!kept)
                s.m_skipped.fetch_add(1, std::memory_order_relaxed);
        }
        wake = wake || s.m_asleep;
    }
    // The source is the grabber's sample: it stays until every stream has its frame.
    if (share)
        AwaitShare(grabber, share);
    if (targets.empty() && targets.capacity() <= m_targets.capacity())
        return;
    Locked lock(m_lock);
    if (targets.capacity() > m_targets.capacity())
        m_targets.swap(targets);  // the larger room stays for the next frame
    if (wake)
        WakeSleepers();  // a filled sample, or a room a leave waits for
}

void CFrameDistributor::ConvertShare(uint32_t share)
{
    uint64_t next = m_next.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t unit = static_cast<uint32_t>(next);
        if (static_cast<uint32_t>(next >> 32) != share || unit == kClosed ||
            unit >= static_cast<uint32_t>(m_share.units))
            return;
        if (!m_next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        // The unit is this thread's: the share stays as it is until the unit is done.
        const Share& s = m_share;
        if (static_cast<int>(unit) < s.bands) {
            const int first = static_cast<int>(unit) * s.bandRows;
            const int last = std::min(first + s.bandRows, s.from.height);
            for (const Into& into : s.rows)
                ConvertRows(s.source, s.from, into.buffer, into.layout, first, last);
        } else {
            const Into& into = s.whole[unit - static_cast<uint32_t>(s.bands)];
            ConvertFrame(s.source, s.from, into.buffer, into.layout);
        }
        if (m_unitsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ShareDone(share);
            return;
        }
        next = m_next.load(std::memory_order_acquire);
    }
}

bool CFrameDistributor::IsDone(uint32_t share) const
{
    // Later shares count too: one may be done before a slow stream looks.
    return static_cast<int32_t>(m_doneShare.load(std::memory_order_acquire) - share) >= 0;
}

// The last unit is done: a stream that took none may no longer take one, and every stream that
// sleeps for the end is woken.
void CFrameDistributor::ShareDone(uint32_t share)
{
    m_next.store((static_cast<uint64_t>(share) << 32) | kClosed, std::memory_order_release);
    m_doneShare.store(share, std::memory_order_release);
    Wakes wakes(m_wakesOut);
    {
        Locked lock(m_lock);
        // The whole list: the next share may have begun meanwhile.
        for (CFrameStream* s : m_streams)
            if (s->m_asleep && s->m_awaitShare == share)
                wakes.Add(&s->m_wake);
    }
    wakes.Set();
}

void CFrameDistributor::AwaitShare(CFrameStream* stream, uint32_t share)
{
    // The others are each in their last unit: a short spin, then a sleep.
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const int64_t spin = frequency.QuadPart * kShareSpinUs / 1000000;
    for (int i = 0; !IsDone(share); ++i) {
        YieldProcessor();
        if ((i & 63) == 63) {
            QueryPerformanceCounter(&now);
            if (now.QuadPart - start.QuadPart > spin)
                break;
        }
    }
    if (IsDone(share))
        return;
    Locked lock(m_lock);
    stream->m_awaitShare = share;
    while (!IsDone(share))
        WaitForChange(stream, INFINITE);
    stream->m_awaitShare = 0;
}

}  // namespace kvcam
