// What the files of the simulated SDK share: configuration, camera objects, the call log and
// the fault table.
#pragma once

#define KVSDK_EXPORTS
#define KVSIM_EXPORTS
#include "sdk/CameraSdk.h"
#include "sim/KvSimControl.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kvsim {

// ---- locks -------------------------------------------------------------------------------

class SrwLock {
public:
    SrwLock() { InitializeSRWLock(&m_lock); }
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;
    SRWLOCK* Get() { return &m_lock; }

private:
    SRWLOCK m_lock;
};

class ScopedLock {
public:
    explicit ScopedLock(SrwLock& lock) : m_lock(lock) { AcquireSRWLockExclusive(m_lock.Get()); }
    ~ScopedLock() { ReleaseSRWLockExclusive(m_lock.Get()); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    SrwLock& m_lock;
};

// ---- configuration -----------------------------------------------------------------------

struct Range {
    int min;
    int max;
    int value;  // value at open
};

struct CameraConfig {
    std::string section;
    std::string serialNumber;
    std::string friendlyName;
    std::string portType;
    bool mono = false;
    std::vector<std::pair<int, int>> presets;  // width x height
    int currentPreset = 0;                     // -1: currentSize is a custom size
    int currentWidth = 0;
    int currentHeight = 0;
    int sensorWidth = 0;
    int sensorHeight = 0;
    double exposureUs = 10000.0;
    double maxFps = 30.0;  // 0: as fast as the consumer takes frames
    int rotation = 0;
    Range gain = {100, 1600, 100};
    Range contrast = {0, 200, 100};
    Range saturation = {0, 200, 100};
    Range sharpness = {0, 100, 0};
    Range gamma = {0, 250, 100};
    int aeTarget = 120;
    uint32_t exposureMaxLines = 100000;
    double exposureLineTimeUs = 20.0;  // max exposure 2 s
    int netBandwidth = 1000;
    int frameSpeed = 1;
    // An SDK that answers wrongly, while the camera itself works as configured: what
    // CameraGetCapability reports as the preset count and array, what CameraGetExposureTime
    // reports.
    bool reportPresetCount = false;
    int32_t reportedPresetCount = 0;
    bool reportNullPresets = false;
    bool reportExposure = false;
    double reportedExposureUs = 0.0;
    // CameraInit opens the camera and hands out its handle, yet answers this failure (0: no).
    int failInitStatus = 0;
};

// Reads the configuration in force (set path, KVSIM_CONFIG, the INI beside the DLL, built-in
// defaults). False with a message for a malformed or unreadable file.
bool LoadConfiguration(std::vector<CameraConfig>* cameras, std::string* error);
void SetConfigPath(const char* path);
std::string LastConfigError();
void SetLastConfigError(const std::string& text);
// The built-in cameras SIM00001 and SIM00002.
std::vector<CameraConfig> DefaultCameras();
// Parses INI text; false with "line N: ..." in error.
bool ParseConfiguration(const std::string& text, std::vector<CameraConfig>* cameras,
                        std::string* error);
// The preset record of the configured size (centred field, description "WxH").
ResolutionRecord MakePresetRecord(const CameraConfig& config, int index);

// ---- settings that parameter sets save and load ------------------------------------------

struct Settings {
    double exposureUs = 10000.0;
    int aeState = 0;
    int aeTarget = 120;
    int gain = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
    int gamma = 0;
    int monochrome = 0;
    int mirror[2] = {0, 0};  // 0 horizontal, 1 vertical
    int frameSpeed = 1;
    int antiFlick = 0;
    int triggerMode = 0;
    int extTrigSignalType = 0;
    int strobeMode = 0;
    UINT extTrigJitter = 0;
    UINT extTrigDelay = 0;
    UINT strobeDelay = 0;
};

Settings FactorySettings(const CameraConfig& config);

// Parameter sets 0..3 saved per serial number for the life of the process.
void SaveParameterSet(const std::string& serialNumber, int team, const Settings& settings);
bool LoadParameterSet(const std::string& serialNumber, int team, Settings* settings);
void ClearParameterSets();

// ---- frames ------------------------------------------------------------------------------

// Where a frame's pixels come from: field on the sensor, output size before rotation, rotation
// and mirroring. The pre-rendered picture depends on these and on the pixel format.
struct FrameGeometry {
    int sensorWidth;
    int sensorHeight;
    int fieldX;
    int fieldY;
    int fieldWidth;
    int fieldHeight;
    int outWidth;   // before rotation
    int outHeight;
    int rotation;
    int mirrorH;
    int mirrorV;
    int DeliveredWidth() const { return (rotation & 1) ? outHeight : outWidth; }
    int DeliveredHeight() const { return (rotation & 1) ? outWidth : outHeight; }
};

const uint32_t kRawMagic = 0x4B565246;  // "KVRF", first field of every live RawFrame

// One frame handed out by CameraGetImageBufferPriority; its address is the "raw buffer".
// How the camera's settings show in the picture, each relative to the camera's factory
// setting in thousandths: 1000 everywhere is the factory picture, rendered byte for byte as
// without settings.
struct SceneTone {
    int brightness = 1000;  // exposure time x analog gain (with auto exposure: its target)
    int contrast = 1000;
    int saturation = 1000;
    int gamma = 1000;
    bool IsFactory() const
    {
        return brightness == 1000 && contrast == 1000 && saturation == 1000 && gamma == 1000;
    }
    bool operator==(const SceneTone& o) const
    {
        return brightness == o.brightness && contrast == o.contrast &&
               saturation == o.saturation && gamma == o.gamma;
    }
};

struct RawFrame {
    uint32_t magic;
    int handle;
    uint32_t sequence;
    int64_t stamp;  // QueryPerformanceCounter
    FrameGeometry geometry;
    bool gray;  // mono sensor or monochrome on when the frame was made
    SceneTone tone;  // the settings when the frame was made
};

// The scene of a geometry, pre-rendered once in one pixel format, packed, in the bottom-up row
// order CameraImageProcess delivers.
struct RenderedScene {
    FrameGeometry geometry;
    bool gray;
    SceneTone tone;
    int bytesPerPixel;
    int width;   // delivered size
    int height;
    std::vector<BYTE> pixels;
};

std::shared_ptr<const RenderedScene> RenderScene(const FrameGeometry& g, bool gray,
                                                 int bytesPerPixel, const SceneTone& tone);
// Copies a scene into dest and draws the frame's data words and moving square.
void ComposeFrame(const RenderedScene& scene, uint32_t sequence, int64_t stamp, BYTE* dest);

// ---- cameras -----------------------------------------------------------------------------

struct Camera {
    int handle = 0;
    CameraConfig config;
    std::vector<ResolutionRecord> presets;  // the capability's array; fixed while open

