// CPinCamera: the format-change negotiation. The type a proposal becomes, the camera following
// a connection only once it is complete, SetFormat and SetOutputFormat on a connected pin
// (reconnection while both filters are stopped, a change carried by the next sample while
// streaming), and frames whose size or format changed on the SDK's side.
#include "pin/CPinCamera.h"

#include "pin/CaptureFormats.h"

#include <dvdmedia.h>

using kvcam::CCameraDevice;

namespace {

const VIDEOINFOHEADER& VideoInfo(const AM_MEDIA_TYPE& mt)
{
    return *reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

kvcam::FrameFormat FormatOf(const AM_MEDIA_TYPE& mt)
{
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    kvcam::FormatOfSubtype(mt.subtype, &format);
    return format;
}

bool SameSize(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    const BITMAPINFOHEADER& x = VideoInfo(a).bmiHeader;
    const BITMAPINFOHEADER& y = VideoInfo(b).bmiHeader;
    const LONG hx = x.biHeight < 0 ? -x.biHeight : x.biHeight;
    const LONG hy = y.biHeight < 0 ? -y.biHeight : y.biHeight;
    return x.biWidth == y.biWidth && hx == hy;
}

// The same frames in the same type: size, orientation, format and frame interval.
bool SameType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    const BITMAPINFOHEADER& x = VideoInfo(a).bmiHeader;
    const BITMAPINFOHEADER& y = VideoInfo(b).bmiHeader;
    return x.biWidth == y.biWidth && x.biHeight == y.biHeight && FormatOf(a) == FormatOf(b) &&
           VideoInfo(a).AvgTimePerFrame == VideoInfo(b).AvgTimePerFrame;
}

bool HasVideoInfo(const CMediaType& mt)
{
    return mt.Format() && mt.FormatLength() >= sizeof(VIDEOINFOHEADER);
}

// The state of the filter that owns a pin; false when it cannot be asked.
bool FilterOfPinIsStopped(IPin* pin)
{
    PIN_INFO info = {};
    if (FAILED(pin->QueryPinInfo(&info)) || !info.pFilter)
        return false;
    const kvbase::ComPtr<IBaseFilter> filter(info.pFilter);
    info.pFilter->Release();  // the holder has its own reference
    FILTER_STATE state = State_Running;
    const HRESULT hr = filter->GetState(0, &state);
    return SUCCEEDED(hr) && state == State_Stopped;
}

}  // namespace

HRESULT CPinCamera::ConnectionTypeFor(const AM_MEDIA_TYPE& proposal, int64_t interval,
                                      CMediaType* out)
{
    if (!m_pCamera)
        return E_POINTER;
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    if (!kvcam::HasAcceptedFields(proposal, &format))
        return E_INVALIDARG;
    if (!proposal.pbFormat)
        return E_UNEXPECTED;
    const BITMAPINFOHEADER& bmi = VideoInfo(proposal).bmiHeader;
    // A size that cannot be a frame would become a table entry no media type can describe.
    if (!kvcam::IsFrameSize(bmi.biWidth, bmi.biHeight))
        return E_INVALIDARG;
    const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    if (interval <= 0)
        interval = PaceInterval();
    if (interval <= 0)
        interval = m_pCamera->OwnFrameIntervalOfSize(bmi.biWidth, height);
    return kvcam::BuildFrameType(bmi.biWidth, height, format, bmi.biHeight < 0, interval, out);
}

void CPinCamera::CommitToCamera(const CMediaType& type)
{
    const BITMAPINFOHEADER& bmi = VideoInfo(type).bmiHeader;
    const kvcam::FrameFormat format = FormatOf(type);
    // A request of this filter's: the camera takes the format at once only while no stream of
    // the slot runs; the streams that run keep what they need.
    m_pCamera->SelectOutputFormat(kvcam::IsGray(format));
    m_pCamera->SelectResolution(bmi.biWidth, bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight);
    m_formats.Choose(format);
    CAutoLock layoutLock(&m_layoutLock);
    m_layout = kvcam::FormatLayout(format, bmi);
    m_pendingValid = false;
    m_pendingTaken = m_pendingSerial;
}

CMediaType CPinCamera::TargetType()
{
    {
        CAutoLock layoutLock(&m_layoutLock);
        if (m_pendingValid)
            return m_pending;
    }
    CAutoLock typeLock(&m_typeLock);
    return m_mt;
}

int64_t CPinCamera::PaceInterval()
{
    kvcam::FixedRate own;
    {
        CAutoLock layoutLock(&m_layoutLock);
        own = m_ownRate;
    }
    const kvcam::FixedRate camera = m_pCamera->CameraRate();
    return own.serial > camera.serial ? own.interval : camera.interval;
}

