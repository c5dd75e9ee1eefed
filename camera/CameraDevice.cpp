// Identification and opening of a slot's camera.
#include "camera/CameraDevice.h"

#include "camera/PixelFormats.h"
#include "camera/SlotPublication.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"
#include "sdk/RegKey.h"
#include "sdk/Trace.h"
#include "sdk/UserMessage.h"

#include <stdio.h>
#include <vfwmsgs.h>
#include <string.h>

#include <limits>
#include <string>

namespace kvcam {

namespace {

constexpr DWORD kValueSize = 32;  // every identification value: at most 32 bytes

// Where each of the nine values goes, in the order they are read.
enum class Field { Text, Instance };
struct IdentificationValue {
    const char* name;
    Field kind;
    size_t offset;  // of the text field in CameraDevInfo
};
const IdentificationValue kIdentificationValues[] = {
    {"PortType", Field::Text, offsetof(CameraDevInfo, portType)},
    {"Interface", Field::Text, offsetof(CameraDevInfo, interfaceName)},
    {"ProductSeries", Field::Text, offsetof(CameraDevInfo, productSeries)},
    {"SN", Field::Text, offsetof(CameraDevInfo, serialNumber)},
    {"FriendlyName", Field::Text, offsetof(CameraDevInfo, friendlyName)},
    {"Instance", Field::Instance, 0},
    {"LinkName", Field::Text, offsetof(CameraDevInfo, linkName)},
    {"Sensor", Field::Text, offsetof(CameraDevInfo, sensor)},
    {"DriverVersion", Field::Text, offsetof(CameraDevInfo, driverVersion)},
};

// A double in microseconds, truncated toward zero; values no int32 can hold keep the old one.
int32_t TruncateToInt32(double value, int32_t fallback)
{
    if (!(value > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
          value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0))
        return fallback;  // out of range, or NaN
    return static_cast<int32_t>(value);
}

}  // namespace

bool CameraKeyPath(const CLSID& clsid, char (&keyPath)[kCameraKeyPathSize])
{
    const std::string company = GetCompanyName();
    // Upper-case hexadecimal except the third group; the 48 slot CLSIDs have digits there.
    char clsidText[64] = {};
    snprintf(clsidText, sizeof clsidText, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
             clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
             clsid.Data4[6], clsid.Data4[7]);
    const int length =
        snprintf(keyPath, sizeof keyPath, "Software\\%s\\Cameras\\%s", company.c_str(), clsidText);
    return length >= 0 && length < static_cast<int>(sizeof keyPath);
}

CapabilityMode ReadCapabilityMode(const CLSID& clsid)
{
    char keyPath[kCameraKeyPathSize] = {};
    RegKey key;
    if (!CameraKeyPath(clsid, keyPath) || !key.OpenForRead(keyPath))
        return CapabilitiesDefault;
    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key.Get(), KVCAM_CAPABILITY_MODE_VALUE, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return CapabilitiesDefault;
    return value == CapabilitiesAllFormats ? CapabilitiesAllFormats : CapabilitiesDefault;
}

bool CCameraDevice::ReadDeviceInfo(CameraDevInfo* info)
{
    if (!info)
        return false;
    char keyPath[kCameraKeyPathSize] = {};
    if (!CameraKeyPath(m_clsid, keyPath))
        return false;

    RegKey key;
    if (!key.OpenForRead(keyPath))
        return false;

    char* const record = reinterpret_cast<char*>(info);
    for (const IdentificationValue& value : kIdentificationValues) {
        unsigned char buffer[kValueSize] = {};
        DWORD size = kValueSize;
        if (RegQueryValueExA(key.Get(), value.name, nullptr, nullptr, buffer, &size) !=
            ERROR_SUCCESS)
            return false;  // missing, unreadable, or longer than 32 bytes
        if (value.kind == Field::Instance) {
            info->instance = buffer[0];  // a REG_DWORD gives its low byte
            continue;
        }
        buffer[kValueSize - 1] = 0;
        memcpy(record + value.offset, buffer, kValueSize);
        if (value.offset == offsetof(CameraDevInfo, linkName) &&
            static_cast<unsigned char>(info->friendlyName[0]) == 0xFF) {
            // No friendly name of its own: the camera is called after its link and instance.
            char name[sizeof info->friendlyName] = {};
            snprintf(name, sizeof name, "%s#%d", info->linkName, static_cast<int>(info->instance));
            memcpy(info->friendlyName, name, sizeof name);
        }
    }
    return true;
}

int CCameraDevice::Open()
{
    // A published slot answers a missing camera with its result alone: the text goes to the
    // debug output, never to a box that holds the host's thread.
    MessageQuiet quiet(IsSlotPublished(m_clsid));
    if (LoadCameraSdk() != SdkLoadOk)
        return 0;  // the loader has told the user, or had nothing to tell
    SetLanguageIndex(g_loaderLanguage);
    g_cameraSdk.CameraSdkInit(GetLanguageIndex());

    if (!ReadDeviceInfo(&m_devInfo)) {
        ShowTableMessage(MsgNoDeviceFound);
        return 0;
    }
    int opened = 0;
    const int status = g_cameraSdk.CameraInit(&m_devInfo, -1, -1, &opened);
    m_hCamera.store(opened, std::memory_order_release);
    Trace("camera %s open: status %d, handle %d", m_devInfo.serialNumber, status, opened);
    if (status != SdkStatusOk)
        return 0;  // the slot table closes a handle the SDK may have left

    g_cameraSdk.CameraGetCapability(opened, &m_capability);
    const bool mono = m_capability.monoSensor != 0;
    g_cameraSdk.CameraSetIspOutFormat(opened, IspFormatOf(mono));
    m_isMono = mono ? 1 : 0;
    m_cameraMono = mono;

    // At most 20 presets. A negative count, or a count without a preset array, means none: the
    // table must never be read past its end or through a null pointer.
    int32_t presets = m_capability.resolutionPresetCount;
    if (presets > kMaxPresets)
        presets = kMaxPresets;
    if (presets < 0 || !m_capability.resolutionPresets)
        presets = 0;
    m_capability.resolutionPresetCount = presets;
    m_resolutionCount = presets + 1;

    memset(m_resolutionTable, 0, sizeof m_resolutionTable);
    ResolutionRecord current = {};
    g_cameraSdk.CameraGetImageResolution(opened, &current);
    if (presets > 0)
        memcpy(m_resolutionTable, m_capability.resolutionPresets,
               sizeof(ResolutionRecord) * static_cast<size_t>(presets));
    // The camera starts with the resolution it already has, listed last as a non-preset.
    current.index = kCustomResolutionIndex;
    m_resolutionTable[presets] = current;
    m_currentResolution = presets;

    double exposure = 0.0;
    if (g_cameraSdk.CameraGetExposureTime(opened, &exposure) == SdkStatusOk) {
        m_brightness = TruncateToInt32(exposure, m_brightness);
        m_exposure = TruncateToInt32(exposure / 100.0, m_exposure);
    }
    // For a camera that goes away: the events of its search, and the settings it came with.
    m_presentEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_lossBegins = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_presentEvent || !m_closing || !m_lossBegins)
        return 0;
    CriticalSectionLock lock(m_lock);
    ReadSettingsLocked();
    return 1;
}

