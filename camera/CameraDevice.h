// CCameraDevice: the per-slot camera object shared by every filter of one slot in a process.
// The slot table (CameraSlots.h) is the only code that creates and frees it; everything else
// reaches the camera through this object and the SDK handle in it.
//
// Locking: Open runs under g_cameraSlotLock. m_formatLock guards the format fact every filter of
// the slot shares: m_resolutionTable, m_currentResolution and m_isMono. It is a leaf: held only
// while those fields (and the SDK's answers about them) are read or written, never across a
// call into another filter or pin nor a wait for a thread. So format queries may take it from
// a streaming thread's sample callback while a state change holds the filter state lock and
// waits for that thread. Order: filter state lock, then m_formatLock, then the pin's own leaf
// locks. The property values are changed without a lock (32-bit fields, written whole).
#pragma once

#include <windows.h>

#include "camera/CriticalSection.h"
#include "filter/kvcam_dshow.h"
#include "sdk/CameraSdk.h"

#include <atomic>
#include <memory>
#include <stdint.h>

class CMediaType;

namespace kvcam {

enum class FrameFormat : int;  // pin/CaptureFormats.h
class CFrameDistributor;

// The one builder of a frame's video type: this size in the format, DIB rows bottom-up unless
// topDown (Y800: top-down, positive height), with the frame interval given (pin/).
HRESULT BuildFrameType(int width, int height, FrameFormat format, bool topDown,
                       int64_t interval, CMediaType* mediaType);

constexpr int kResolutionTableSize = 21;  // up to 20 presets + the camera's current resolution
constexpr int kMaxPresets = 20;
constexpr int32_t kCustomResolutionIndex = 255;  // index of a record that is not a preset
constexpr int64_t kDefaultFrameDuration = 200000;  // 20 ms in 100 ns units
constexpr int32_t kNoWhiteBalanceCommand = 0x7FFFFFFF;

// A plain structure (no base, no virtuals). The member initialisers are the state the slot table
// gives a new object before Open: everything zero except the frame duration and white balance.
struct CCameraDevice {
    CLSID m_clsid = {};
    int32_t m_hCamera = 0;  // SDK handle from CameraInit; 0 while no camera is open
    CameraDevInfo m_devInfo = {};
    CameraCapability m_capability = {};
    ResolutionRecord m_resolutionTable[kResolutionTableSize] = {};
    int32_t m_resolutionCount = 0;    // presets + 1 after Open
    int32_t m_currentResolution = 0;  // the entry the pin streams
    int32_t m_isMono = 0;             // 1: IspFormatMono8 / Gray8, 0: IspFormatBgr24 / Rgb24
    CriticalSection m_formatLock;     // the three fields above (see Locking)
    // The fixed frame rate: one setting, written by the command channel and by a format's
    // frame interval (the later call wins), read by the streaming threads and the media types
    // without a lock. Both fields are atomic; use SetFixedInterval and FixedInterval.
    std::atomic<int32_t> m_fixedFrameRate{0};
    std::atomic<int64_t> m_frameInterval{0};  // 100 ns units, 10000000 / frames per second
    int64_t m_frameDuration = kDefaultFrameDuration;  // never changed
    int32_t m_brightness = 0;  // VideoProcAmp Brightness: exposure in microseconds or AE target
    int32_t m_hue = 0;
    int32_t m_whiteBalance = kNoWhiteBalanceCommand;  // last camera command or its result
    int32_t m_backlightCompensation = 0;
    int32_t m_exposure = 0;  // CameraControl Exposure: 100 microsecond units or AE target
    // The camera's frames shared by the pins of the slot that stream (pin/FrameDistributor.h);
    // made by Open.
    std::shared_ptr<CFrameDistributor> m_frames;

    // Identification and opening (CameraDevice.cpp).
    // Fills info from "Software\<company>\Cameras\{m_clsid}"; true only if the key and all nine
    // values were read.
    bool ReadDeviceInfo(CameraDevInfo* info);
    // Loads the SDK, opens the bound camera and fills the object: 1 on success, 0 otherwise.
    // Called once per object, by the slot table, under g_cameraSlotLock.
    int Open();

    // Media types and sizes (pin/). FindResolution, SelectResolution, BuildMediaType and the
    // current sizes read the table: the caller holds m_formatLock.
    int GetOutputWidth(const ResolutionRecord& r);
    int GetOutputHeight(const ResolutionRecord& r);
    int GetCurrentWidth();
    int GetCurrentHeight();
    int FindResolution(int width, int height);
    bool SelectResolution(int width, int height);
    // The type of an entry in a format; without one, in the output format (gray as RGB8).
    HRESULT BuildMediaType(int index, FrameFormat format, CMediaType* mediaType);
    HRESULT BuildMediaType(int index, CMediaType* mediaType);
    // The frame interval of the entry while the rate is free: the camera's own, limited by its
    // exposure time and, for a network camera, its link (100 ns units).
    int64_t OwnFrameInterval(int index);

    // Streaming (pin/).
    bool StartPlay();
    int GrabFrame(BYTE* destination, long size);

    // The fixed rate's interval (100 ns units), 0 while the rate is free. Setting 0 frees it.
    // The interval is stored before the flag, so a reader that sees the flag set sees an
    // interval of a fixed rate; the last writer's interval wins.
    void SetFixedInterval(int64_t interval)
    {
        if (interval > 0) {
            m_frameInterval.store(interval, std::memory_order_relaxed);
            m_fixedFrameRate.store(1, std::memory_order_release);
        } else {
            m_fixedFrameRate.store(0, std::memory_order_release);
            m_frameInterval.store(0, std::memory_order_relaxed);
        }
    }
    int64_t FixedInterval() const
    {
        if (m_fixedFrameRate.load(std::memory_order_acquire) == 0)
            return 0;
        const int64_t interval = m_frameInterval.load(std::memory_order_relaxed);
        return interval > 0 ? interval : 0;
    }

    // Property control (camera/CameraControl.cpp).
    double GetMaxExposureTime();
};

constexpr size_t kCameraKeyPathSize = 1024;
// "Software\<company>\Cameras\{clsid}" (HKEY_LOCAL_MACHINE), the key of a slot's camera
// binding; false when the path does not fit.
bool CameraKeyPath(const CLSID& clsid, char (&keyPath)[kCameraKeyPathSize]);
// The slot's capability mode, beside its binding (KVCAM_CAPABILITY_MODE_VALUE); the default for
// a missing key or value and for any value but a REG_DWORD 1.
CapabilityMode ReadCapabilityMode(const CLSID& clsid);

}  // namespace kvcam
