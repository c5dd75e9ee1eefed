// CPinCamera: the format-change negotiation. The type a proposal becomes, the camera following
// a connection only once it is complete, SetFormat and SetOutputFormat on a connected pin
// (reconnection while stopped, a dynamic change while streaming), and frames whose size or
// format changed on the SDK's side.
#include "pin/CPinCamera.h"

#include "filter/CKvDshowInterface.h"
#include "pin/CaptureFormats.h"
#include "sdk/CameraSdkApi.h"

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

bool SameFrames(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    const BITMAPINFOHEADER& x = VideoInfo(a).bmiHeader;
    const BITMAPINFOHEADER& y = VideoInfo(b).bmiHeader;
    return x.biWidth == y.biWidth && x.biHeight == y.biHeight && FormatOf(a) == FormatOf(b);
}

// What a connected pin's change touches in the camera, to put back after a refusal.
struct CameraSelection {
    ResolutionRecord lastEntry;
    int32_t current;
    int32_t isMono;

    explicit CameraSelection(const CCameraDevice& camera)
        : lastEntry(camera.m_resolutionTable[camera.m_resolutionCount - 1]),
          current(camera.m_currentResolution),
          isMono(camera.m_isMono)
    {
    }
    void Restore(CCameraDevice& camera) const
    {
        camera.m_resolutionTable[camera.m_resolutionCount - 1] = lastEntry;
        camera.m_currentResolution = current;
        camera.m_isMono = isMono;
        kvcam::g_cameraSdk.CameraSetIspOutFormat(camera.m_hCamera, kvcam::IspFormatOf(isMono == 1));
    }
};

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
    if (!kvcam::FormatFitsSize(format, bmi.biWidth, height))
        return E_INVALIDARG;  // NV12 at an odd size
    if (interval <= 0)
        interval = m_pCamera->FixedInterval();
    if (interval <= 0) {
        kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
        const int entry = m_pCamera->FindResolution(bmi.biWidth, height);
        interval = m_pCamera->OwnFrameInterval(entry >= 0 ? entry : m_pCamera->m_currentResolution);
    }
    return kvcam::BuildFrameType(bmi.biWidth, height, format, bmi.biHeight < 0, interval, out);
}

void CPinCamera::CommitToCamera(const CMediaType& type)
{
    const BITMAPINFOHEADER& bmi = VideoInfo(type).bmiHeader;
    const kvcam::FrameFormat format = FormatOf(type);
    {
        kvcam::CriticalSectionLock formatLock(m_pCamera->m_formatLock);
        SelectFormat(format);
        m_pCamera->SelectResolution(bmi.biWidth, bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight);
    }
    CAutoLock layoutLock(&m_layoutLock);
    m_layout = kvcam::FormatLayout(format, bmi);
}