void CCameraDevice::Close()
{
    if (m_reopenThread) {
        SetEvent(m_closing);
        WaitForSingleObject(m_reopenThread, INFINITE);
        CloseHandle(m_reopenThread);
        m_reopenThread = nullptr;
    }
    for (HANDLE* event : {&m_closing, &m_presentEvent, &m_lossBegins})
        if (*event) {
            CloseHandle(*event);
            *event = nullptr;
        }
    const int32_t handle = m_hCamera.exchange(0);
    if (handle != 0) {
        Trace("camera %s closed, handle %d", m_devInfo.serialNumber, handle);
        g_cameraSdk.CameraUnInit(handle);
    }
}

void CCameraDevice::AttachFrames(std::shared_ptr<CFrameDistributor> frames)
{
    CriticalSectionLock lock(m_lock);
    if (!m_frames)
        m_frames = std::move(frames);
}

int CCameraDevice::ResolutionCount()
{
    CriticalSectionLock lock(m_lock);
    return m_resolutionCount;
}

ResolutionRecord CCameraDevice::ResolutionAt(int index)
{
    CriticalSectionLock lock(m_lock);
    if (index < 0 || index >= m_resolutionCount)
        return ResolutionRecord{};
    return m_resolutionTable[index];
}

ResolutionRecord CCameraDevice::CurrentResolution()
{
    CriticalSectionLock lock(m_lock);
    return m_resolutionTable[m_currentResolution];
}

