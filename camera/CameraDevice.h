// CCameraDevice: the per-slot camera object shared by every filter of one slot in a process.
// The slot table (CameraSlots.h) is the only code that creates, opens, closes and frees it;
// everything else reaches the camera through this object's methods.
//
// The device owns its state. What the filters of a slot share (the resolution table, the
// selection a filter connects at, the output format asked for, the size and format the camera
// streams at, the streams joined, the fixed rate of the command channel) is private and
// changed only through the methods below; pins, pages and the format change ask, none writes.
// Several streams of one camera: the first stream to start sets the size the camera streams
// at, later ones join only at that size; the camera's output format is colour while any
// joined stream is colour (gray ones are derived from it), else gray.
//
// Locking: Open and Close run under g_cameraSlotLock. m_lock guards the state above. It is a
// leaf but for m_ispLock: held only while the state (and the SDK's answers about it) is read or
// written, never across a call into another filter or pin nor a wait for a thread, so a
// streaming thread's sample callback may ask the device while a state change holds a filter
// state lock and waits for that thread. Order: filter state lock, then the frame distributor's
// lock, then m_lock, then m_ispLock, then the pin's own leaf locks. m_ispLock is held around a
// switch of the SDK's output format and around a frame's conversion, so the format the
// conversion ran in is known. The property values (CameraControl.cpp) are 32-bit fields
// written whole without a lock.
#pragma once

#include <windows.h>

#include "camera/CriticalSection.h"
#include "camera/PixelFormats.h"
#include "filter/kvcam_dshow.h"
#include "sdk/CameraSdk.h"

#include <atomic>
#include <memory>
#include <stdint.h>
#include <vector>

class CMediaType;

namespace kvcam {

class CFrameDistributor;

// The one builder of a frame's video type: this size in the format, DIB rows bottom-up unless
// topDown (packed rows: top-down, positive height), with the frame interval given.
HRESULT BuildFrameType(int width, int height, FrameFormat format, bool topDown,
                       int64_t interval, CMediaType* mediaType);

constexpr int kResolutionTableSize = 21;  // up to 20 presets + the camera's current resolution
constexpr int kMaxPresets = 20;
constexpr int32_t kCustomResolutionIndex = 255;  // index of a record that is not a preset
constexpr int64_t kDefaultFrameDuration = 200000;  // 20 ms in 100 ns units
constexpr int32_t kNoWhiteBalanceCommand = 0x7FFFFFFF;
// Frame waits that time out for this long in continuous mode make the device ask whether the
// camera is still there.
constexpr ULONGLONG kStallLimitMs = 3000;
// How often a camera that went away is looked for again: at once when it goes, then every
// period from that moment. The REG_DWORD kReopenPeriodValue (milliseconds) under
// HKEY_LOCAL_MACHINE\Software\Didideda Zedozo sets another period, kept between the limits;
// it is read at each loss. Missing, 0 or not a REG_DWORD: the default.
constexpr const char kReopenPeriodValue[] = "ReopenPeriod";
constexpr DWORD kDefaultReopenPeriodMs = 1000;
constexpr DWORD kShortestReopenPeriodMs = 10;
constexpr DWORD kLongestReopenPeriodMs = 60000;
DWORD ReadReopenPeriodMs();

// Told when the slot's camera goes away (false) and when it is back (true), on the thread that
// found out; never under the device's lock.
class CameraPresenceListener {
public:
    virtual void CameraPresenceChanged(bool present) = 0;

protected:
    ~CameraPresenceListener() = default;
};

// The settings a reopen puts back, one by one.
enum class CameraSetting { Trigger, AeState, Exposure, Gain, Contrast, Gamma, Saturation,
                           Sharpness, Monochrome };

// The camera's own settings the device puts back when it opens the camera again after a loss,
// read from the camera while it streams (so the SDK's window's changes are in) and kept as the
// module sets them. A field whose getter failed and that the module never set is not put back.
struct CameraSettings {
    bool valid = false;
    int trigger = 0, aeState = 0, gain = 0, contrast = 0, gamma = 0, saturation = 0;
    int sharpness = 0, monochrome = 0;
    double exposure = 0.0;
    unsigned got = 0;  // a bit per field read
};

// Whether the slot's camera is there: present; away (being looked for); back at another size
// than the streams joined stream at (they end; the state lasts until the last one leaves).
enum class CameraPresence { Present, Away, Changed };

// The part of the selection a connection change may have to put back (Snapshot, Restore).
struct CameraSelection {
    ResolutionRecord lastEntry;
    int32_t current;
    int32_t isMono;
};

// A fixed frame rate and when it was set: of two settings the later one wins.
struct FixedRate {
    int64_t interval = 0;  // 100 ns units; 0: the rate is free
    uint64_t serial = 0;   // order of the setting among all rate settings of the camera
};

class CCameraDevice {
public:
    CCameraDevice() = default;
    CCameraDevice(const CCameraDevice&) = delete;
    CCameraDevice& operator=(const CCameraDevice&) = delete;

