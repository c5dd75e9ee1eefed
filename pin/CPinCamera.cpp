// CPinCamera: construction, interface lookup, media-type negotiation and the worker thread.
#include "pin/CPinCamera.h"

#include "baseclasses/SampleAllocator.h"
#include "camera/CameraSlots.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/Trace.h"

#include <dvdmedia.h>
#include <string.h>

#include <climits>

using kvcam::CCameraDevice;
using kvcam::FrameLayout;

namespace {

constexpr long kDefaultBufferCount = 3;
constexpr long kBufferAlign = 16;
constexpr long kBufferPrefix = 32;
constexpr LONG kNeverStarted = 2;
constexpr LONG kStarted = 0;

const BITMAPINFOHEADER& Header(const AM_MEDIA_TYPE& mt)
{
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
}

int AbsHeight(const BITMAPINFOHEADER& bmi)
{
    return bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
}

}  // namespace

CPinCamera::CPinCamera(HRESULT* phr, CSource* pFilter, const CLSID& clsid)
    : CSourceStream(nullptr, phr, pFilter, L"Out"),
      m_pKvFilter(pFilter),
      m_filterClsid(clsid),
      m_formats(kvcam::ReadCapabilityMode(clsid))
{
    m_pCamera = kvcam::AcquireCameraDevice(m_filterClsid);
    if (!m_pCamera)
        return;
    try {
        m_frames = &kvcam::FramesOf(*m_pCamera);
    } catch (...) {
        // No room for the camera's distributor: the pin goes without a camera.
        kvcam::ReleaseCameraDevice(m_pCamera);
        m_pCamera = nullptr;
        return;
    }
    m_pCamera->AddListener(this);
}

CPinCamera::~CPinCamera()
{
    if (m_pCamera)
        m_pCamera->RemoveListener(this);
    // The worker thread, which stops the camera, has ended before the pin goes away.
    if (m_pCamera) {
        kvcam::ReleaseCameraDevice(m_pCamera);
        m_pCamera = nullptr;
    }
}

STDMETHODIMP CPinCamera::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IKVCAM_DSHOW))
        return GetInterface(static_cast<IKVCAM_DSHOW*>(this), ppv);
    if (IsEqualIID(riid, IID_IAMStreamConfig))
        return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (IsEqualIID(riid, IID_IKsPropertySet))
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// --- media types ----------------------------------------------------------------------------

HRESULT CPinCamera::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt || !m_pCamera)
        return E_POINTER;
    // The type in force first; past the last offered type the enumerator stops.
    kvcam::FrameFormat format;
    if (iPosition < 0 || !m_formats.Offered(iPosition, IsMono(), &format))
        return E_INVALIDARG;
    const HRESULT hr = m_pCamera->BuildCurrentType(format, pmt);
    if (SUCCEEDED(hr))
        ApplyRate(pmt);
    return hr;
}

HRESULT CPinCamera::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt || !m_pCamera)
        return E_POINTER;
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    if (!kvcam::HasAcceptedFields(*pmt, &format) || !pmt->pbFormat)
        return VFW_E_INVALIDMEDIATYPE;
    const BITMAPINFOHEADER& bmi = Header(*pmt);
    if (!kvcam::IsFrameSize(bmi.biWidth, bmi.biHeight) ||
        !kvcam::FormatFitsSize(format, bmi.biWidth, AbsHeight(bmi)))
        return VFW_E_INVALIDMEDIATYPE;
    // Bit count, compression, image size and frame rate are not examined: every listed size
    // goes in either format.
    if (m_pCamera->FindResolution(bmi.biWidth, AbsHeight(bmi)) < 0)
        return VFW_E_INVALIDMEDIATYPE;
    return S_OK;
}

HRESULT CPinCamera::SetMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    // The type both pins hold is the one the pin streams; the camera follows once the
    // connection is complete (CompleteConnect), so a refused one leaves it as it was.
    CMediaType derived;
    const HRESULT hr = ConnectionTypeFor(*pmt, 0, &derived);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(m_pKvFilter->pStateLock());
    return CSourceStream::SetMediaType(&derived);
}

HRESULT CPinCamera::CompleteConnect(IPin* pReceivePin)
{
    const HRESULT hr = CSourceStream::CompleteConnect(pReceivePin);
    kvcam::Trace("pin connected: 0x%08lX", hr);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(m_pKvFilter->pStateLock());
    CMediaType agreed;
    {
        CAutoLock typeLock(&m_typeLock);
        agreed = m_mt;
    }
    CommitToCamera(agreed);
    return hr;
}

