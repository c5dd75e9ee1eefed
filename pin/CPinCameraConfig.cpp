// CPinCamera: stream configuration, pin category, page list, the custom camera interface and the
// property work. These run on application threads (and the page's window thread).
#include "pin/CPinCamera.h"

#include "camera/CameraControl.h"
#include "pin/PageClsids.h"
#include "sdk/CameraSdkApi.h"

#include <dvdmedia.h>
#include <string.h>

#include <climits>

namespace {

constexpr REFERENCE_TIME kMinFrameInterval = 10000000 / 30;  // 30 frames per second
constexpr REFERENCE_TIME kMaxFrameInterval = 10000000;       // 1 frame per second
constexpr int kFriendlyNameSize = 32;

// S x factor in a LONG; a rate no LONG can hold is reported as the largest one.
LONG BitsPerSecond(ULONG sampleSize, int64_t factor)
{
    const int64_t bits = static_cast<int64_t>(sampleSize) * factor;
    return bits > LONG_MAX ? LONG_MAX : static_cast<LONG>(bits);
}

}  // namespace

// --- IAMStreamConfig ------------------------------------------------------------------------

// The fixed interval a format's AvgTimePerFrame asks for: the interval itself inside the
// capabilities' range; 0 (no rate asked: the setting stays as it is) for 0 or the camera's own
// interval, as a capability's type carries it; false outside the range.
bool CPinCamera::RequestedInterval(const AM_MEDIA_TYPE& mt, int64_t* interval)
{
    *interval = 0;
    const VIDEOINFOHEADER& vih = *reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    const REFERENCE_TIME asked = vih.AvgTimePerFrame;
    if (asked == 0)
        return true;
    if (asked < kMinFrameInterval || asked > kMaxFrameInterval)
        return false;
    const LONG height = vih.bmiHeader.biHeight;
    if (asked != m_pCamera->OwnFrameIntervalOfSize(vih.bmiHeader.biWidth,
                                                    height < 0 ? -height : height))
        *interval = asked;
    return true;
}

STDMETHODIMP CPinCamera::SetFormat(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!m_pCamera)
        return E_POINTER;
    int64_t interval = 0;
    // The type's own checks come first; the frame interval is read only from a whole format.
    const bool videoInfo = IsEqualGUID(pmt->formattype, FORMAT_VideoInfo) && pmt->pbFormat &&
                           pmt->cbFormat >= sizeof(VIDEOINFOHEADER);
    if (videoInfo && !RequestedInterval(*pmt, &interval))
        return E_INVALIDARG;
    if (IsConnected()) {
        // A change of the connection's type: downstream is asked first.
        CMediaType wanted;
        const HRESULT hr = ConnectionTypeFor(*pmt, interval, &wanted);
        if (FAILED(hr))
            return hr;
        return ChangeConnectedFormat(wanted, interval);
    }
    // The caller's structure is copied, never kept.
    const HRESULT hr = ApplyMediaType(*pmt);
    if (SUCCEEDED(hr) && interval > 0)
        SetOwnInterval(interval);  // this filter's rate, ordered with the command channel's
    return hr;
}

STDMETHODIMP CPinCamera::GetFormat(AM_MEDIA_TYPE** ppmt)
{
    if (!ppmt || !m_pCamera)
        return E_POINTER;
    CMediaType built;
    if (IsConnected()) {
        // The type its connection streams (or carries with the next sample), never the slot's
        // selection, which another filter may have changed.
        built = TargetType();
        if (!built.Format())
            return E_UNEXPECTED;
    } else {
        const HRESULT hr = m_pCamera->BuildCurrentType(m_formats.Current(IsMono()), &built);
        if (FAILED(hr))
            return hr;
        ApplyRate(&built);
    }
    AM_MEDIA_TYPE* copy = CreateMediaType(&built);
    if (!copy)
        return E_OUTOFMEMORY;
    *ppmt = copy;
    return S_OK;
}

STDMETHODIMP CPinCamera::GetNumberOfCapabilities(int* piCount, int* piSize)
{
    if (!m_pCamera || !piCount || !piSize)
        return E_POINTER;
    *piSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    *piCount = m_formats.Count(m_pCamera->ResolutionCount());
    return S_OK;
}