    // --- identity, fixed once Open has run ---------------------------------------------------
    const CLSID& Clsid() const { return m_clsid; }
    void SetClsid(const CLSID& clsid) { m_clsid = clsid; }
    // The handle changes when the camera is opened again after a loss.
    int32_t Handle() const { return m_hCamera.load(std::memory_order_acquire); }
    const CameraDevInfo& DevInfo() const { return m_devInfo; }
    const CameraCapability& Capability() const { return m_capability; }

    // --- opening and closing (CameraDevice.cpp; the slot table alone calls them) ---------------
    // Fills info from "Software\<company>\Cameras\{clsid}"; true only if the key and all nine
    // values were read.
    bool ReadDeviceInfo(CameraDevInfo* info);
    // Loads the SDK, opens the bound camera and fills the object: 1 on success, 0 otherwise.
    // Called once per object, under g_cameraSlotLock.
    int Open();
    // Ends the search for a camera that went away, and CameraUnInit on a handle that is open.
    void Close();

    // --- a camera that goes away (CameraLoss.cpp) -------------------------------------------------
    // A call on handle failed (or frames stopped coming for kStallLimitMs): the handle is asked
    // whether the camera is still there. True when it is away: the device then looks for it in
    // the background, tells the listeners, and opens it again when it is back. True too for a
    // handle the device no longer uses (lost with its camera). False for a failure of a camera
    // that is there.
    bool CheckLoss(int32_t handle);
    CameraPresence Presence() const { return m_presence.load(std::memory_order_acquire); }
    // Waits up to ms while the camera is away; its presence afterwards.
    CameraPresence WaitWhileAway(DWORD ms);
    // Losses since the device was opened, and when the last began and ended (GetTickCount64;
    // the end 0 while away).
    uint32_t LossCount() const { return m_losses.load(std::memory_order_acquire); }
    ULONGLONG LostAt() const { return m_lostAt.load(std::memory_order_acquire); }
    ULONGLONG BackAt() const { return m_backAt.load(std::memory_order_acquire); }
    // A frame came: no stall; the camera's settings are read now and then, for a reopen.
    void NoteFrame();
    // The module set one of the settings a reopen puts back: kept as set, so it is put back even
    // when the camera goes away before the settings are read again.
    void SettingSet(CameraSetting which, double value);
    // Frames have not come for kStallLimitMs.
    bool Stalled() const;
    void AddListener(CameraPresenceListener* listener);
    void RemoveListener(CameraPresenceListener* listener);

    // --- the frame distributor, attached by the frame engine on the first claim -----------------
    CFrameDistributor* Frames() const { return m_frames.get(); }
    void AttachFrames(std::shared_ptr<CFrameDistributor> frames);

