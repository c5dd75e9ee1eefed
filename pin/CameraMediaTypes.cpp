// The one place where a resolution table entry becomes a size and a VIDEOINFOHEADER media type.
// None of these operations takes a lock: the caller holds the device's m_formatLock.
#include "camera/CameraDevice.h"

#include "baseclasses/streams.h"
#include "camera/ResolutionSize.h"
#include "pin/CaptureFormats.h"
#include "pin/CaptureLayout.h"
#include "sdk/CameraSdkApi.h"

#include <dvdmedia.h>
#include <string.h>
#include <uuids.h>

namespace kvcam {

namespace {

constexpr int kGrayLevels = 256;
constexpr LONG kDefaultFrameRate = 30;
constexpr REFERENCE_TIME kSecond = 10000000;  // 100 ns units
// CameraSpecialControl code and sub-code of a network camera's bandwidth.
constexpr UINT kSpecialControlCode = 0x1000;
constexpr UINT kSpecialControlBandwidth = 0x670;
constexpr int kDefaultBandwidth = 1000;

bool IsRotatedSideways(int hCamera)
{
    int rotation = 0;  // stays 0 when the SDK does not answer
    g_cameraSdk.CameraGetRotate(hCamera, &rotation);
    return rotation == 1 || rotation == 3;
}

}  // namespace

HRESULT BuildFrameType(int width, int height, FrameFormat frameFormat, bool topDown,
                       int64_t interval, CMediaType* mediaType)
{
    if (!mediaType)
        return E_POINTER;
    if (height <= 0 || !IsFrameSize(width, height))
        return VFW_E_INVALIDMEDIATYPE;
    const PixelFormat& row = PixelFormatOf(frameFormat);
    const bool palette = row.grayPalette;
    const ULONG formatSize =
        palette ? sizeof(VIDEOINFOHEADER) + kGrayLevels * sizeof(RGBQUAD) : sizeof(VIDEOINFOHEADER);
    BYTE* format = mediaType->AllocFormatBuffer(formatSize);
    if (!format)
        return E_OUTOFMEMORY;
    memset(format, 0, formatSize);

    VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(format);
    BITMAPINFOHEADER& bmi = vih->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    // Packed top-down rows are top-down whatever the sign; their height stays positive.
    bmi.biHeight = topDown && row.rows == RowRule::Dib ? -height : height;
    bmi.biPlanes = 1;
    bmi.biBitCount = row.bitCount;
    bmi.biCompression = row.compression;
    bmi.biSizeImage = static_cast<DWORD>(LayoutBytes(FormatLayout(frameFormat, bmi)));
    vih->AvgTimePerFrame = interval;

    if (palette) {
        RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(format + sizeof(VIDEOINFOHEADER));
        for (int n = 0; n < kGrayLevels; ++n) {
            palette[n].rgbBlue = palette[n].rgbGreen = palette[n].rgbRed = static_cast<BYTE>(n);
            palette[n].rgbReserved = 0;
        }
    }

    mediaType->SetType(&MEDIATYPE_Video);
    mediaType->SetFormatType(&FORMAT_VideoInfo);
    mediaType->SetTemporalCompression(FALSE);
    mediaType->SetSubtype(row.subtype);
    mediaType->SetSampleSize(bmi.biSizeImage);
    return S_OK;
}

int CCameraDevice::GetOutputWidth(const ResolutionRecord& r)
{
    const RecordSize size = RecordOutputSize(r);
    return IsRotatedSideways(m_hCamera) ? size.height : size.width;
}

int CCameraDevice::GetOutputHeight(const ResolutionRecord& r)
{
    const RecordSize size = RecordOutputSize(r);
    return IsRotatedSideways(m_hCamera) ? size.width : size.height;
}

int CCameraDevice::GetCurrentWidth()
{
    return GetOutputWidth(m_resolutionTable[m_currentResolution]);
}

int CCameraDevice::GetCurrentHeight()
{
    return GetOutputHeight(m_resolutionTable[m_currentResolution]);
}

int CCameraDevice::FindResolution(int width, int height)
{
    // From the end: the open-time or custom entry wins over a preset of the same size.
    for (int i = m_resolutionCount - 1; i >= 0; --i) {
        if (GetOutputWidth(m_resolutionTable[i]) == width &&
            GetOutputHeight(m_resolutionTable[i]) == height)
            return i;
    }
    return -1;
}

bool CCameraDevice::SelectResolution(int width, int height)
{
    int i = FindResolution(width, height);
    if (i < 0) {
        // A size of its own replaces the last entry, at offset 0, 0.
        i = m_resolutionCount - 1;
        ResolutionRecord& custom = m_resolutionTable[i];
        memset(&custom, 0, sizeof custom);
        custom.index = kCustomResolutionIndex;
        custom.fieldWidth = custom.width = width;
        custom.fieldHeight = custom.height = height;
    }
    m_currentResolution = i;
    return true;
}

REFERENCE_TIME CCameraDevice::OwnFrameInterval(int index)
{
    if (index < 0 || index >= m_resolutionCount)
        return kSecond / kDefaultFrameRate;
    const ResolutionRecord& entry = m_resolutionTable[index];
    LONG rate = kDefaultFrameRate;
    if (strncmp(m_devInfo.portType, "NET", 3) == 0) {
        // A network camera is limited by its link: bandwidth per pixel of the entry.
        int bandwidth = kDefaultBandwidth;
        const uint64_t pixels = static_cast<uint64_t>(static_cast<uint32_t>(entry.width)) *
                                static_cast<uint32_t>(entry.height);
        // An entry without a plain size (zoom only) gives no limit rather than a division
        // by zero.
        if (g_cameraSdk.CameraSpecialControl(m_hCamera, kSpecialControlCode,
                                             kSpecialControlBandwidth,
                                             &bandwidth) == SdkStatusOk &&
            pixels != 0) {
            const int32_t q = static_cast<int32_t>(
                static_cast<uint64_t>(static_cast<int64_t>(bandwidth)) * 131072u / pixels);
            rate = q < 1 ? 1 : (q < kDefaultFrameRate ? q : kDefaultFrameRate);
        }
    }
    double exposureUs = 0.0;
    if (g_cameraSdk.CameraGetExposureTime(m_hCamera, &exposureUs) == SdkStatusOk &&
        exposureUs > 0.0) {
        const double r = 1000000.0 / exposureUs;
        if (r < rate) {
            const LONG limited = static_cast<LONG>(r);
            rate = limited < 1 ? 1 : limited;
        }
    }
    return kSecond / rate;
}

HRESULT CCameraDevice::BuildMediaType(int index, CMediaType* mediaType)
{
    return BuildMediaType(index, DefaultFormat(m_isMono == 1), mediaType);
}

HRESULT CCameraDevice::BuildMediaType(int index, FrameFormat frameFormat, CMediaType* mediaType)
{
    if (!mediaType)
        return E_POINTER;
    if (index < 0)
        return E_INVALIDARG;
    if (index >= m_resolutionCount)
        return VFW_S_NO_MORE_ITEMS;

    const ResolutionRecord& entry = m_resolutionTable[index];
    const int width = GetOutputWidth(entry);
    const int height = GetOutputHeight(entry);
    if (height <= 0 || !IsFrameSize(width, height))
        return VFW_E_INVALIDMEDIATYPE;  // a table entry no frame can have
    HRESULT hr = BuildFrameType(width, height, frameFormat, false, 0, mediaType);
    if (FAILED(hr))
        return hr;
    const int64_t fixedInterval = FixedInterval();
    reinterpret_cast<VIDEOINFOHEADER*>(mediaType->Format())->AvgTimePerFrame =
        fixedInterval > 0 ? fixedInterval : OwnFrameInterval(index);
    return S_OK;
}

}  // namespace kvcam