void CPinCamera::SelectFormat(kvcam::FrameFormat format)
{
    const bool mono = kvcam::IsGray(format);
    kvcam::g_cameraSdk.CameraSetIspOutFormat(m_pCamera->m_hCamera, kvcam::IspFormatOf(mono));
    m_pCamera->m_isMono = mono ? 1 : 0;
    m_formats.Choose(format);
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
    if (!current.Format() || current.FormatLength() < sizeof(VIDEOINFOHEADER))
        return E_UNEXPECTED;
    CCameraDevice& camera = *m_pCamera;
    const BITMAPINFOHEADER& bmi = VideoInfo(wanted).bmiHeader;
    const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;

    if (SameFrames(wanted, current)) {
        if (interval > 0)
            camera.SetFixedInterval(interval);  // the frames stay as they are
        return S_OK;
    }
    if (peer->QueryAccept(&wanted) != S_OK)
        return IsStopped() ? VFW_E_INVALIDMEDIATYPE : VFW_E_NOT_STOPPED;

    const CameraSelection before = [&] {
        kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
        return CameraSelection(camera);
    }();
    const int64_t intervalBefore = camera.FixedInterval();
    ResolutionRecord sdkBefore = {};
    kvcam::g_cameraSdk.CameraGetImageResolution(camera.m_hCamera, &sdkBefore);
    const auto refuse = [&](HRESULT hr) {
        {
            kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
            before.Restore(camera);
        }
        camera.SetFixedInterval(intervalBefore);
        kvcam::g_cameraSdk.CameraSetImageResolution(camera.m_hCamera, &sdkBefore);
        CommitToCamera(current);
        return hr;
    };

    if (!IsStopped()) {
        // The camera's output format is shared by every stream of the slot, each converted
        // into its own: a stream changes its format only while stopped.
        if (FormatOf(wanted) != FormatOf(current))
            return VFW_E_NOT_STOPPED;
        // A dynamic change: only within the buffers agreed on.
        ALLOCATOR_PROPERTIES agreed = {};
        const int64_t image = static_cast<int64_t>(VideoInfo(wanted).bmiHeader.biSizeImage);
        if (!m_pAllocator || FAILED(m_pAllocator->GetProperties(&agreed)) ||
            agreed.cbBuffer < image)
            return VFW_E_NOT_STOPPED;
    }

    // The camera is asked for the size now, and its answer read: a size it refuses fails here.
    ResolutionRecord record = {};
    {
        kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
        camera.SelectResolution(bmi.biWidth, height);
        record = camera.m_resolutionTable[camera.m_currentResolution];
    }
    const int status = kvcam::g_cameraSdk.CameraSetImageResolution(camera.m_hCamera, &record);
    if (status != SdkStatusOk)
        return refuse(VFW_E_INVALIDMEDIATYPE);

    if (!IsStopped()) {
        // The streaming thread carries the change with the first frame in the new format.
        {
            kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
            SelectFormat(FormatOf(wanted));
        }
        if (interval > 0)
            camera.SetFixedInterval(interval);
        return S_OK;
    }

    // Stopped: reconnect through the graph with the new type.
    if (interval > 0)
        camera.SetFixedInterval(interval);
    HRESULT hr = E_NOINTERFACE;
    kvbase::ComPtr<IFilterGraph2> graph;
    if (m_pKvFilter->GetFilterGraph())
        m_pKvFilter->GetFilterGraph()->QueryInterface(IID_IFilterGraph2, graph.PutVoid());
    if (graph)
        hr = graph->ReconnectEx(static_cast<IPin*>(this), &wanted);
    if (SUCCEEDED(hr) && IsConnected())
        return S_OK;
    if (SUCCEEDED(hr))
        hr = VFW_E_NOT_CONNECTED;
    // Back to the type both held before.
    if (graph && !IsConnected()) {
        {
            kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
            before.Restore(camera);
        }
        graph->ConnectDirect(static_cast<IPin*>(this), peer.Get(), &current);
    }
    return refuse(hr);
}

bool CPinCamera::AcceptShape(int width, int height, kvcam::FrameFormat pixels, long sampleSize,
                             kvcam::FrameLayout* layout)
{
    REFERENCE_TIME interval = 0;
    kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
    {
        CAutoLock typeLock(&m_typeLock);
        if (m_mt.Format() && m_mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
            interval = VideoInfo(m_mt).AvgTimePerFrame;
        format = FormatOf(m_mt);
    }
    // The frame's own pixels: gray or colour stays in the connection's form, a frame turning
    // gray or colour takes the form last chosen for it.
    if (kvcam::IsGray(pixels) != kvcam::IsGray(format))
        format = m_formats.Current(kvcam::IsGray(pixels));
    CMediaType type;
    if (FAILED(kvcam::BuildFrameType(width, height, format, !layout->bottomUp, interval, &type)))
        return false;
    const kvcam::FrameLayout candidate = kvcam::FormatLayout(format, VideoInfo(type).bmiHeader);
    if (kvcam::LayoutBytes(candidate) > sampleSize)
        return false;
    IPin* peer = GetConnected();
    if (!peer || peer->QueryAccept(&type) != S_OK)
        return false;
    m_adopted = type;
    m_adoptedValid = true;
    *layout = candidate;
    return true;
}