    // Set once, by KvSimUnplug, under the table lock; read anywhere. Then every call answers
    // KvSimStatusDeviceLost.
    std::atomic<bool> lost{false};
    // The camera's unplugs (in any process) when this handle opened: a later one loses it.
    uint32_t unplugsAtOpen = 0;

    SrwLock lock;  // guards everything below
    CONDITION_VARIABLE frameEvent;  // frame made, stop, close, unplug or change of the clock
    bool closed = false;
    Settings settings;
    ResolutionRecord resolution = {};
    UINT ispFormat = IspFormatBgr24;
    int rotation = 0;
    std::vector<UINT> ioState = std::vector<UINT>(8, 0);
    UINT parameterMask = 0;

    // Frame clock. Continuous frames are made at clockOrigin + k * period (k = 1, 2, ...)
    // with sequence clockOriginSequence + k; framesMade is the last sequence made.
    bool playing = false;
    unsigned stopCount = 0;  // raised by CameraStop, ends waits begun before it
    int64_t clockOrigin = 0;
    uint32_t clockOriginSequence = 0;
    uint32_t framesMade = 0;
    uint32_t lastTaken = 0;  // last sequence handed out in continuous mode
    int64_t timeBase = 0;    // CameraRstTimeStamp
    int64_t wakeLead = 0;    // how late the frame wait's timed waits come back, smoothed (ticks)

    struct Triggered {
        uint32_t sequence;
        int64_t stamp;  // when the frame is ready: exposed and read out
    };
    std::vector<Triggered> triggered;  // frames made by triggers, oldest first
    int64_t lastTriggeredReady = 0;    // when the latest triggered frame is ready

    // Test control.
    int overrideWidth = 0;
    int overrideHeight = 0;
    int overrideCount = 0;
    int64_t stallUntil = 0;

    std::set<RawFrame*> outstanding;

    SrwLock sceneLock;  // guards scenes
    std::vector<std::shared_ptr<const RenderedScene>> scenes;  // recent renders