    // --- the resolution table and the selection a filter connects at ---------------------------
    int ResolutionCount();
    // The entry at index; a zeroed record outside the table.
    ResolutionRecord ResolutionAt(int index);
    ResolutionRecord CurrentResolution();
    // The output format asked for last (OutputFormat: 1 gray, 0 colour).
    bool IsMono();
    // The entry of this effective size (the last wins over a preset of the same size); -1 for none.
    int FindResolution(int width, int height);
    // Selects the entry of the size, or makes the last entry a custom record of it.
    void SelectResolution(int width, int height);
    // The custom interface's choice: a preset by its number, a 255 record into the last entry.
    // E_INVALIDARG for a 255 record of no size a frame can have.
    HRESULT SetResolution(const ResolutionRecord& record);
    // The output format for the next connection. The camera is switched at once only while no
    // stream is joined: streams decide the format while they run.
    void SelectOutputFormat(bool mono);
    // The camera alone switched (the resolution page's buttons), unless streams run.
    void SwitchOutputFormatUnlessStreaming(bool mono);
    CameraSelection Snapshot();
    void Restore(const CameraSelection& selection);

    // --- media types and sizes (CameraMediaTypes.cpp) -----------------------------------------
    // The type of an entry in a format (E_INVALIDARG below 0, VFW_S_NO_MORE_ITEMS past the end).
    HRESULT BuildMediaType(int index, FrameFormat format, CMediaType* mediaType);
    HRESULT BuildCurrentType(FrameFormat format, CMediaType* mediaType);
    // The frame interval of the entry while the rate is free: the camera's own, limited by its
    // exposure time and, for a network camera, its link (100 ns units).
    int64_t OwnFrameInterval(int index);
    // The same for the entry of this size, or the selected entry when none has it.
    int64_t OwnFrameIntervalOfSize(int width, int height);
    // The effective output size of a record on this camera (swapped when rotated sideways).
    int GetOutputWidth(const ResolutionRecord& r);
    int GetOutputHeight(const ResolutionRecord& r);

    // --- the streams of the camera (CameraStreaming.cpp; the frame distributor calls these) ---
    // A stream of this size and depth starts. The first one resets the time stamp, selects and
    // sets its own size and plays the camera: E_FAIL when it does not play. Later ones join at
    // the size the camera streams at, else VFW_E_TYPE_NOT_ACCEPTED. The camera's output format
    // follows the streams joined.
    HRESULT JoinStream(int width, int height, bool gray);
    // A stream ends; the last one stops the camera.
    void LeaveStream(bool gray);
    // The camera plays again, at the size it streams at, for a stream that streams alone.
    bool Replay();
    // Stops the camera unless a stream is joined (a settings dialog that played it).
    void StopUnlessStreaming();
    int StreamCount();
    // The size the camera streams at while a stream is joined (0, 0 otherwise).
    void StreamSize(int* width, int* height);
    // The size the camera streams at changed on the SDK's side (its frames say so): the joined
    // streams go on at the new size.
    void StreamSizeChanged(int width, int height);
    // A size change of a stream that streams alone: the camera is asked for the size now (its
    // answer returned), and streams at it. SdkStatusOk, or the SDK's refusal (nothing changed).
    int ChangeStreamSize(int width, int height);
    // The resolution the camera has now, and setting it back (a refused change).
    ResolutionRecord CameraResolution();
    void SetCameraResolution(const ResolutionRecord& record);

    // Held while a frame is converted: no switch of the output format by the device runs
    // meanwhile (see Locking).
    class ConversionHold {
    public:
        explicit ConversionHold(CCameraDevice& device) : m_lock(device.m_ispLock) {}

    private:
        CriticalSectionLock m_lock;
    };

    // --- the fixed rate of the command channel ---------------------------------------------------
    // The command channel's rate (0: free). Setting it stamps it with a new serial.
    void SetFixedInterval(int64_t interval);
    FixedRate CameraRate() const;
    int64_t FixedInterval() const { return CameraRate().interval; }
    // A serial for a rate set elsewhere (a pin's own), ordered with the camera's.
    uint64_t NextRateSerial() { return m_rateSerial.fetch_add(1, std::memory_order_relaxed) + 1; }
    int64_t FrameDuration() const { return m_frameDuration; }