bool CCameraDevice::IsMono()
{
    CriticalSectionLock lock(m_lock);
    return m_isMono == 1;
}

int CCameraDevice::FindResolution(int width, int height)
{
    CriticalSectionLock lock(m_lock);
    return FindLocked(width, height);
}

void CCameraDevice::SelectResolution(int width, int height)
{
    CriticalSectionLock lock(m_lock);
    SelectLocked(width, height);
}

HRESULT CCameraDevice::SetResolution(const ResolutionRecord& record)
{
    CriticalSectionLock lock(m_lock);
    const int last = m_resolutionCount - 1;
    if (record.index == kCustomResolutionIndex) {
        // A record of a size no frame can have would leave the pin without a media type.
        // Rows of a record are counted upwards: a negative height is no frame either.
        const int height = GetOutputHeight(record);
        if (height <= 0 || !IsFrameSize(GetOutputWidth(record), height))
            return E_INVALIDARG;
        m_resolutionTable[last] = record;
        m_currentResolution = last;
    } else if (record.index >= 0 && record.index < last) {
        m_currentResolution = record.index;
    } else {
        m_currentResolution = 0;  // the last entry cannot be chosen by its number
    }
    return S_OK;
}

void CCameraDevice::SelectOutputFormat(bool mono)
{
    CriticalSectionLock lock(m_lock);
    m_isMono = mono ? 1 : 0;
    if (m_streams == 0)
        SwitchFormatLocked(mono);  // at once, as the SDK's answer to the choice
}

void CCameraDevice::SwitchOutputFormatUnlessStreaming(bool mono)
{
    CriticalSectionLock lock(m_lock);
    if (m_streams == 0)
        SwitchFormatLocked(mono);
}

CameraSelection CCameraDevice::Snapshot()
{
    CriticalSectionLock lock(m_lock);
    return {m_resolutionTable[m_resolutionCount - 1], m_currentResolution, m_isMono};
}

void CCameraDevice::Restore(const CameraSelection& selection)
{
    CriticalSectionLock lock(m_lock);
    m_resolutionTable[m_resolutionCount - 1] = selection.lastEntry;
    m_currentResolution = selection.current;
    m_isMono = selection.isMono;
    FollowStreamsLocked();
}

void CCameraDevice::SetFixedInterval(int64_t interval)
{
    m_frameInterval.store(interval > 0 ? interval : 0, std::memory_order_relaxed);
    m_fixedSerial.store(NextRateSerial(), std::memory_order_release);
}

FixedRate CCameraDevice::CameraRate() const
{
    FixedRate rate;
    rate.serial = m_fixedSerial.load(std::memory_order_acquire);
    rate.interval = rate.serial ? m_frameInterval.load(std::memory_order_relaxed) : 0;
    return rate;
}

void CCameraDevice::TableForTest(ResolutionRecord (&table)[kResolutionTableSize],
                                 int32_t* count, int32_t* current)
{
    CriticalSectionLock lock(m_lock);
    memcpy(table, m_resolutionTable, sizeof table);
    *count = m_resolutionCount;
    *current = m_currentResolution;
}

}  // namespace kvcam