    Camera() { InitializeConditionVariable(&frameEvent); }
    ~Camera();
};

typedef std::shared_ptr<Camera> CameraPtr;

CameraPtr FindCamera(int handle);
// The camera of a handle that may be used: status 0, KvSimStatusBadHandle or
// KvSimStatusDeviceLost.
int FindLiveCamera(int handle, CameraPtr* camera);
// Opens the configured camera; status 0 and the handle, or an error status.
int OpenCamera(const CameraDevInfo& info, int* handle);
// Frees a handle; a lost one too, answering KvSimStatusDeviceLost.
int CloseCamera(int handle);
int OpenCameraCount();
// A camera going away and coming back (KvSimUnplug, KvSimReplug): 0 or KvSimStatusNoDevice.
int UnplugCamera(const std::string& serialNumber);
int ReplugCamera(const std::string& serialNumber);
void ReplugAllCameras();
bool IsUnplugged(const std::string& serialNumber);

// ---- cameras away, shared by the processes of the machine (SimShared.cpp) ------------------

// Whether the camera is away now; unplugs: how often it was unplugged so far.
bool SharedIsAway(const std::string& serialNumber, uint32_t* unplugs);
// Every camera the table knows, with its unplugs so far.
std::map<std::string, uint32_t> SharedUnplugCounts();
// Marks the camera away (one unplug more) or back: 0, or KvSimStatusFailed for a full table.
int SharedSetAway(const std::string& serialNumber, bool away);
void SharedReplugAll();
// Wakes the watchers of the other processes after an unplug and waits, bounded, until each has
// lost its handles of the camera.
void TellOtherProcesses();
// Starts this process's watcher once (at the first open camera).
void StartUnplugWatcher();
// Frees this process's entry at its end.
void LeaveSharedTable();
// Loses the open handles of every camera unplugged since they opened (the watcher's work).
void ApplySharedUnplugs();
// Ends frame overrides and stalls of every open camera.
void ResetOpenCameraControls();
// Windows of a camera, destroyed at close (SimWindows.cpp).
void DestroyCameraWindows(int handle);
std::vector<HWND> CameraWindows(int handle);

// Frame clock operations (caller holds camera.lock).
int64_t Now();
int64_t Frequency();

// CameraImageProcess's copies of this process: one more frame that took `ticks`, and the sums.
void NoteCopy(int64_t ticks);
void CopyTotals(uint64_t* frames, int64_t* ticks);
int64_t PeriodTicks(const Camera& camera);  // 0: on demand
void AdvanceClock(Camera& camera, int64_t now);  // counts the continuous frames made until now
void ReanchorClock(Camera& camera, int64_t now);  // call before the clock's period or mode changes
void StartStream(Camera& camera);
void StopStream(Camera& camera);
// Waits for the next frame (camera.lock held; released while waiting). Status 0 with a new
// RawFrame owned by camera.outstanding.
int TakeFrame(Camera& camera, UINT timeoutMs, UINT priority, RawFrame** frame);
// Makes one triggered frame (trigger modes 1 and 2): ready one period after the one before at
// the earliest, as exposure and read-out take that long.
void MakeTriggeredFrame(Camera& camera);
// Exposure limits of the camera.
double MinExposure(const Camera& camera);
double MaxExposure(const Camera& camera);

FrameGeometry CurrentGeometry(const Camera& camera);
// The picture's tone for the camera's settings now.
SceneTone CurrentTone(const Camera& camera);
// Effective output size of a record (zoom B, zoom A, size; an index-255 record with size 0
// uses its field).
void RecordOutputSize(const ResolutionRecord& r, int* width, int* height);
// Status 0 when the record fits the camera's sensor.
int ValidateResolution(const Camera& camera, const ResolutionRecord& r);

// ---- call log and faults -----------------------------------------------------------------

void LogCall(int handle, const char* name, const std::string& args, int status, bool injected);
// True when a fault is set for this operation and handle; *status is what to return.
bool TakeFault(const char* name, int handle, int* status);
void ResetControls();
void SetLanguage(int language);

// printf into a std::string.
std::string Format(const char* format, ...);
std::string DescribeRecord(const ResolutionRecord* r);

// Runs one SDK operation: fault injection, the body (exceptions become KvSimStatusFailed) and
// the log line.
template <class Body>
int RunOperation(const char* name, int handle, const std::string& args, Body&& body)
{
    int status = 0;
    if (TakeFault(name, handle, &status)) {
        LogCall(handle, name, args, status, true);
        return status;
    }
    try {
        status = body();
    } catch (...) {
        status = KvSimStatusFailed;
    }
    LogCall(handle, name, args, status, false);
    return status;
}

// The same for an operation on an open camera that is there: the body gets the camera, locked.
template <class Body>
int RunOnCamera(const char* name, int handle, const std::string& args, Body&& body)
{
    return RunOperation(name, handle, args, [&]() -> int {
        CameraPtr camera;
        int status = FindLiveCamera(handle, &camera);
        if (status != SdkStatusOk)
            return status;
        ScopedLock hold(camera->lock);
        if (camera->closed)
            return KvSimStatusBadHandle;
        return body(*camera);
    });
}

int ClampInt(int v, int lo, int hi);

}  // namespace kvsim
