// The benchmark's renderer: one input pin that takes every sample the camera pin delivers, reads
// the simulator's sequence number and time stamp back from the pixels (so it sees lost frames
// and the latency from the moment the camera made a frame to the moment the sample arrives),
// and touches the rest of the sample: one byte of every page, or every byte.
//
// Measurement is by windows: BeginWindow() starts counting afresh, EndWindow() returns what
// arrived since. Receive runs on the camera pin's worker thread.
#pragma once

#include "baseclasses/streams.h"

#include <atomic>
#include <vector>

namespace kvbench {

enum class SinkWork {
    Touch,  // the frame stamp and one byte of every 4 KiB page: the sink's own cost is small
    Read,   // the frame stamp and every byte, as an application that looks at the picture
};

struct SinkWindow {
    uint64_t frames = 0;
    uint64_t undecoded = 0;  // samples whose stamp could not be read
    uint64_t lost = 0;       // camera frames missing between two received ones
    int64_t firstQpc = 0;    // arrival of the first and the last sample of the window
    int64_t lastQpc = 0;
    int64_t sinkTicks = 0;   // time spent inside the sink, all samples (the frame clock's read left out)
    std::vector<double> latencyUs;  // frame made -> sample received
    // With the frame clock on: the delivering thread's CPU seconds at each sample's arrival.
    std::vector<double> threadCpuAtSample;
};

// One sample as the sink saw it: its number among the samples the sink received (1, 2, ...; 0:
// not kept), the camera's frame number and the moment the camera made it, when it arrived, and
// whether it was marked a discontinuity.
struct SampleSeen {
    uint64_t number = 0;
    bool decoded = false;
    uint32_t sequence = 0;
    int64_t madeQpc = 0;
    int64_t arrivalQpc = 0;
    bool discontinuity = false;
};

class CBenchSinkPin;

class CBenchSink : public CBaseFilter {
public:
    // A new sink with one reference held by the caller; null when out of memory. With
    // systemAllocatorOnly it refuses the upstream pin's allocator and insists on the system's.
    static CBenchSink* Create(SinkWork work, bool systemAllocatorOnly = false);
    // The connection took the upstream pin's own allocator (not the system's the sink offers).
    bool PinAllocator() const { return m_pinAllocator.load(std::memory_order_acquire); }

    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    IPin* InputPin();  // no reference added

    uint64_t Frames() const { return m_total.load(std::memory_order_relaxed); }
    void BeginWindow();
    SinkWindow EndWindow();
    // The thread that delivers samples now (0 before the first one; each run of the graph has
    // a thread of its own).
    DWORD DeliveryThreadId() const { return m_threadId.load(std::memory_order_acquire); }
    // Reads the delivering thread's CPU time at each sample (a few calls into the Wine server
    // each), for the CPU of each frame apart.
    void SetFrameClock(bool on) { m_frameClock.store(on, std::memory_order_relaxed); }
    uint64_t Checksum() const { return m_checksum.load(std::memory_order_relaxed); }
    // Distinct sample buffers seen (up to 8): how the allocator hands its samples out.
    size_t BuffersSeen();
    // The number-th sample received, while it is one of the last kKeptSamples (else number 0).
    static constexpr size_t kKeptSamples = 16;
    SampleSeen Sample(uint64_t number);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

private:
    friend class CBenchSinkPin;
    explicit CBenchSink(SinkWork work);
    ~CBenchSink() override;

    // Called by the pin for each sample while the sink is not stopped.
    void OnSample(IMediaSample* sample, int64_t arrivalQpc);

    const SinkWork m_work;
    bool m_systemAllocatorOnly = false;
    std::atomic<bool> m_pinAllocator{false};
    CCritSec m_filterLock;
    CBenchSinkPin* m_pPin = nullptr;

    // The connection's layout, set while connecting (before any sample).
    LONG m_width = 0;
    LONG m_height = 0;
    int m_bits = 0;
    LONG m_stride = 0;
    bool m_bottomUp = true;
    long m_imageSize = 0;

    std::atomic<uint64_t> m_total{0};
    std::atomic<DWORD> m_threadId{0};
    std::atomic<bool> m_frameClock{false};
    std::atomic<uint64_t> m_checksum{0};

    CCritSec m_windowLock;  // guards the window and the sequence state
    SinkWindow m_window;
    std::vector<const BYTE*> m_buffers;  // distinct buffers seen, at most 8
    SampleSeen m_kept[kKeptSamples];      // the last samples, by number modulo the size
    bool m_havePrevious = false;
    uint32_t m_previous = 0;

};

}  // namespace kvbench