void CPinCamera::SetOwnInterval(int64_t interval)
{
    const uint64_t serial = m_pCamera->NextRateSerial();
    CAutoLock layoutLock(&m_layoutLock);
    m_ownRate.interval = interval;
    m_ownRate.serial = serial;
}

void CPinCamera::ApplyRate(CMediaType* type)
{
    const int64_t interval = PaceInterval();
    if (interval > 0 && type->Format() && type->FormatLength() >= sizeof(VIDEOINFOHEADER))
        reinterpret_cast<VIDEOINFOHEADER*>(type->Format())->AvgTimePerFrame = interval;
}

HRESULT CPinCamera::ChangeConnectedFormat(const CMediaType& wanted, int64_t interval)
{
    CAutoLock lock(m_pKvFilter->pStateLock());
    // Held across the reconnection, which drops the pin's own reference for a while.
    const kvbase::ComPtr<IPin> peer(GetConnected());
    if (!peer)
        return VFW_E_NOT_CONNECTED;
    CMediaType current;
    {
        CAutoLock typeLock(&m_typeLock);
        current = m_mt;
    }
    const CMediaType target = TargetType();
    if (!HasVideoInfo(current) || !HasVideoInfo(target))
        return E_UNEXPECTED;
    // The last request wins: it is compared with what the stream is to carry, not with the
    // connection type, which changes only when the first sample in a new type goes.
    if (SameType(wanted, target))
        return S_OK;
    if (peer->QueryAccept(&wanted) != S_OK)
        return IsStopped() ? VFW_E_INVALIDMEDIATYPE : VFW_E_NOT_STOPPED;
    if (!IsStopped())
        return ChangeWhileStreaming(wanted, target, interval);
    return Reconnect(wanted, current, interval, peer.Get());
}

