// CPinCamera: stream configuration, pin category, page list, the custom camera interface and the
// property work. These run on application threads (and the page's window thread).
#include "pin/CPinCamera.h"

#include "camera/CameraControl.h"
#include "filter/CKvDshowInterface.h"
#include "module/PageClsids.h"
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
    kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
    int entry = m_pCamera->FindResolution(vih.bmiHeader.biWidth, height < 0 ? -height : height);
    if (entry < 0)
        entry = m_pCamera->m_currentResolution;
    if (asked != m_pCamera->OwnFrameInterval(entry))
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
        m_pCamera->SetFixedInterval(interval);  // one setting with the command channel's rate
    return hr;
}

STDMETHODIMP CPinCamera::GetFormat(AM_MEDIA_TYPE** ppmt)
{
    if (!ppmt || !m_pCamera)
        return E_POINTER;
    CMediaType built;
    {
        kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
        const HRESULT hr = m_pCamera->BuildMediaType(m_pCamera->m_currentResolution,
                                                     m_formats.Current(IsMono()), &built);
        if (FAILED(hr))
            return hr;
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
    kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
    std::vector<kvcam::CaptureFormats::EntrySize> sizes = EntrySizes();
    *piCount = m_formats.Count(sizes.data(), static_cast<int>(sizes.size()), IsMonoCamera());
    return S_OK;
}

std::vector<kvcam::CaptureFormats::EntrySize> CPinCamera::EntrySizes()
{
    std::vector<kvcam::CaptureFormats::EntrySize> sizes;
    for (int i = 0; i < m_pCamera->m_resolutionCount; ++i)
        sizes.push_back({m_pCamera->GetOutputWidth(m_pCamera->m_resolutionTable[i]),
                         m_pCamera->GetOutputHeight(m_pCamera->m_resolutionTable[i])});
    return sizes;
}

STDMETHODIMP CPinCamera::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (!m_pCamera)
        return E_POINTER;
    if (iIndex < 0)
        return E_INVALIDARG;
    CMediaType built;
    {
        kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
        const std::vector<kvcam::CaptureFormats::EntrySize> sizes = EntrySizes();
        int entry = 0;
        kvcam::FrameFormat format = kvcam::FrameFormat::Rgb24;
        if (!m_formats.Capability(iIndex, sizes.data(), static_cast<int>(sizes.size()),
                                  IsMonoCamera(), IsMono(), &entry, &format))
            return S_FALSE;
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
    *handle = m_pCamera->m_hCamera;
    return S_OK;
}

STDMETHODIMP CPinCamera::GetFriendlyName(char* name)
{
    if (!name || !m_pCamera)
        return E_POINTER;
    const char* source = m_pCamera->m_devInfo.friendlyName;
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
    // Under the format lock, so a concurrent SetResolution or SetFormat cannot tear the copy;
    // never the state lock, which a stop holds while it waits for a sample callback to return.
    kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
    *resolution = m_pCamera->m_resolutionTable[m_pCamera->m_currentResolution];
    return S_OK;
}

STDMETHODIMP CPinCamera::SetResolution(const ResolutionRecord* resolution)
{
    if (!resolution || !m_pCamera)
        return E_POINTER;
    CAutoLock lock(m_pKvFilter->pStateLock());
    if (IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    kvcam::CCameraDevice& camera = *m_pCamera;
    kvcam::CriticalSectionLock formatLock(camera.m_formatLock);
    const int last = camera.m_resolutionCount - 1;
    if (resolution->index == kvcam::kCustomResolutionIndex) {
        // A record of a size no frame can have would leave the pin without a media type.
        // Rows of a record are counted upwards: a negative height is no frame either.
        const int height = camera.GetOutputHeight(*resolution);
        if (height <= 0 || !kvcam::IsFrameSize(camera.GetOutputWidth(*resolution), height))
            return E_INVALIDARG;
        camera.m_resolutionTable[last] = *resolution;
        camera.m_currentResolution = last;
    } else if (resolution->index >= 0 && resolution->index < last) {
        camera.m_currentResolution = resolution->index;
    } else {
        camera.m_currentResolution = 0;  // the last entry cannot be chosen by its number
    }
    return S_OK;
}

STDMETHODIMP CPinCamera::GetOutputFormat(int32_t* format)
{
    if (!format || !m_pCamera)
        return E_POINTER;
    *format = m_pCamera->m_isMono;
    return S_OK;
}

STDMETHODIMP CPinCamera::SetOutputFormat(int32_t format)
{
    if (!m_pCamera)
        return E_POINTER;
    const bool mono = format == Gray8;
    if (IsConnected()) {
        // The connection's type changes: the same rules as SetFormat's.
        CMediaType current;
        {
            CAutoLock typeLock(&m_typeLock);
            current = m_mt;
        }
        if (!current.Format())
            return E_UNEXPECTED;
        kvcam::FrameFormat now = kvcam::FrameFormat::Rgb24;
        kvcam::FormatOfSubtype(current.subtype, &now);
        // Gray or colour stays in the form the connection has, else takes the last chosen one.
        kvcam::FrameFormat next = kvcam::IsGray(now) == mono ? now : m_formats.Current(mono);
        current.SetSubtype(&kvcam::SubtypeOf(next));
        CMediaType wanted;
        const HRESULT hr = ConnectionTypeFor(current, m_pCamera->FixedInterval(), &wanted);
        if (FAILED(hr))
            return hr;
        return ChangeConnectedFormat(wanted, m_pCamera->FixedInterval());
    }
    kvcam::CriticalSectionLock lock(m_pCamera->m_formatLock);
    // The SDK's answer is not read.
    kvcam::g_cameraSdk.CameraSetIspOutFormat(m_pCamera->m_hCamera, kvcam::IspFormatOf(mono));
    m_pCamera->m_isMono = mono ? 1 : 0;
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