    // --- property control (CameraControl.cpp) ---------------------------------------------------
    double GetMaxExposureTime();
    // The property values the standard interfaces store; only CameraControl.cpp writes them.
    int32_t m_brightness = 0;  // VideoProcAmp Brightness: exposure in microseconds or AE target
    int32_t m_hue = 0;
    int32_t m_whiteBalance = kNoWhiteBalanceCommand;  // last camera command or its result
    int32_t m_backlightCompensation = 0;
    int32_t m_exposure = 0;  // CameraControl Exposure: 100 microsecond units or AE target

    // For the tests of the opening: the whole table as Open built it.
    void TableForTest(ResolutionRecord (&table)[kResolutionTableSize], int32_t* count,
                      int32_t* current);

private:
    int64_t OwnIntervalOf(const ResolutionRecord& entry);
    int CurrentWidthLocked();
    int CurrentHeightLocked();
    int FindLocked(int width, int height);
    void SelectLocked(int width, int height);
    void SwitchFormatLocked(bool mono);
    void FollowStreamsLocked();
    bool PlayLocked();
    bool MarkAwayLocked();
    HRESULT JoinLocked(int width, int height, bool gray, bool* away);
    void Tell(bool present);
    bool Reopen();
    void ReadSettingsLocked();
    static DWORD WINAPI ReopenThread(void* self);

    CLSID m_clsid = {};
    std::atomic<int32_t> m_hCamera{0};  // SDK handle from CameraInit; 0 while no camera is open
    CameraDevInfo m_devInfo = {};
    CameraCapability m_capability = {};

    CriticalSection m_lock;  // everything below but the atomics (see Locking)
    ResolutionRecord m_resolutionTable[kResolutionTableSize] = {};
    int32_t m_resolutionCount = 0;    // presets + 1 after Open
    int32_t m_currentResolution = 0;  // the entry a filter connects at
    int32_t m_isMono = 0;             // the output format asked for: 1 Gray8, 0 Rgb24
    bool m_cameraMono = false;        // the output format the device switched the camera to
    int m_streams = 0;                // streams joined, and of them the colour ones
    int m_colourStreams = 0;
    int m_streamWidth = 0;            // the size the camera streams at while streams are joined
    int m_streamHeight = 0;
    ResolutionRecord m_streamRecord = {};

    CriticalSection m_ispLock;

    // The command channel's fixed rate: interval stored before the serial that publishes it.
    std::atomic<int64_t> m_frameInterval{0};
    std::atomic<uint64_t> m_fixedSerial{0};
    std::atomic<uint64_t> m_rateSerial{0};
    const int64_t m_frameDuration = kDefaultFrameDuration;  // never changed

    std::shared_ptr<CFrameDistributor> m_frames;

    // A camera that goes away. m_lock guards the settings, the thread's start and the handle's
    // change; m_listenerLock (a leaf, held while listeners are told) the listener list.
    std::atomic<CameraPresence> m_presence{CameraPresence::Present};
    std::atomic<uint32_t> m_losses{0};
    std::atomic<ULONGLONG> m_lostAt{0};
    std::atomic<ULONGLONG> m_backAt{0};
    std::atomic<ULONGLONG> m_lastFrameAt{0};
    ULONGLONG m_settingsAt = 0;
    CameraSettings m_settings;
    HANDLE m_presentEvent = nullptr;  // manual-reset, set unless the camera is away
    HANDLE m_closing = nullptr;       // ends the reopen thread
    HANDLE m_lossBegins = nullptr;    // auto-reset: a loss began, the search starts at once
    HANDLE m_reopenThread = nullptr;
    CriticalSection m_listenerLock;
    std::vector<CameraPresenceListener*> m_listeners;
};

constexpr size_t kCameraKeyPathSize = 1024;
// "Software\<company>\Cameras\{clsid}" (HKEY_LOCAL_MACHINE), the key of a slot's camera
// binding; false when the path does not fit.
bool CameraKeyPath(const CLSID& clsid, char (&keyPath)[kCameraKeyPathSize]);
// The slot's capability mode, beside its binding (KVCAM_CAPABILITY_MODE_VALUE); the default for
// a missing key or value and for any value but a REG_DWORD 1.
CapabilityMode ReadCapabilityMode(const CLSID& clsid);

}  // namespace kvcam