HRESULT CPinCamera::ApplyMediaType(const AM_MEDIA_TYPE& mt)
{
    if (!m_pCamera)
        return E_POINTER;
    CMediaType derived;
    const HRESULT hr = ConnectionTypeFor(mt, 0, &derived);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(m_pKvFilter->pStateLock());
    CommitToCamera(derived);
    return S_OK;
}

HRESULT CPinCamera::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties)
{
    if (!pAlloc || !pProperties)
        return E_POINTER;
    CAutoLock lock(m_pKvFilter->pStateLock());
    if (!m_mt.Format() || m_mt.FormatLength() < sizeof(VIDEOINFOHEADER))
        return E_UNEXPECTED;
    const BITMAPINFOHEADER& bmi = Header(m_mt);
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    kvcam::FormatOfSubtype(m_mt.subtype, &format);
    const FrameLayout layout = kvcam::FormatLayout(format, bmi);
    if (pProperties->cBuffers == 0)
        pProperties->cBuffers = kDefaultBufferCount;
    // A proposal may leave biSizeImage 0 (or too small) for an RGB type; the buffers must
    // still hold a whole frame of the connection's layout.
    const int64_t image = kvcam::LayoutBytes(layout);
    // An image size no buffer size (a long) can hold would ask the allocator for a negative one.
    if (static_cast<int64_t>(bmi.biSizeImage) > LONG_MAX)
        return VFW_E_INVALIDMEDIATYPE;
    const int64_t needed = static_cast<int64_t>(bmi.biSizeImage) > image ? bmi.biSizeImage : image;
    // Room for the frame in the widest format where that lets the SDK convert straight into
    // the sample (a gray one too); an allocator that gives less but holds the image is fine,
    // the frames then pass through the scratch room.
    const int64_t room = kvcam::SampleRoom(layout);
    pProperties->cbBuffer = static_cast<long>(room > needed ? room : needed);
    // Downstream may ask for more alignment or prefix than ours (both powers of two for the
    // alignment, so the larger serves both).
    pProperties->cbAlign = pProperties->cbAlign > kBufferAlign ? pProperties->cbAlign : kBufferAlign;
    pProperties->cbPrefix =
        pProperties->cbPrefix > kBufferPrefix ? pProperties->cbPrefix : kBufferPrefix;

    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < needed ? E_FAIL : S_OK;
}

HRESULT CPinCamera::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    // Our allocator is proposed first: its samples cost no kernel call. A downstream pin that
    // insists on its own refuses it, and gets its own.
    HRESULT hr = DecideOwnAllocator(pPin, ppAlloc);
    if (SUCCEEDED(hr))
        return hr;
    return DecideDownstreamAllocator(pPin, ppAlloc);
}

HRESULT CPinCamera::InitAllocator(IMemAllocator** ppAlloc)
{
    return CSampleAllocator::Create(ppAlloc);
}

HRESULT CPinCamera::Run(REFERENCE_TIME tStart)
{
    kvcam::Trace("stream running");
    m_hasRun.store(true, std::memory_order_release);
    // The fixed rate's slots count from this start, and a wait on the old one ends.
    m_pacer.Restart(false);
    return CBasePin::Run(tStart);
}

STDMETHODIMP CPinCamera::Notify(IBaseFilter* pSender, Quality q)
{
    return E_FAIL;
}

// --- worker thread --------------------------------------------------------------------------

HRESULT CPinCamera::OnThreadCreate()
{
    if (!m_pCamera)
        return E_POINTER;
    m_framesDelivered.store(0, std::memory_order_relaxed);
    m_missedAway.store(0, std::memory_order_relaxed);
    m_awaySince.store(0, std::memory_order_relaxed);
    m_hasRun.store(false, std::memory_order_release);
    m_pacer.Restart(true);
    kvcam::Trace("stream paused");
    return StartCapture();  // the first stream of the camera resets its time stamp
}

HRESULT CPinCamera::OnThreadStartPlay()
{
    StartCapture();  // a failing restart is ignored; the loop runs regardless
    return S_OK;
}

HRESULT CPinCamera::OnThreadDestroy()
{
    kvcam::Trace("stream stopped");
    // The last stream of the camera stops it; the others stream on.
    GapEnds(GetTickCount64());  // a gap the stream stopped in ends with it
    if (m_frames)
        m_frames->Leave(&m_stream);
    m_scratch.Free();
    return S_OK;
}

HRESULT CPinCamera::StartCapture()
{
    m_framesDelivered.store(0, std::memory_order_relaxed);
    if (!m_pCamera)
        return E_POINTER;
    FrameLayout layout;
    {
        CAutoLock layoutLock(&m_layoutLock);
        layout = m_layout;
    }
    CAutoLock lock(&m_cameraLock);
    kvcam::CFrameDistributor& frames = *m_frames;
    HRESULT hr = S_OK;
    if (!m_stream.Joined()) {
        m_lossesSeen = m_pCamera->LossCount();
        m_joinedAt = GetTickCount64();
        hr = frames.Join(&m_stream, layout);
    }
    else if (!frames.Restart(&m_stream))
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        m_captureState.store(kStarted, std::memory_order_relaxed);
    return hr;
}

