#include "pin/FrameDistributor.h"

#include "camera/CameraDevice.h"
#include "pin/FrameConvert.h"
#include "sdk/CameraSdkApi.h"

#include <vfwmsgs.h>

#include <algorithm>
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

}  // namespace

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
    if (!stream->m_wake)
        return E_OUTOFMEMORY;
    try {
        m_streams.reserve(m_streams.size() + 1);
        m_targets.reserve(m_streams.size() + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (m_streams.empty()) {
        g_cameraSdk.CameraRstTimeStamp(m_camera.m_hCamera);
        {
            // The camera streams at the first stream's size, whatever another filter of the
            // slot has selected since this one connected.
            CriticalSectionLock formatLock(m_camera.m_formatLock);
            if (m_camera.GetCurrentWidth() != layout.width ||
                m_camera.GetCurrentHeight() != layout.height)
                m_camera.SelectResolution(layout.width, layout.height);
        }
        if (!m_camera.StartPlay())
            return E_FAIL;
        m_width = layout.width;
        m_height = layout.height;
    } else if (layout.width != m_width || layout.height != m_height) {
        return VFW_E_TYPE_NOT_ACCEPTED;  // other streams have the camera at another size
    }
    m_streams.push_back(stream);
    stream->m_joined = true;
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
        return m_camera.StartPlay();
    return stream && stream->m_joined;
}

void CFrameDistributor::Leave(CFrameStream* stream)
{
    if (!stream)
        return;
    Locked lock(m_lock);
    if (!stream->m_joined) {
        if (m_streams.empty())
            g_cameraSdk.CameraStop(m_camera.m_hCamera);
        return;
    }
    // The waiting stream may be writing a frame into this stream's room.
    while (stream->m_room == CFrameStream::Room::Writing)
        WaitForChange(stream, INFINITE);
    m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
    // Frames that went by after its last one are not counted: it was stopping.
    stream->m_skipped.store(0, std::memory_order_relaxed);
    stream->m_joined = false;
    stream->m_sample = CFrameStream::Sample::Idle;
    stream->m_room = CFrameStream::Room::Empty;
    stream->m_roomData.Free();
    if (m_streams.empty()) {
        g_cameraSdk.CameraStop(m_camera.m_hCamera);
        m_width = m_height = 0;
        m_source.Free();
    }
}

// Waits (m_lock held, released meanwhile) until the stream is woken or ms pass. Each stream
// waits on an event of its own: under Wine a condition variable's wake was seen to be lost.
void CFrameDistributor::WaitForChange(CFrameStream* stream, DWORD ms)
{
    stream->m_asleep = true;
    LeaveCriticalSection(&m_lock);
    WaitForSingleObject(stream->m_wake, ms);
    EnterCriticalSection(&m_lock);
    stream->m_asleep = false;
}

// Something changed that a waiting stream may wait for (m_lock held); a stream that is not
// asleep looks again before it sleeps, so only sleepers are woken.
void CFrameDistributor::WakeSleepers()
{
    for (CFrameStream* s : m_streams)
        if (s->m_asleep)
            SetEvent(s->m_wake);
}

void CFrameDistributor::StopUnlessStreaming()
{
    // Under the lock, so no stream joins (and plays the camera) between the look and the stop.
    Locked lock(m_lock);
    if (m_streams.empty())
        g_cameraSdk.CameraStop(m_camera.m_hCamera);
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

int CFrameDistributor::Fill(CFrameStream* stream, BYTE* buffer, long size,
                            FrameLayout* wanted, FrameScratch* scratch, FrameShapeChange* change)
{
    if (!wanted)
        return SdkStatusBufferTooSmall;
    const FrameLayout layout = *wanted;
    if (!stream || !buffer)
        return SdkStatusBufferTooSmall;
    {
        Locked lock(m_lock);
        if (!stream->m_joined)
            return SdkStatusTimeout;
        if (TakeRoom(stream, buffer, size, layout))
            return SdkStatusOk;
        stream->m_buffer = buffer;
        stream->m_size = size;
        stream->m_layout = layout;
        stream->m_sample = CFrameStream::Sample::Waiting;
        const ULONGLONG deadline = GetTickCount64() + kFrameWaitMs;
        for (;;) {
            if (stream->m_sample == CFrameStream::Sample::Filled) {
                // A frame kept in its room now is newer than this one: it is taken next.
                stream->m_sample = CFrameStream::Sample::Idle;
                if (stream->m_status == SdkStatusOk)
                    Delivered(stream);
                return stream->m_status;
            }
            if (stream->m_sample == CFrameStream::Sample::Waiting) {
                if (stream->m_room == CFrameStream::Room::Ready) {
                    // A frame kept for the stream just before it asked. It stops waiting
                    // first: no other thread may write into its buffer while it copies.
                    stream->m_sample = CFrameStream::Sample::Idle;
                    if (TakeRoom(stream, buffer, size, layout))
                        return SdkStatusOk;
                    stream->m_sample = CFrameStream::Sample::Waiting;
                }
                if (!m_waiting)
                    break;  // nobody waits on the camera: this stream does
            }
            const ULONGLONG now = GetTickCount64();
            // A sample being filled is waited for to the end: its buffer is being written.
            if (stream->m_sample == CFrameStream::Sample::Waiting && now >= deadline) {
                stream->m_sample = CFrameStream::Sample::Idle;
                return SdkStatusTimeout;
            }
            const DWORD left = stream->m_sample == CFrameStream::Sample::Waiting
                                   ? static_cast<DWORD>(deadline - now)
                                   : INFINITE;
            WaitForChange(stream, left);
        }
        stream->m_sample = CFrameStream::Sample::Idle;
        m_waiting = true;
        LetStreamsCatchUp(stream);
    }

    const BYTE* source = nullptr;
    FrameLayout from = {};
    const int status = Grab(buffer, size, wanted, scratch, &source, &from, change);
    if (status == SdkStatusOk && source)
        Distribute(stream, source, from);
    Locked lock(m_lock);
    if (status == SdkStatusOk)
        Delivered(stream);
    m_waiting = false;
    WakeSleepers();
    return status;
}

int CFrameDistributor::Grab(BYTE* buffer, long size, FrameLayout* wanted,
                            FrameScratch* scratch, const BYTE** source, FrameLayout* from,
                            FrameShapeChange* change)
{
    const FrameLayout layout = *wanted;
    UINT isp = IspFormatBgr24;
    g_cameraSdk.CameraGetIspOutFormat(m_camera.m_hCamera, &isp);
    FrameFormat pixels = FrameFormat::Rgb24;
    const bool known = FormatOfIsp(isp, &pixels);
    const FrameLayout packed = PackedLayout(layout.width, layout.height, pixels);
    if (!known || (IsGray(pixels) == IsGray(layout.format) && packed.bitCount == layout.bitCount) ||
        !CanConvert(packed, layout)) {
        // The camera's format is the stream's own: straight into its sample.
        *source = buffer;
        const int status = GrabFrameInto(m_camera, buffer, size, wanted, scratch, change);
        *from = *wanted;  // the frame's own layout where its shape changed
        return status;
    }
    // The camera delivers another stream's format (gray for colour or colour for gray): the
    // frame is taken in the camera's rows and converted into this stream's sample.
    FrameLayout grabbed = packed;
    const int64_t room = WidestFrameBytes(layout.width, layout.height);
    if (!m_source.Reserve(static_cast<size_t>(room)))
        return kGrabOutOfMemory;
    // The scratch room takes the frame should the format switch back before it is converted.
    const int status = GrabFrameInto(m_camera, m_source.data.get(), static_cast<long>(room),
                                     &grabbed, scratch);
    if (status != SdkStatusOk)
        return status;
    if (!Holds(size, layout) || !ConvertFrame(m_source.data.get(), grabbed, buffer, layout))
        return SdkStatusBufferTooSmall;
    *source = m_source.data.get();
    *from = grabbed;
    return status;
}

void CFrameDistributor::Distribute(CFrameStream* grabber, const BYTE* source,
                                   const FrameLayout& from)
{
    using Room = CFrameStream::Room;
    // The list is taken out of the member while it is used without the lock: a Join meanwhile
    // grows the member, never this one. Join reserved room for every stream: no allocation.
    std::vector<Target> targets;
    {
        Locked lock(m_lock);
        targets.swap(m_targets);
        targets.clear();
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
                } else {
                    targets.push_back({other, Target::Sample});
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
    }

    for (const Target& target : targets) {
        CFrameStream& s = *target.stream;
        bool filled = false;
        if (target.kind == Target::KeptThenRoom) {
            filled = Holds(s.m_size, s.m_layout);
            if (filled)
                memcpy(s.m_buffer, s.m_roomData.data.get(),
                       static_cast<size_t>(LayoutBytes(s.m_layout)));
            s.m_roomLayout = s.m_layout;
        } else if (target.kind == Target::Sample) {
            filled = SameSize(from, s.m_layout) && Holds(s.m_size, s.m_layout) &&
                     ConvertFrame(source, from, s.m_buffer, s.m_layout);
        }
        bool kept = false;
        if (target.kind != Target::Sample)
            kept = s.m_roomLayout.width > 0 && SameSize(from, s.m_roomLayout) &&
                   s.m_roomData.Reserve(static_cast<size_t>(LayoutBytes(s.m_roomLayout))) &&
                   ConvertFrame(source, from, s.m_roomData.data.get(), s.m_roomLayout);
        Locked lock(m_lock);
        if (target.kind != Target::Room) {
            s.m_status = filled ? SdkStatusOk : SdkStatusBufferTooSmall;
            s.m_sample = CFrameStream::Sample::Filled;
        }
        if (target.kind != Target::Sample) {
            s.m_room = kept ? Room::Ready : Room::Empty;
            if (!kept)
                s.m_skipped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    Locked lock(m_lock);
    if (targets.capacity() > m_targets.capacity())
        m_targets.swap(targets);  // the larger room stays for the next frame
    WakeSleepers();
}

}  // namespace kvcam
