// A camera that goes away (a pulled cable, a link that drops, a power cycle) and comes back: the
// device tells it apart from a failure, looks for the camera again in the background, and opens
// it under a new handle with the settings it had, playing again for the streams still joined.
#include "camera/CameraDevice.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/RegKey.h"

#include <algorithm>

namespace kvcam {

namespace {

enum SettingBit : unsigned {
    kTrigger = 1u << 0,
    kAeState = 1u << 1,
    kExposure = 1u << 2,
    kGain = 1u << 3,
    kContrast = 1u << 4,
    kGamma = 1u << 5,
    kSaturation = 1u << 6,
    kSharpness = 1u << 7,
    kMonochrome = 1u << 8,
};

// How often the settings are read again while frames come: the SDK's window may change them.
constexpr ULONGLONG kSettingsPeriodMs = 1000;

}  // namespace

DWORD ReadReopenPeriodMs()
{
    RegKey key;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    if (!key.OpenForRead(kCompanyKey) ||
        RegQueryValueExA(key.Get(), kReopenPeriodValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value || value == 0)
        return kDefaultReopenPeriodMs;
    return std::min(std::max(value, kShortestReopenPeriodMs), kLongestReopenPeriodMs);
}

bool CCameraDevice::CheckLoss(int32_t handle)
{
    // A handle the device no longer uses was lost with its camera: the caller takes the new one.
    if (handle == 0 || handle != Handle())
        return true;
    if (Presence() != CameraPresence::Present)
        return true;
    // A cheap question only a camera that is there answers: any failure of it is a loss.
    int mode = 0;
    if (g_cameraSdk.CameraGetTriggerMode(handle, &mode) == SdkStatusOk)
        return false;
    bool told = false;
    {
        CriticalSectionLock lock(m_lock);
        if (handle == Handle())
            told = MarkAwayLocked();
    }
    if (told)
        Tell(false);
    return true;
}

// The camera is away from now on (m_lock held): true when it was not before, so the listeners
// are to be told once the lock is released. The search is started with the first loss.
bool CCameraDevice::MarkAwayLocked()
{
    if (Presence() != CameraPresence::Present)
        return false;
    m_lostAt.store(GetTickCount64(), std::memory_order_release);
    m_backAt.store(0, std::memory_order_release);
    m_losses.fetch_add(1, std::memory_order_acq_rel);
    m_presence.store(CameraPresence::Away, std::memory_order_release);
    ResetEvent(m_presentEvent);
    if (!m_reopenThread) {
        m_reopenThread = CreateThread(nullptr, 0, &CCameraDevice::ReopenThread, this, 0, nullptr);
        if (!m_reopenThread)
            SetEvent(m_presentEvent);  // no search: nobody waits for a camera that won't come
    }
    SetEvent(m_lossBegins);
    return true;
}

CameraPresence CCameraDevice::WaitWhileAway(DWORD ms)
{
    if (Presence() == CameraPresence::Away && m_presentEvent)
        WaitForSingleObject(m_presentEvent, ms);
    return Presence();
}

void CCameraDevice::NoteFrame()
{
    const ULONGLONG now = GetTickCount64();
    m_lastFrameAt.store(now, std::memory_order_relaxed);
    CriticalSectionLock lock(m_lock);
    if (now - m_settingsAt >= kSettingsPeriodMs)
        ReadSettingsLocked();
}

void CCameraDevice::SettingSet(CameraSetting which, double value)
{
    CriticalSectionLock lock(m_lock);
    CameraSettings& s = m_settings;
    const int v = static_cast<int>(value);
    switch (which) {
    case CameraSetting::Trigger: s.trigger = v; s.got |= kTrigger; break;
    case CameraSetting::AeState: s.aeState = v; s.got |= kAeState; break;
    case CameraSetting::Exposure: s.exposure = value; s.got |= kExposure; break;
    case CameraSetting::Gain: s.gain = v; s.got |= kGain; break;
    case CameraSetting::Contrast: s.contrast = v; s.got |= kContrast; break;
    case CameraSetting::Gamma: s.gamma = v; s.got |= kGamma; break;
    case CameraSetting::Saturation: s.saturation = v; s.got |= kSaturation; break;
    case CameraSetting::Sharpness: s.sharpness = v; s.got |= kSharpness; break;
    case CameraSetting::Monochrome: s.monochrome = v; s.got |= kMonochrome; break;
    }
    s.valid = true;
}

bool CCameraDevice::Stalled() const
{
    const ULONGLONG last = m_lastFrameAt.load(std::memory_order_relaxed);
    return last != 0 && GetTickCount64() - last >= kStallLimitMs;
}

void CCameraDevice::ReadSettingsLocked()
{
    const int32_t h = Handle();
    CameraSettings s;
    const auto got = [&s](int status, unsigned bit) {
        if (status == SdkStatusOk)
            s.got |= bit;
    };
    got(g_cameraSdk.CameraGetTriggerMode(h, &s.trigger), kTrigger);
    got(g_cameraSdk.CameraGetAeState(h, &s.aeState), kAeState);
    got(g_cameraSdk.CameraGetExposureTime(h, &s.exposure), kExposure);
    got(g_cameraSdk.CameraGetAnalogGain(h, &s.gain), kGain);
    got(g_cameraSdk.CameraGetContrast(h, &s.contrast), kContrast);
    got(g_cameraSdk.CameraGetGamma(h, &s.gamma), kGamma);
    got(g_cameraSdk.CameraGetSaturation(h, &s.saturation), kSaturation);
    got(g_cameraSdk.CameraGetSharpness(h, &s.sharpness), kSharpness);
    got(g_cameraSdk.CameraGetMonochrome(h, &s.monochrome), kMonochrome);
    m_settingsAt = GetTickCount64();
    // Read from a camera that went away meanwhile: the last good ones stay.
    if (s.got == 0 || Presence() != CameraPresence::Present)
        return;
    s.valid = true;
    m_settings = s;
}

void CCameraDevice::AddListener(CameraPresenceListener* listener)
{
    CriticalSectionLock lock(m_listenerLock);
    try {
        m_listeners.push_back(listener);
    } catch (...) {
        // No room: this filter is not told, it still streams when the camera is back.
    }
}

void CCameraDevice::RemoveListener(CameraPresenceListener* listener)
{
    CriticalSectionLock lock(m_listenerLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                      m_listeners.end());
}

void CCameraDevice::Tell(bool present)
{
    // Held while they are told: a listener leaves only after it has been told.
    CriticalSectionLock lock(m_listenerLock);
    for (CameraPresenceListener* listener : m_listeners)
        listener->CameraPresenceChanged(present);
}

DWORD WINAPI CCameraDevice::ReopenThread(void* self)
{
    CCameraDevice& device = *static_cast<CCameraDevice*>(self);
    const HANDLE events[] = {device.m_closing, device.m_lossBegins};
    DWORD period = kDefaultReopenPeriodMs;
    ULONGLONG next = 0;  // when the camera is looked for next; 0 while it is there
    for (;;) {
        DWORD wait = INFINITE;
        if (next != 0) {
            const ULONGLONG now = GetTickCount64();
            wait = next > now ? static_cast<DWORD>(next - now) : 0;
        }
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, wait);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED)
            return 0;  // the device closes
        if (woke == WAIT_OBJECT_0 + 1) {
            // A loss began: a link that dropped for a moment is back at once; the later tries
            // keep the loss's phase, so the wait after a replug is at most one period.
            period = ReadReopenPeriodMs();
            next = GetTickCount64();
        }
        if (device.Presence() != CameraPresence::Away) {
            next = 0;
            continue;
        }
        if (device.Reopen()) {
            device.Tell(true);
            next = 0;
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        while (next <= now)
            next += period;  // a try that took longer than the period skips the slots it spent
    }
}

// One attempt to open the camera again by its identification (the reopen thread): false while it
// is not there. The old handle is given back, the new one gets the settings of the old, and the
// camera plays again for the streams joined; a camera back at another size does not play, and
// those streams end.
bool CCameraDevice::Reopen()
{
    CameraDevInfo info = m_devInfo;
    int opened = 0;
    if (g_cameraSdk.CameraInit(&info, -1, -1, &opened) != SdkStatusOk) {
        if (opened != 0)
            g_cameraSdk.CameraUnInit(opened);
        return false;
    }
    CriticalSectionLock lock(m_lock);
    const int32_t old = m_hCamera.exchange(opened, std::memory_order_acq_rel);
    if (old != 0)
        g_cameraSdk.CameraUnInit(old);

    // The capability's preset array belongs to the handle; the table keeps its own copies.
    CameraCapability capability = {};
    g_cameraSdk.CameraGetCapability(opened, &capability);
    // The table keeps the presets it was built with; the count never names more than the new
    // array holds.
    int32_t presets = capability.resolutionPresets ? capability.resolutionPresetCount : 0;
    presets = std::max<int32_t>(0, std::min(presets, m_capability.resolutionPresetCount));
    capability.resolutionPresetCount = presets;
    m_capability = capability;

    const CameraSettings& s = m_settings;
    const auto has = [&s](unsigned bit) { return s.valid && (s.got & bit) != 0; };
    if (has(kTrigger))
        g_cameraSdk.CameraSetTriggerMode(opened, s.trigger);
    if (has(kMonochrome))
        g_cameraSdk.CameraSetMonochrome(opened, s.monochrome);
    if (has(kGain))
        g_cameraSdk.CameraSetAnalogGain(opened, s.gain);
    if (has(kContrast))
        g_cameraSdk.CameraSetContrast(opened, s.contrast);
    if (has(kGamma))
        g_cameraSdk.CameraSetGamma(opened, s.gamma);
    if (has(kSaturation))
        g_cameraSdk.CameraSetSaturation(opened, s.saturation);
    if (has(kSharpness))
        g_cameraSdk.CameraSetSharpness(opened, s.sharpness);
    if (has(kAeState))
        g_cameraSdk.CameraSetAeState(opened, s.aeState);
    if (has(kExposure) && !(has(kAeState) && s.aeState != 0))
        g_cameraSdk.CameraSetExposureTime(opened, s.exposure);
    {
        CriticalSectionLock hold(m_ispLock);
        g_cameraSdk.CameraSetIspOutFormat(opened, IspFormatOf(m_cameraMono));
    }

    CameraPresence presence = CameraPresence::Present;
    if (m_streams > 0) {
        // The streams go on at the size they stream at, if the camera still makes it.
        ResolutionRecord wanted = m_streamRecord;
        g_cameraSdk.CameraSetImageResolution(opened, &wanted);
        ResolutionRecord now = {};
        g_cameraSdk.CameraGetImageResolution(opened, &now);
        if (GetOutputWidth(now) != m_streamWidth || GetOutputHeight(now) != m_streamHeight) {
            OutputDebugStringA("kvcam: the camera came back at another size; its streams end\n");
            presence = CameraPresence::Changed;
        } else {
            g_cameraSdk.CameraRstTimeStamp(opened);
            g_cameraSdk.CameraPlay(opened);
        }
    } else {
        ResolutionRecord wanted = m_resolutionTable[m_currentResolution];
        g_cameraSdk.CameraSetImageResolution(opened, &wanted);
    }
    m_lastFrameAt.store(0, std::memory_order_relaxed);
    m_backAt.store(GetTickCount64(), std::memory_order_release);
    m_presence.store(presence, std::memory_order_release);
    SetEvent(m_presentEvent);
    return true;
}

}  // namespace kvcam