HRESULT CPinCamera::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    for (;;) {
        Command com;
        if (CheckRequest(&com)) {
            if (com == CMD_STOP)
                return S_FALSE;  // left pending; ThreadProc answers it
            Reply(com == CMD_PAUSE || com == CMD_RUN ? static_cast<DWORD>(S_OK)
                                                     : static_cast<DWORD>(E_UNEXPECTED));
        }

        kvbase::ComPtr<IMediaSample> sample;
        HRESULT hr = GetDeliveryBuffer(sample.Put(), nullptr, nullptr, 0);
        if (FAILED(hr) || !sample) {
            Sleep(1);  // the allocator is decommitted while the filter stops
            continue;
        }

        hr = FillBuffer(sample.Get());
        if (hr == S_OK) {
            // A downstream refusal does not end the stream.
            Deliver(sample.Get());
            continue;
        }
        if (hr == S_FALSE)
            continue;  // no frame this time (camera time-out)
        sample.Reset();
        DeliverEndOfStream();
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
    }
}

LONG CPinCamera::FramesIn(ULONGLONG start, ULONGLONG end, int64_t interval)
{
    if (end <= start || interval <= 0)
        return 0;
    const int64_t frames = static_cast<int64_t>(end - start) * 10000 / interval;
    return frames > LONG_MAX ? LONG_MAX : static_cast<LONG>(frames);
}

void CPinCamera::GapBegins(const FrameLayout& layout)
{
    if (m_awaySince.load(std::memory_order_relaxed) != 0)
        return;
    int64_t interval = PaceInterval();
    if (interval <= 0)
        interval = m_pCamera->OwnFrameIntervalOfSize(layout.width, layout.height);
    m_awayInterval.store(interval, std::memory_order_relaxed);
    // Away before the stream joined: missed from its start.
    const ULONGLONG lost = m_pCamera->LostAt();
    m_awaySince.store(lost > m_joinedAt ? lost : m_joinedAt, std::memory_order_release);
}

void CPinCamera::GapEnds(ULONGLONG end)
{
    const ULONGLONG since = m_awaySince.exchange(0, std::memory_order_acq_rel);
    if (since)
        m_missedAway.fetch_add(FramesIn(since, end, m_awayInterval.load(std::memory_order_relaxed)),
                               std::memory_order_relaxed);
}

void CPinCamera::CameraPresenceChanged(bool present)
{
    m_pFilter->NotifyEvent(EC_DEVICE_LOST,
                           reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter)),
                           present ? 1 : 0);
}

bool CPinCamera::SampleEndTime(IReferenceClock* clock, REFERENCE_TIME startTime,
                               REFERENCE_TIME* end)
{
    *end = 0;
    if (!clock)
        return true;  // without a clock nothing waits on the times: (0, 0)
    // Before the graph runs the filter has no stream start, and between Run and the start
    // time the stream time is negative. A clocked renderer holds any time stamp of such a
    // sample until the stream starts (Wine's graph starts it 200 ms after Run), which blocks
    // this thread while the camera's newer frames replace the ones not yet taken. Untimed,
    // the sample is rendered as soon as the renderer runs.
    if (!m_hasRun.load(std::memory_order_acquire))
        return false;
    REFERENCE_TIME now = 0;
    if (FAILED(clock->GetTime(&now)))
        return true;
    now -= startTime;
    if (now < 0)
        return false;
    *end = now;
    return true;
}