STDMETHODIMP CPinCamera::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (!m_pCamera)
        return E_POINTER;
    if (iIndex < 0)
        return E_INVALIDARG;
    const int entries = m_pCamera->ResolutionCount();
    if (iIndex >= m_formats.Count(entries))
        return S_FALSE;
    CMediaType built;
    {
        int entry = 0;
        kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
        m_formats.Capability(iIndex, entries, IsMono(), &entry, &format);
        const HRESULT hr = m_pCamera->BuildMediaType(entry, format, &built);
        if (FAILED(hr))
            return hr;
    }
    if (!built.Format())
        return E_UNEXPECTED;

    if (ppmt) {
        AM_MEDIA_TYPE* copy = CreateMediaType(&built);
        if (!copy)
            return E_OUTOFMEMORY;
        *ppmt = copy;
    }
    if (pSCC) {
        const BITMAPINFOHEADER& bmi =
            reinterpret_cast<const VIDEOINFOHEADER*>(built.Format())->bmiHeader;
        const SIZE size = {bmi.biWidth, bmi.biHeight};
        VIDEO_STREAM_CONFIG_CAPS caps;
        memset(&caps, 0, sizeof caps);
        caps.guid = built.formattype;
        caps.VideoStandard = 0;  // AnalogVideo_None
        caps.InputSize = size;
        caps.MinCroppingSize = size;
        caps.MaxCroppingSize = size;
        caps.MinOutputSize = size;
        caps.MaxOutputSize = size;
        caps.MinFrameInterval = kMinFrameInterval;
        caps.MaxFrameInterval = kMaxFrameInterval;
        caps.MinBitsPerSecond = BitsPerSecond(built.lSampleSize, 8);
        caps.MaxBitsPerSecond = BitsPerSecond(built.lSampleSize, 8 * 30);
        memcpy(pSCC, &caps, sizeof caps);  // the caller's buffer need not be aligned
    }
    return S_OK;
}

// --- IKsPropertySet -------------------------------------------------------------------------

STDMETHODIMP CPinCamera::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                             DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData)
{
    return E_NOTIMPL;
}

STDMETHODIMP CPinCamera::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                             DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                             DWORD* pcbReturned)
{
    if (!IsEqualGUID(guidPropSet, AMPROPSETID_Pin))
        return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != AMPROPERTY_PIN_CATEGORY)
        return E_PROP_ID_UNSUPPORTED;
    if (!pPropData && !pcbReturned)
        return E_POINTER;
    if (pcbReturned)
        *pcbReturned = sizeof(GUID);
    if (!pPropData)
        return S_OK;  // a size query
    if (cbPropData < sizeof(GUID))
        return E_UNEXPECTED;
    memcpy(pPropData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    return S_OK;
}

STDMETHODIMP CPinCamera::QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                        DWORD* pTypeSupport)
{
    if (!IsEqualGUID(guidPropSet, AMPROPSETID_Pin))
        return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != AMPROPERTY_PIN_CATEGORY)
        return E_PROP_ID_UNSUPPORTED;
    if (pTypeSupport)
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// --- ISpecifyPropertyPages ------------------------------------------------------------------

STDMETHODIMP CPinCamera::GetPages(CAUUID* pPages)
{
    if (!pPages)
        return E_POINTER;
    pPages->cElems = 1;
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems)
        return E_OUTOFMEMORY;
    pPages->pElems[0] = kvcam::kClsidCaptureFilterPage;
    return S_OK;
}

// --- IKVCAM_DSHOW ---------------------------------------------------------------------------

STDMETHODIMP CPinCamera::GetCameraHandle(int32_t* handle)
{
    if (!handle || !m_pCamera)
        return E_POINTER;
    *handle = m_pCamera->Handle();
    return S_OK;
}

STDMETHODIMP CPinCamera::GetFriendlyName(char* name)
{
    if (!name || !m_pCamera)
        return E_POINTER;
    const char* source = m_pCamera->DevInfo().friendlyName;
    size_t length = 0;
    while (length < kFriendlyNameSize - 1 && source[length])
        ++length;
    memcpy(name, source, length);
    name[length] = '\0';
    return S_OK;
}

STDMETHODIMP CPinCamera::Reserved(void* unused)
{
    return E_POINTER;
}

