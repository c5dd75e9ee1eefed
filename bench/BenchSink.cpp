/*
 * Takes video samples at the end of a DirectShow graph, reads the frame stamp out of their pixels
 * and adds up frames, gaps, latency and time spent in a window. The pin settles media type and
 * allocator and writes the picture's layout into the filter; Receive then notes the arrival time
 * and hands the sample to OnSample on the delivering thread. The measuring thread meets that data
 * through atomics or under m_windowLock. The layout is read without a lock, so the media type must
 * stay as it is while samples flow.
 */
#include "bench/BenchSink.h"

#include "bench/BenchWork.h"
#include "sim/KvSimFrame.h"

#include <dvdmedia.h>

#include <algorithm>
#include <new>
#include <utility>

namespace kvbench {

// Derives from CBasePin rather than an input pin class, so the allocator and the flush calls are
// handled here. Connection state uses the filter's m_filterLock; the allocator has a lock of its
// own.
class CBenchSinkPin : public CBasePin, public IMemInputPin {
public:
    CBenchSinkPin(CBenchSink* pSink, HRESULT* phr)
        : CBasePin("Bench sink pin", pSink, &pSink->m_filterLock, phr, L"In", PINDIR_INPUT),
          m_pSink(pSink)
    {
    }
    ~CBenchSinkPin() override { ReleaseAllocator(); }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // CBasePin does not answer for this interface, and an upstream pin needs it to deliver
        // samples.
        if (IsEqualIID(riid, IID_IMemInputPin))
            return GetInterface(static_cast<IMemInputPin*>(this), ppv);
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }

    // Uncompressed video with a VIDEOINFOHEADER: RGB24, RGB32, RGB8, and NV12.
    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        if (!pmt)
            return E_POINTER;
        // The size and null checks make the cast below valid. SetMediaType makes the same cast
        // without checking again, so a type has to pass here first.
        if (!IsEqualGUID(pmt->majortype, MEDIATYPE_Video) ||
            !IsEqualGUID(pmt->formattype, FORMAT_VideoInfo) || !pmt->pbFormat ||
            pmt->cbFormat < sizeof(VIDEOINFOHEADER))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const BITMAPINFOHEADER& bmi =
            reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader;
        if (bmi.biBitCount != 8 && bmi.biBitCount != 12 && bmi.biBitCount != 24 &&
            bmi.biBitCount != 32)
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT SetMediaType(const CMediaType* pmt) override
    {
        HRESULT hr = CBasePin::SetMediaType(pmt);
        if (FAILED(hr))
            return hr;
        const BITMAPINFOHEADER& bmi =
            reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader;
        m_pSink->m_width = bmi.biWidth;
        // A negative biHeight means top-down rows. The height is kept positive and the direction
        // goes into m_bottomUp.
        m_pSink->m_height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
        m_pSink->m_bits = bmi.biBitCount;
        // RGB rows are padded to four bytes: 638 pixels of 24 bits are 1914 bytes of picture, and
        // (15312 + 31) / 32 * 4 gives 1916.
        m_pSink->m_stride = ((bmi.biWidth * bmi.biBitCount + 31) / 32) * 4;
        m_pSink->m_bottomUp = bmi.biHeight > 0;
        m_pSink->m_imageSize = m_pSink->m_stride * m_pSink->m_height;
        // The general formula would count the chroma bits into each row. For 640x480 it gives 960
        // bytes, while a Y row has 640; the whole image is 640 * 480 * 3 / 2 = 460800 bytes.
        if (IsEqualGUID(pmt->subtype, MEDIASUBTYPE_NV12)) {
            // The stamp is read from the Y plane, top-down rows of the width; U and V follow.
            m_pSink->m_bits = 8;
            m_pSink->m_stride = bmi.biWidth;
            m_pSink->m_bottomUp = false;
            m_pSink->m_imageSize = bmi.biWidth * m_pSink->m_height * 3 / 2;
        }
        return S_OK;
    }

    HRESULT BreakConnect() override
    {
        ReleaseAllocator();
        return S_OK;
    }