HRESULT CPinCamera::FillBuffer(IMediaSample* pSample)
{
    if (m_captureState.load(std::memory_order_relaxed) == kNeverStarted)
        return E_FAIL;
    if (!pSample || !m_pCamera)
        return E_POINTER;
    BYTE* data = nullptr;
    HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr))
        return hr;
    const long size = pSample->GetSize();

    FrameLayout layout;
    {
        CAutoLock layoutLock(&m_layoutLock);
        if (m_pendingValid && m_pendingSerial != m_pendingTaken) {
            // A change asked for while streaming: this sample (or the first one filled after
            // it) carries the type, and frames of the size streamed before are skipped.
            const BITMAPINFOHEADER& bmi =
                reinterpret_cast<const VIDEOINFOHEADER*>(m_pending.Format())->bmiHeader;
            const kvcam::FrameFormat format = [&] {
                kvcam::FrameFormat f = kvcam::FrameFormat::Rgb24;
                kvcam::FormatOfSubtype(m_pending.subtype, &f);
                return f;
            }();
            if (m_layout.width != bmi.biWidth || m_layout.height != AbsHeight(bmi)) {
                m_staleValid = true;
                m_staleWidth = m_layout.width;
                m_staleHeight = m_layout.height;
                m_staleUntil = GetTickCount64() + kvcam::kFrameWaitMs;
            }
            m_layout = kvcam::FormatLayout(format, bmi);
            m_adopted = m_pending;
            m_adoptedValid = true;
            m_adoptedSerial = m_pendingSerial;
            m_pendingTaken = m_pendingSerial;
        }
        layout = m_layout;
    }
    if (!data || size < kvcam::LayoutBytes(layout))
        return E_FAIL;

    CCameraDevice& camera = *m_pCamera;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool timed = true;
    const int64_t interval = PaceInterval();
    // One reference for each read of the clock: the graph may take it away meanwhile.
    REFERENCE_TIME startTime = 0;
    kvbase::ComPtr<IReferenceClock> clock;
    if (interval > 0) {
        // Held across the fixed rate's wait.
        clock = m_pKvFilter->ClockReference(&startTime);
        REFERENCE_TIME now = 0;
        const bool started = SampleEndTime(clock.Get(), startTime, &now);
        switch (m_pacer.Pace(interval, clock.Get(), started, now, startTime, RequestEvent(),
                             &start, &stop)) {
        case kvcam::CFixedRatePacer::Outcome::Interrupted:
            return S_FALSE;  // no frame now: the loop looks at its commands first
        case kvcam::CFixedRatePacer::Outcome::Untimed:
            timed = false;
            break;
        case kvcam::CFixedRatePacer::Outcome::Due:
            break;
        }
    }

    // A type taken from a change stays to be carried until a sample goes.
    const kvcam::GrabResult result = m_frames->Fill(&m_stream, data, size, &layout, &m_scratch, this);
    if (result == kvcam::GrabResult::Lost) {
        // The stream stays as it is and delivers nothing until the camera is back.
        GapBegins(layout);
        m_pacer.Restart(false);  // a fixed rate's slots go on from the clock after the gap
        return S_FALSE;
    }
    if (result != kvcam::GrabResult::Frame)
        return kvcam::GrabHResult(result);
    const uint32_t losses = camera.LossCount();
    const bool afterGap = losses != m_lossesSeen;
    if (afterGap) {
        // The first frame after the camera came back: the gap is counted and shown.
        m_lossesSeen = losses;
        if (m_awaySince.load(std::memory_order_relaxed) == 0)
            GapBegins(layout);  // the camera went and came back between two samples
        const ULONGLONG back = camera.BackAt();
        GapEnds(back ? back : GetTickCount64());
        pSample->SetDiscontinuity(TRUE);
    }
    m_staleValid = false;
    if (m_adoptedValid) {
        // The first sample in a new type carries it (a dynamic format change).
        pSample->SetMediaType(&m_adopted);
        {
            CAutoLock typeLock(&m_typeLock);
            m_mt.Set(m_adopted);
        }
        CAutoLock layoutLock(&m_layoutLock);
        m_layout = layout;
        m_adoptedValid = false;
        // The request is carried: the connection holds it now, unless a newer one came.
        if (m_adoptedSerial != 0 && m_pendingSerial == m_adoptedSerial)
            m_pendingValid = false;
    }
    // The buffer may be larger than the image: downstream must see the image's length.
    pSample->SetActualDataLength(static_cast<long>(kvcam::LayoutBytes(layout)));

    if (interval > 0 && timed && afterGap) {
        // The slot was given before the gap ended: the sample takes the last slot of the rate's
        // grid that has ended now, and the slots go on from there.
        clock = m_pKvFilter->ClockReference(&startTime);
        REFERENCE_TIME now = 0;
        if (SampleEndTime(clock.Get(), startTime, &now) && now >= interval) {
            stop = now - now % interval;
            start = stop - interval;
        }
        m_pacer.Restart(false);
    } else if (interval > 0) {
        m_pacer.Taken(timed, clock.Get());
    } else {
        // Read after the frame came: a Run meanwhile gives the stream its start.
        clock = m_pKvFilter->ClockReference(&startTime);
        timed = SampleEndTime(clock.Get(), startTime, &stop);
        start = stop > camera.FrameDuration() ? stop - camera.FrameDuration() : 0;
    }
    if (timed)
        pSample->SetTime(&start, &stop);
    else
        pSample->SetTime(nullptr, nullptr);
    pSample->SetSyncPoint(TRUE);
    m_framesDelivered.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}