HRESULT CPinCamera::ChangeWhileStreaming(const CMediaType& wanted, const CMediaType& target,
                                         int64_t interval)
{
    // The stream's depth is part of what the camera streams for all streams of the slot: it
    // changes only while stopped.
    if (kvcam::IsGray(FormatOf(wanted)) != kvcam::IsGray(FormatOf(target)))
        return VFW_E_NOT_STOPPED;
    // Only within the buffers agreed on.
    ALLOCATOR_PROPERTIES agreed = {};
    const int64_t image = static_cast<int64_t>(VideoInfo(wanted).bmiHeader.biSizeImage);
    if (!m_pAllocator || FAILED(m_pAllocator->GetProperties(&agreed)) || agreed.cbBuffer < image)
        return VFW_E_NOT_STOPPED;
    const BITMAPINFOHEADER& bmi = VideoInfo(wanted).bmiHeader;
    const bool resize = !SameSize(wanted, target);
    if (resize) {
        // The camera's size is every running stream's: another stream of the slot running
        // keeps it.
        if (m_pCamera->StreamCount() > 1)
            return VFW_E_TYPE_NOT_ACCEPTED;
    }
    CMediaType pendingBefore;
    bool hadPending = false;
    {
        CAutoLock layoutLock(&m_layoutLock);
        hadPending = m_pendingValid;
        if (hadPending)
            pendingBefore = m_pending;
        m_pending = wanted;
        m_pendingValid = true;
        ++m_pendingSerial;
    }
    if (resize) {
        // The camera is asked for the size now, and its answer read: a size it refuses fails.
        const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
        if (m_pCamera->ChangeStreamSize(bmi.biWidth, height) != SdkStatusOk) {
            CAutoLock layoutLock(&m_layoutLock);
            m_pendingValid = hadPending;
            if (hadPending)
                m_pending = pendingBefore;
            ++m_pendingSerial;
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    if (interval > 0)
        SetOwnInterval(interval);
    return S_OK;
}

HRESULT CPinCamera::Reconnect(const CMediaType& wanted, const CMediaType& current,
                              int64_t interval, IPin* peer)
{
    // Both pins change, so both filters must be stopped; the graph may start the other one
    // meanwhile, and then its pin refuses to let go, which changes nothing here.
    if (!FilterOfPinIsStopped(peer))
        return VFW_E_NOT_STOPPED;
    IFilterGraph* graph = m_pKvFilter->GetFilterGraph();
    if (!graph)
        return VFW_E_NOT_IN_GRAPH;
    CCameraDevice& camera = *m_pCamera;
    const kvcam::CameraSelection before = camera.Snapshot();
    const ResolutionRecord sdkBefore = camera.CameraResolution();
    const bool cameraIdle = camera.StreamCount() == 0;
    const BITMAPINFOHEADER& bmi = VideoInfo(wanted).bmiHeader;
    if (cameraIdle && !SameSize(wanted, current)) {
        // The camera is asked for the size now, and its answer read: a size it refuses fails
        // here. While other streams of the slot run, the size waits for this stream's start.
        const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
        if (camera.ChangeStreamSize(bmi.biWidth, height) != SdkStatusOk)
            return VFW_E_INVALIDMEDIATYPE;
    }
    // The connection type is built with the pin's rate: it is the new one while the pin
    // reconnects, and the old one again should that fail.
    kvcam::FixedRate rateBefore;
    {
        CAutoLock layoutLock(&m_layoutLock);
        rateBefore = m_ownRate;
    }
    if (interval > 0)
        SetOwnInterval(interval);
    const auto putBack = [&] {
        camera.Restore(before);
        if (cameraIdle)
            camera.SetCameraResolution(sdkBefore);
        CAutoLock layoutLock(&m_layoutLock);
        m_ownRate = rateBefore;
    };
    // The downstream pin lets go first: when it refuses (its filter started), nothing has
    // changed and both pins still agree.
    HRESULT hr = graph->Disconnect(peer);
    if (FAILED(hr)) {
        putBack();
        return VFW_E_NOT_STOPPED;
    }
    graph->Disconnect(static_cast<IPin*>(this));
    hr = graph->ConnectDirect(static_cast<IPin*>(this), peer, &wanted);
    if (SUCCEEDED(hr) && IsConnected())
        return S_OK;
    if (SUCCEEDED(hr))
        hr = VFW_E_NOT_CONNECTED;
    // Back to the type both held before; should even that fail, neither pin is connected.
    putBack();
    if (IsConnected())
        graph->Disconnect(static_cast<IPin*>(this));
    graph->ConnectDirect(static_cast<IPin*>(this), peer, &current);
    camera.Restore(before);
    return hr;
}

kvcam::GrabResult CPinCamera::AcceptShape(int width, int height, kvcam::FrameFormat pixels,
                                          long sampleSize, kvcam::FrameLayout* layout)
{
    if (m_staleValid) {
        if (GetTickCount64() < m_staleUntil && width == m_staleWidth && height == m_staleHeight)
            return kvcam::GrabResult::NoFrame;  // made before the change this stream asked for
        m_staleValid = false;
    }
    {
        // The size a change this stream asked for is already here: the change's own type.
        CAutoLock layoutLock(&m_layoutLock);
        if (m_pendingValid && m_pendingSerial != m_pendingTaken &&
            VideoInfo(m_pending).bmiHeader.biWidth == width) {
            const BITMAPINFOHEADER& bmi = VideoInfo(m_pending).bmiHeader;
            const kvcam::FrameFormat asked = FormatOf(m_pending);
            const kvcam::FrameLayout candidate = kvcam::FormatLayout(asked, bmi);
            if (candidate.height == height && kvcam::IsGray(asked) == kvcam::IsGray(pixels) &&
                kvcam::LayoutBytes(candidate) <= sampleSize) {
                m_adopted = m_pending;
                m_adoptedValid = true;
                m_adoptedSerial = m_pendingSerial;
                m_pendingTaken = m_pendingSerial;
                *layout = candidate;
                return kvcam::GrabResult::Frame;
            }
        }
    }
    REFERENCE_TIME interval = 0;
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    {
        CAutoLock typeLock(&m_typeLock);
        if (m_mt.Format() && m_mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
            interval = VideoInfo(m_mt).AvgTimePerFrame;
        format = FormatOf(m_mt);
    }
    // The frame's own pixels: gray stays in the connection's gray form, colour turning gray
    // takes the mode's gray form.
    if (!kvcam::IsGray(pixels))
        format = pixels;
    else if (!kvcam::IsGray(format))
        format = m_formats.Current(true);
    CMediaType type;
    if (FAILED(kvcam::BuildFrameType(width, height, format, !layout->bottomUp, interval, &type)))
        return kvcam::GrabResult::ShapeChanged;
    const kvcam::FrameLayout candidate = kvcam::FormatLayout(format, VideoInfo(type).bmiHeader);
    if (kvcam::LayoutBytes(candidate) > sampleSize)
        return kvcam::GrabResult::ShapeChanged;
    IPin* peer = GetConnected();
    if (!peer || peer->QueryAccept(&type) != S_OK)
        return kvcam::GrabResult::ShapeChanged;
    m_adopted = type;
    m_adoptedValid = true;
    m_adoptedSerial = 0;
    *layout = candidate;
    return kvcam::GrabResult::Frame;
}