    // Samples are used up inside Receive and none are queued, so there is nothing to drain or
    // flush.
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    // IMemInputPin: the system's memory allocator, as most renderers offer; the upstream
    // pin's own is taken unless the sink is told to take the system's only.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override
    {
        if (!ppAllocator)
            return E_POINTER;
        *ppAllocator = nullptr;
        CAutoLock lock(&m_allocLock);
        // Created on the first request and then kept, so that NotifyAllocator can recognise it by
        // its pointer. The AddRef below is the caller's reference, apart from the pin's own.
        if (!m_pAllocator) {
            HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IMemAllocator,
                                          reinterpret_cast<void**>(&m_pAllocator));
            if (FAILED(hr)) {
                m_pAllocator = nullptr;
                return hr;
            }
        }
        *ppAllocator = m_pAllocator;
        m_pAllocator->AddRef();
        return S_OK;
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL) override
    {
        if (!pAllocator)
            return E_POINTER;
        CAutoLock lock(&m_allocLock);
        const bool foreign = !m_pAllocator || pAllocator != m_pAllocator;
        // With the system allocator only, the sink takes no allocator but its own.
        if (m_pSink->m_systemAllocatorOnly && foreign)
            return E_FAIL;
        // Add before release: when the same allocator is named again, releasing first could drop
        // its last reference.
        pAllocator->AddRef();
        if (m_pAllocator)
            m_pAllocator->Release();
        m_pAllocator = pAllocator;
        m_pSink->m_pinAllocator.store(foreign, std::memory_order_release);
        return S_OK;
    }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* pSample) override
    {
        if (!pSample)
            return E_POINTER;
        // Read before any other work, so that decoding and touching the pixels do not count as
        // latency.
        const int64_t arrival = QpcNow();
        if (m_pSink->IsStopped())
            return VFW_E_WRONG_STATE;
        m_pSink->OnSample(pSample, arrival);
        return S_OK;
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                 long* nSamplesProcessed) override
    {
        if (!pSamples || !nSamplesProcessed)
            return E_POINTER;
        *nSamplesProcessed = 0;
        // The count stops at the first sample refused: if the third of five fails, the caller gets
        // its error and a count of 2.
        for (long i = 0; i < nSamples; ++i) {
            HRESULT hr = Receive(pSamples[i]);
            if (hr != S_OK)
                return hr;
            ++*nSamplesProcessed;
        }
        return S_OK;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

private:
    void ReleaseAllocator()
    {
        CAutoLock lock(&m_allocLock);
        if (m_pAllocator) {
            m_pAllocator->Release();
            m_pAllocator = nullptr;
        }
    }

    CBenchSink* m_pSink;
    CCritSec m_allocLock;
    IMemAllocator* m_pAllocator = nullptr;  // one reference held
};

CBenchSink* CBenchSink::Create(SinkWork work, bool systemAllocatorOnly)
{
    CBenchSink* pSink = new (std::nothrow) CBenchSink(work);
    if (!pSink)
        return nullptr;
    pSink->m_systemAllocatorOnly = systemAllocatorOnly;
    // The constructor cannot return a failure, so a null pin is how it reports that memory ran
    // out. No reference is held yet, hence the plain delete.
    if (!pSink->m_pPin) {
        delete pSink;
        return nullptr;
    }
    // The base class starts its count at zero; this is the caller's reference, and its release
    // destroys the filter.
    pSink->AddRef();
    return pSink;
}

CBenchSink::CBenchSink(SinkWork work)
    : CBaseFilter("Bench sink", nullptr, &m_filterLock, GUID_NULL), m_work(work)
{
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CBenchSinkPin(this, &hr);
}

CBenchSink::~CBenchSink()
{
    delete m_pPin;
}

IPin* CBenchSink::InputPin()
{
    return static_cast<IPin*>(m_pPin);
}

CBasePin* CBenchSink::GetPin(int n)
{
    return n == 0 ? m_pPin : nullptr;
}

size_t CBenchSink::BuffersSeen()
{
    CAutoLock lock(&m_windowLock);
    return m_buffers.size();
}