STDMETHODIMP CPinCamera::RegisterPointer(UINT_PTR value)
{
    return S_OK;  // only the filter keeps the values
}

STDMETHODIMP CPinCamera::GetCurrentResolution(ResolutionRecord* resolution)
{
    if (!resolution || !m_pCamera)
        return E_POINTER;
    // The device's own lock keeps a concurrent SetResolution or SetFormat from tearing the copy;
    // never the state lock, which a stop holds while it waits for a sample callback to return.
    *resolution = m_pCamera->CurrentResolution();
    return S_OK;
}

STDMETHODIMP CPinCamera::SetResolution(const ResolutionRecord* resolution)
{
    if (!resolution || !m_pCamera)
        return E_POINTER;
    CAutoLock lock(m_pKvFilter->pStateLock());
    if (IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    return m_pCamera->SetResolution(*resolution);
}

STDMETHODIMP CPinCamera::GetOutputFormat(int32_t* format)
{
    if (!format || !m_pCamera)
        return E_POINTER;
    if (IsConnected()) {
        // The format its connection streams.
        const CMediaType target = TargetType();
        kvcam::FrameFormat connected = kvcam::FrameFormat::Rgb24;
        kvcam::FormatOfSubtype(target.subtype, &connected);
        *format = kvcam::IsGray(connected) ? Gray8 : Rgb24;
        return S_OK;
    }
    *format = IsMono() ? Gray8 : Rgb24;
    return S_OK;
}

STDMETHODIMP CPinCamera::SetOutputFormat(int32_t format)
{
    if (!m_pCamera)
        return E_POINTER;
    const bool mono = format == Gray8;
    if (IsConnected()) {
        // The connection's type changes: the same rules as SetFormat's.
        CMediaType current = TargetType();
        if (!current.Format())
            return E_UNEXPECTED;
        kvcam::FrameFormat now = kvcam::FrameFormat::Rgb24;
        kvcam::FormatOfSubtype(current.subtype, &now);
        kvcam::FrameFormat next = kvcam::FrameFormat::Rgb24;
        if (mono)
            next = kvcam::IsGray(now) ? now : m_formats.Current(true);
        current.SetSubtype(&kvcam::SubtypeOf(next));
        CMediaType wanted;
        const int64_t interval = reinterpret_cast<const VIDEOINFOHEADER*>(current.Format())->AvgTimePerFrame;
        const HRESULT hr = ConnectionTypeFor(current, interval, &wanted);
        if (FAILED(hr))
            return hr;
        return ChangeConnectedFormat(wanted, 0);
    }
    // For this filter's next connection; the camera takes it at once unless streams of the slot
    // run (the SDK's answer is not read).
    m_pCamera->SelectOutputFormat(mono);
    return S_OK;
}

// --- property work --------------------------------------------------------------------------

int CPinCamera::ExecuteCameraCommand(long code)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::ExecuteCameraCommand(*m_pCamera, code);
}

HRESULT CPinCamera::ProcAmpGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                    LONG* pDefault, LONG* pCapsFlags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::VideoProcAmpGetRange(*m_pCamera, property, pMin, pMax, pSteppingDelta,
                                       pDefault, pCapsFlags);
}

HRESULT CPinCamera::ProcAmpSet(LONG property, LONG value, LONG flags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::VideoProcAmpSet(*m_pCamera, property, value, flags);
}

HRESULT CPinCamera::ProcAmpGet(LONG property, LONG* pValue, LONG* pFlags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::VideoProcAmpGet(*m_pCamera, property, pValue, pFlags);
}

HRESULT CPinCamera::CameraGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                   LONG* pDefault, LONG* pCapsFlags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::CameraControlGetRange(*m_pCamera, property, pMin, pMax, pSteppingDelta,
                                        pDefault, pCapsFlags);
}

HRESULT CPinCamera::CameraSet(LONG property, LONG value, LONG flags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::CameraControlSet(*m_pCamera, property, value, flags);
}

HRESULT CPinCamera::CameraGet(LONG property, LONG* pValue, LONG* pFlags)
{
    if (!m_pCamera)
        return E_POINTER;
    return kvcam::CameraControlGet(*m_pCamera, property, pValue, pFlags);
}