SampleSeen CBenchSink::Sample(uint64_t number)
{
    CAutoLock lock(&m_windowLock);
    // A ring indexed by number modulo 16: sample 17 overwrites sample 1, and asking for 1 then
    // finds 17 in the slot and returns an empty record. The result is a copy made under the lock.
    const SampleSeen& seen = m_kept[number % kKeptSamples];
    return seen.number == number ? seen : SampleSeen();
}

void CBenchSink::BeginWindow()
{
    CAutoLock lock(&m_windowLock);
    m_window = SinkWindow();
    // Room for 65536 latencies up front, so that the delivering thread need not reallocate within
    // a window of that many frames.
    m_window.latencyUs.reserve(1 << 16);
    // Frames that passed between two windows must not count as lost in the new one.
    m_havePrevious = false;
}

SinkWindow CBenchSink::EndWindow()
{
    CAutoLock lock(&m_windowLock);
    SinkWindow done = std::move(m_window);
    // Moving empties the vectors but merely copies the counters, so they are reset here.
    m_window = SinkWindow();
    return done;
}

void CBenchSink::OnSample(IMediaSample* sample, int64_t arrivalQpc)
{
    const double cpu =
        m_frameClock.load(std::memory_order_relaxed) ? ThreadCpuSeconds(GetCurrentThread()) : 0.0;
    // With the frame clock on, time is read again after the CPU query to keep the query's cost out
    // of sinkTicks.
    const int64_t workStart = cpu > 0 ? QpcNow() : arrivalQpc;  // the sink's own work from here
    if (m_threadId.load(std::memory_order_relaxed) != GetCurrentThreadId())
        m_threadId.store(GetCurrentThreadId(), std::memory_order_release);
    // The total grows before the record is written below, so a reader may see Frames() reach n
    // while Sample(n) is still empty; it has to ask again.
    const uint64_t number = m_total.fetch_add(1, std::memory_order_relaxed) + 1;

    BYTE* data = nullptr;
    KvSimFrameInfo info = {};
    bool decoded = false;
    // The size check keeps decoding and touching inside the buffer. A sample that fails it is
    // still counted, as undecoded.
    if (SUCCEEDED(sample->GetPointer(&data)) && data && m_imageSize > 0 &&
        sample->GetSize() >= m_imageSize) {
        decoded = KvSimDecodeFrame(data, m_width, m_height, m_bits, m_stride, m_bottomUp, &info);
        const size_t bytes = static_cast<size_t>(m_imageSize);
        m_checksum.fetch_add(m_work == SinkWork::Read ? TouchBytes(data, bytes)
                                                      : TouchPages(data, bytes),
                             std::memory_order_relaxed);
    }

    // Taken after the pixel work, so BeginWindow and EndWindow do not wait for it. A sample being
    // worked on when a window begins is counted in the new window.
    CAutoLock lock(&m_windowLock);
    SampleSeen& seen = m_kept[number % kKeptSamples];
    seen.number = number;
    seen.decoded = decoded;
    seen.sequence = decoded ? info.sequence : 0;
    seen.madeQpc = decoded ? info.timestamp : 0;
    seen.arrivalQpc = arrivalQpc;
    seen.discontinuity = sample->IsDiscontinuity() == S_OK;
    if (data && m_buffers.size() < 8 &&
        std::find(m_buffers.begin(), m_buffers.end(), data) == m_buffers.end())
        m_buffers.push_back(data);
    if (m_window.frames++ == 0)
        m_window.firstQpc = arrivalQpc;
    m_window.lastQpc = arrivalQpc;
    if (cpu > 0)
        m_window.threadCpuAtSample.push_back(cpu);
    m_window.sinkTicks += QpcNow() - workStart;
    // Without a number there is nothing to measure a gap from, so the next decoded frame starts
    // the comparison afresh.
    if (!decoded) {
        ++m_window.undecoded;
        m_havePrevious = false;
        return;
    }
    // Gaps count from the window's second frame on.
    if (m_havePrevious && info.sequence > m_previous + 1)
        m_window.lost += info.sequence - m_previous - 1;
    m_havePrevious = true;
    m_previous = info.sequence;
    m_window.latencyUs.push_back(QpcToMicroseconds(arrivalQpc - info.timestamp));
}

}  // namespace kvbench
