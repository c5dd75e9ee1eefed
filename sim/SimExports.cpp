// The 56 operations of the camera SDK, as the simulated cameras answer them.
#include "sim/SimInternal.h"
#include "sim/SimWindows.h"

#include <string.h>

#include <algorithm>
#include <cmath>

using namespace kvsim;

namespace {

// Reads at most the size of the serial field, so a serial that fills the whole array without a
// terminating zero still gives a bounded string. A null record gives the text NULL, because
// CameraInit formats its log arguments before it checks its pointers.
std::string SerialOf(const CameraDevInfo* info)
{
    if (!info)
        return "NULL";
    size_t n = 0;
    while (n < sizeof info->serialNumber && info->serialNumber[n])
        ++n;
    return std::string(info->serialNumber, n);
}

// The range and the setting are passed as pointers to members, so one body serves contrast,
// saturation, sharpness, gamma and gain. The caller holds no lock: RunOnCamera takes it around the
// lambda. The log line shows the value as asked for, not the one stored.
int SetRanged(const char* name, int hCamera, int value, Range CameraConfig::*range,
              int Settings::*field)
{
    return RunOnCamera(name, hCamera, Format("%d, %d", hCamera, value), [&](Camera& c) {
        const Range& r = c.config.*range;
        // An out-of-range value is no error. With the default contrast range, a request for 250
        // becomes ClampInt(250, 0, 200) and the call still answers SdkStatusOk, so a caller learns
        // the value in force from the matching getter.
        c.settings.*field = ClampInt(value, r.min, r.max);
        return (int)SdkStatusOk;
    });
}

// Serves the settings held as a plain int. The handle is checked before the pointer, so a bad
// handle together with a null pointer reports the handle's status.
int GetInt(const char* name, int hCamera, int* value, int Settings::*field)
{
    return RunOnCamera(name, hCamera, Format("%d", hCamera), [&](Camera& c) {
        if (!value)
            return (int)KvSimStatusBadArgument;
        *value = c.settings.*field;
        return (int)SdkStatusOk;
    });
}

// Applies settings that may change the frame clock.
void ApplySettings(Camera& c, const Settings& s)
{
    // Must come before the settings change, since frame times are clockOrigin + k * period. If the
    // period went from 10 ms to 20 ms at 100 ms with the old origin kept, the count would fall
    // from frame 10 back to frame 5.
    ReanchorClock(c, Now());
    // Compares with the old mode, so it has to run before the assignment below. Frames queued by
    // triggers under one mode are dropped and not delivered under another.
    if (s.triggerMode != c.settings.triggerMode)
        c.triggered.clear();
    c.settings = s;
    // Limits the exposure that the line above copied unchecked. MaxExposure is applied last and so
    // wins if the two limits ever cross. A NaN would pass through both comparisons unchanged,
    // which is why CameraSetExposureTime refuses it beforehand.
    c.settings.exposureUs = std::min(std::max(s.exposureUs, MinExposure(c)), MaxExposure(c));
}

// Finds or renders the still picture behind a frame, keeping recent ones with the latest used
// first. It needs only sceneLock, so CameraImageProcess can call it without holding camera.lock.
std::shared_ptr<const RenderedScene> SceneFor(Camera& camera, const FrameGeometry& g, bool gray,
                                              int bpp, const SceneTone& tone)
{
    // Held during rendering too: a second thread that wants the same new scene waits and then
    // finds it in the cache, instead of rendering it again.
    ScopedLock hold(camera.sceneLock);
    auto& cache = camera.scenes;
    // One byte per pixel has no room for colour, so the look-up treats such a picture as gray even
    // when the frame itself is in colour.
    bool wantGray = gray || bpp == 1;
    for (size_t i = 0; i < cache.size(); ++i) {
        const RenderedScene& s = *cache[i];
        const FrameGeometry& a = s.geometry;
        // The bytewise comparison of the geometry works because FrameGeometry holds nothing but
        // ints and has no padding. A member that brings padding would make equal geometries look
        // different.
        if (s.gray == wantGray && s.bytesPerPixel == bpp && s.tone == tone &&
            memcmp(&a, &g, sizeof(FrameGeometry)) == 0) {
            // Takes its own reference before the erase, which destroys the slot and may leave the
            // cache without one. The references s and a must not be used after that point.
            auto hit = cache[i];
            cache.erase(cache.begin() + (ptrdiff_t)i);
            cache.insert(cache.begin(), hit);
            return hit;
        }
    }
    auto scene = RenderScene(g, gray, bpp, tone);
    cache.insert(cache.begin(), scene);
    // Keeps four scenes: a fifth pushes out the one unused for longest. A thread still copying
    // from that scene is not disturbed, because its shared_ptr keeps the pixels alive.
    if (cache.size() > 4)
        cache.pop_back();
    return scene;
}

}  // namespace

extern "C" {

// Belongs to no camera, so it is looked up in the fault table and logged under handle 0.
int KVSDK_CALL CameraSdkInit(int language)
{
    return RunOperation("CameraSdkInit", 0, Format("%d", language), [&] {
        SetLanguage(language);
        return (int)SdkStatusOk;
    });
}

// Does the work of RunOperation by hand, because the handle to log under is known only after the
// open. Faults for this operation are therefore looked up under handle 0.
int KVSDK_CALL CameraInit(CameraDevInfo* devInfo, int paramLoadMode, int teamIndex, int* hCamera)
{
    const char* name = "CameraInit";
    std::string args = Format("SN=\"%s\", %d, %d", SerialOf(devInfo).c_str(), paramLoadMode,
                              teamIndex);
    int status = 0;
    // An injected fault returns before anything is opened, and *hCamera keeps its old value.
    if (TakeFault(name, 0, &status)) {
        LogCall(0, name, args, status, true);
        return status;
    }
    int handle = 0;
    // Exceptions must not leave a function with C linkage, so they become a status here as they do
    // in RunOperation.
    try {
        status = (!devInfo || !hCamera) ? KvSimStatusBadArgument : OpenCamera(*devInfo, &handle);
    } catch (...) {
        status = KvSimStatusFailed;
    }
    // The handle is written only after a successful open, so on other failures the caller's
    // variable stays as it was. The step below may still turn the status into a failure, and then
    // the caller has both an error and a live handle that CameraUnInit can close.
    if (status == SdkStatusOk)
        *hCamera = handle;
    if (status == SdkStatusOk) {
        // An SDK that fails the open but leaves the camera open behind the handle it wrote.
        CameraPtr camera = FindCamera(handle);
        // The override changes only the answer; the camera stays open. As the status is no longer
        // SdkStatusOk, the log line goes under handle 0.
        if (camera && camera->config.failInitStatus != 0)
            status = camera->config.failInitStatus;
    }
    // A successful open is logged under its new handle.
    LogCall(status == SdkStatusOk ? handle : 0, name, args, status, false);
    return status;
}

// Uses RunOperation and not RunOnCamera, which would turn away a lost camera before the body ran,
// so its handle could never be freed. CloseCamera is also entered without camera.lock held by this
// thread.
int KVSDK_CALL CameraUnInit(int hCamera)
{
    return RunOperation("CameraUnInit", hCamera, Format("%d", hCamera),
                        [&] { return CloseCamera(hCamera); });
}

int KVSDK_CALL CameraGetCapability(int hCamera, CameraCapability* capability)
{
    return RunOnCamera("CameraGetCapability", hCamera, Format("%d", hCamera), [&](Camera& c) {
        if (!capability)
            return (int)KvSimStatusBadArgument;
        // Fields that are not filled in below read as zero and not as whatever the caller's memory
        // held.
        memset(capability, 0, sizeof *capability);
        static ResolutionRecord s_none = {};
        // The pointer leads into the camera's own preset array, not a copy, so the caller may use
        // it only while the camera stays open. An empty vector may give a null pointer, so a
        // static zero record stands in and null is left to reportNullPresets.
        capability->resolutionPresets = c.presets.empty() ? &s_none : c.presets.data();
        capability->resolutionPresetCount = (int32_t)c.presets.size();
        // The two overrides come after the true values and work independently. A camera with 2
        // presets can report a null array with count 2, or its real array with a configured count
        // of 5.
        if (c.config.reportNullPresets)
            capability->resolutionPresets = nullptr;
        if (c.config.reportPresetCount)
            capability->resolutionPresetCount = c.config.reportedPresetCount;
        capability->analogGainMin = c.config.gain.min;
        capability->analogGainMax = c.config.gain.max;
        capability->exposureMaxLines = c.config.exposureMaxLines;
        capability->saturationMin = c.config.saturation.min;
        capability->saturationMax = c.config.saturation.max;
        capability->gammaMin = c.config.gamma.min;
        capability->gammaMax = c.config.gamma.max;
        capability->contrastMin = c.config.contrast.min;
        capability->contrastMax = c.config.contrast.max;
        capability->sharpnessMin = c.config.sharpness.min;
        capability->sharpnessMax = c.config.sharpness.max;
        capability->monoSensor = c.config.mono ? 1 : 0;
        return (int)SdkStatusOk;
    });
}

// RunOnCamera holds camera.lock around the body, and an SRW lock cannot be taken twice by one
// thread. Bodies therefore call helpers such as StartStream directly and must not call another
// export for the same camera.
int KVSDK_CALL CameraPlay(int hCamera)
{
    return RunOnCamera("CameraPlay", hCamera, Format("%d", hCamera), [&](Camera& c) {
        StartStream(c);
        return (int)SdkStatusOk;
    });
}

// Can get in while another thread waits for a frame, because TakeFrame gives up camera.lock during
// its wait.
int KVSDK_CALL CameraStop(int hCamera)
{
    return RunOnCamera("CameraStop", hCamera, Format("%d", hCamera), [&](Camera& c) {
        StopStream(c);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraRstTimeStamp(int hCamera)
{
    return RunOnCamera("CameraRstTimeStamp", hCamera, Format("%d", hCamera), [&](Camera& c) {
        // Moves only the zero point of the reported times; frame stamps stay as they are. A frame
        // stamped 5 ms before the reset is then reported as -5000 microseconds.
        c.timeBase = Now();
        return (int)SdkStatusOk;
    });
}

// What it hands out as the raw buffer is the address of a RawFrame record and holds no pixels;
// CameraImageProcess makes those later. The frame stays in c.outstanding until
// CameraReleaseImageBuffer gets the same address.
int KVSDK_CALL CameraGetImageBufferPriority(int hCamera, FrameHead* head, BYTE** rawBuffer,
                                            UINT timeoutMs, UINT priority)
{
    return RunOnCamera("CameraGetImageBufferPriority", hCamera,
                       Format("%d, %u, %u", hCamera, timeoutMs, priority), [&](Camera& c) {
        // Checked before TakeFrame, so a call with a bad argument uses up no frame.
        if (!head || !rawBuffer)
            return (int)KvSimStatusBadArgument;
        RawFrame* frame = nullptr;
        // May block up to the timeout, with the lock released meanwhile. A failure status is
        // passed on as it is, and neither output is written.
        int status = TakeFrame(c, timeoutMs, priority, &frame);
        if (status != SdkStatusOk)
            return status;
        memset(head, 0, sizeof *head);
        // The size after rotation: a 1280 x 960 output with rotation 1 is reported as 960 x 1280.
        head->frameWidth = frame->geometry.DeliveredWidth();
        head->frameHeight = frame->geometry.DeliveredHeight();
        // Opaque bytes of the record: sequence number and microseconds since the time base.
        int64_t us = (frame->stamp - c.timeBase) * 1000000 / Frequency();
        // The sequence takes bytes 0 to 3 and the time bytes 4 to 11. The time is multiplied
        // before it is divided, to keep fractions of a second: 25000 ticks at 10000000 per second
        // give 2500 microseconds. Copying with memcpy avoids any demand on the alignment of the
        // byte array.
        memcpy(head->reserved24, &frame->sequence, sizeof frame->sequence);
        memcpy(head->reserved24 + 4, &us, sizeof us);
        *rawBuffer = reinterpret_cast<BYTE*>(frame);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraReleaseImageBuffer(int hCamera, BYTE* rawBuffer)
{
    return RunOnCamera("CameraReleaseImageBuffer", hCamera, Format("%d", hCamera),
                       [&](Camera& c) {
        RawFrame* frame = reinterpret_cast<RawFrame*>(rawBuffer);
        // The pointer is only compared with the camera's own set until it is found there. Null, or
        // a frame taken from another camera, thus ends as KvSimStatusBadBuffer without being read.
        auto it = c.outstanding.find(frame);
        if (it == c.outstanding.end())
            return (int)KvSimStatusBadBuffer;
        c.outstanding.erase(it);
        delete frame;
        return (int)SdkStatusOk;
    });
}

// Works in two stages: a short one under camera.lock that copies the frame record and the output
// format, then a long one without it that renders and copies pixels. The size comes from the
// record, not from head. The destination must hold width x height x bytes per pixel, so 640 x 480
// in BGR needs 921600 bytes.
int KVSDK_CALL CameraImageProcess(int hCamera, BYTE* rawBuffer, BYTE* destination, FrameHead* head)
{
    return RunOperation("CameraImageProcess", hCamera,
                        Format("%d, %p", hCamera, static_cast<void*>(destination)), [&]() -> int {
        CameraPtr camera;
        int status = FindLiveCamera(hCamera, &camera);
        if (status != SdkStatusOk)
            return status;
        if (!rawBuffer || !destination)
            return KvSimStatusBadArgument;
        RawFrame frame;
        UINT format;
        {
            ScopedLock hold(camera->lock);
            RawFrame* raw = reinterpret_cast<RawFrame*>(rawBuffer);
            // The camera may have been closed between the look-up and the lock, hence the second
            // check. The order matters: magic is read only once the set has confirmed that the
            // pointer is a live frame.
            if (camera->closed || !camera->outstanding.count(raw) || raw->magic != kRawMagic)
                return KvSimStatusBadBuffer;
            // Works on a copy from here on, so another thread may release the frame while its
            // pixels are still being composed.
            frame = *raw;
            // The format is the one in force now, while gray and tone were fixed when the frame
            // was made. Changing the format therefore affects frames already taken as well.
            format = camera->ispFormat;
        }
        int bpp = format == IspFormatMono8 ? 1 : 3;
        // The copy runs without the camera lock: controls and other frames go on meanwhile.
        auto scene = SceneFor(*camera, frame.geometry, frame.gray, bpp, frame.tone);
        // The clock starts after SceneFor, so the totals cover the copying and not the rendering
        // of a new scene or the wait for sceneLock.
        const int64_t copyStart = Now();
        ComposeFrame(*scene, frame.sequence, frame.stamp, destination);
        NoteCopy(Now() - copyStart);
        return SdkStatusOk;
    });
}

// Draws nothing: on an open camera it succeeds and leaves the picture as it was, so its pointers
// need no check.
int KVSDK_CALL CameraImageOverlay(int hCamera, BYTE* destination, FrameHead* head)
{
    return RunOnCamera("CameraImageOverlay", hCamera, Format("%d", hCamera),
                       [&](Camera&) { return (int)SdkStatusOk; });
}

int KVSDK_CALL CameraGetTriggerMode(int hCamera, int* mode)
{
    return GetInt("CameraGetTriggerMode", hCamera, mode, &Settings::triggerMode);
}

int KVSDK_CALL CameraSetTriggerMode(int hCamera, int mode)
{
    return RunOnCamera("CameraSetTriggerMode", hCamera, Format("%d, %d", hCamera, mode),
                       [&](Camera& c) {
        if (mode < 0 || mode > 2)
            return (int)KvSimStatusBadArgument;
        // Edits a copy and hands it to ApplySettings, which must still see the old settings to
        // re-anchor the clock and to notice the change of mode. Writing c.settings directly would
        // skip both.
        Settings s = c.settings;
        s.triggerMode = mode;
        ApplySettings(c, s);
        return (int)SdkStatusOk;
    });
}

// Takes a locked camera and returns a status, so both trigger exports pass it to RunOnCamera as
// the body. The mode is tested first: a stopped camera in mode 0 answers KvSimStatusNotSupported,
// not KvSimStatusFailed.
static int SoftTrigger(Camera& c)
{
    if (c.settings.triggerMode != 1)
        return KvSimStatusNotSupported;
    if (!c.playing)
        return KvSimStatusFailed;
    MakeTriggeredFrame(c);
    return SdkStatusOk;
}

int KVSDK_CALL CameraSoftTrigger(int hCamera)
{
    return RunOnCamera("CameraSoftTrigger", hCamera, Format("%d", hCamera), SoftTrigger);
}

int KVSDK_CALL CameraSoftTriggerEx(int hCamera, UINT flags)
{
    return RunOnCamera("CameraSoftTriggerEx", hCamera, Format("%d, %u", hCamera, flags),
                       SoftTrigger);
}

int KVSDK_CALL CameraSetIspOutFormat(int hCamera, UINT format)
{
    return RunOnCamera("CameraSetIspOutFormat", hCamera, Format("%d, 0x%08X", hCamera, format),
                       [&](Camera& c) {
        // Two formats are accepted, which lets CameraImageProcess treat whatever is not Mono8 as
        // three bytes per pixel.
        if (format != IspFormatMono8 && format != IspFormatBgr24)
            return (int)KvSimStatusBadArgument;
        c.ispFormat = format;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraGetIspOutFormat(int hCamera, UINT* format)
{
    return RunOnCamera("CameraGetIspOutFormat", hCamera, Format("%d", hCamera), [&](Camera& c) {
        if (!format)
            return (int)KvSimStatusBadArgument;
        *format = c.ispFormat;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraGetImageResolution(int hCamera, ResolutionRecord* resolution)
{
    return RunOnCamera("CameraGetImageResolution", hCamera, Format("%d", hCamera),
                       [&](Camera& c) {
        if (!resolution)
            return (int)KvSimStatusBadArgument;
        *resolution = c.resolution;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetImageResolution(int hCamera, ResolutionRecord* resolution)
{
    return RunOnCamera("CameraSetImageResolution", hCamera,
                       Format("%d, %s", hCamera, DescribeRecord(resolution).c_str()),
                       [&](Camera& c) {
        if (!resolution)
            return (int)KvSimStatusBadArgument;
        // The record is stored only if it passes, so after a refused call the previous resolution
        // stays in force.
        int status = ValidateResolution(c, *resolution);
        if (status == SdkStatusOk)
            c.resolution = *resolution;
        return status;
    });
}

// Lets the user choose a size but does not set it on the camera: the caller passes the record on
// to CameraSetImageResolution. Unlike most calls, it checks the pointer before the handle, so null
// is reported first.
int KVSDK_CALL CameraCustomizeResolution(int hCamera, ResolutionRecord* resolution)
{
    return RunOperation("CameraCustomizeResolution", hCamera, Format("%d", hCamera), [&]() -> int {
        if (!resolution)
            return KvSimStatusBadArgument;
        CameraPtr camera;
        int status = FindLiveCamera(hCamera, &camera);
        if (status != SdkStatusOk)
            return status;
        int sensorW, sensorH;
        {
            // Copies the sensor size in a scope of its own, so that the lock is released before
            // the dialog opens. The local CameraPtr keeps the object alive if the camera is closed
            // meanwhile.
            ScopedLock hold(camera->lock);
            sensorW = camera->config.sensorWidth;
            sensorH = camera->config.sensorHeight;
        }
        // The dialog runs without the camera lock: the camera keeps streaming meanwhile.
        return RunCustomizeDialog(sensorW, sensorH, resolution);
    });
}

int KVSDK_CALL CameraGetRotate(int hCamera, int* rotation)
{
    return RunOnCamera("CameraGetRotate", hCamera, Format("%d", hCamera), [&](Camera& c) {
        if (!rotation)
            return (int)KvSimStatusBadArgument;
        *rotation = c.rotation;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetContrast(int hCamera, int value)
{
    return SetRanged("CameraSetContrast", hCamera, value, &CameraConfig::contrast,
                     &Settings::contrast);
}

int KVSDK_CALL CameraGetContrast(int hCamera, int* value)
{
    return GetInt("CameraGetContrast", hCamera, value, &Settings::contrast);
}

int KVSDK_CALL CameraSetSaturation(int hCamera, int value)
{
    return SetRanged("CameraSetSaturation", hCamera, value, &CameraConfig::saturation,
                     &Settings::saturation);
}

int KVSDK_CALL CameraGetSaturation(int hCamera, int* value)
{
    return GetInt("CameraGetSaturation", hCamera, value, &Settings::saturation);
}

int KVSDK_CALL CameraSetSharpness(int hCamera, int value)
{
    return SetRanged("CameraSetSharpness", hCamera, value, &CameraConfig::sharpness,
                     &Settings::sharpness);
}

int KVSDK_CALL CameraGetSharpness(int hCamera, int* value)
{
    return GetInt("CameraGetSharpness", hCamera, value, &Settings::sharpness);
}

int KVSDK_CALL CameraSetGamma(int hCamera, int value)
{
    return SetRanged("CameraSetGamma", hCamera, value, &CameraConfig::gamma, &Settings::gamma);
}

int KVSDK_CALL CameraGetGamma(int hCamera, int* value)
{
    return GetInt("CameraGetGamma", hCamera, value, &Settings::gamma);
}

int KVSDK_CALL CameraSetMonochrome(int hCamera, int enable)
{
    return RunOnCamera("CameraSetMonochrome", hCamera, Format("%d, %d", hCamera, enable),
                       [&](Camera& c) {
        // Any non-zero value is stored as 1, so after enabling with 5 the getter returns 1.
        c.settings.monochrome = enable ? 1 : 0;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraGetMonochrome(int hCamera, int* enable)
{
    return GetInt("CameraGetMonochrome", hCamera, enable, &Settings::monochrome);
}

int KVSDK_CALL CameraSetAnalogGain(int hCamera, int value)
{
    return SetRanged("CameraSetAnalogGain", hCamera, value, &CameraConfig::gain, &Settings::gain);
}

int KVSDK_CALL CameraGetAnalogGain(int hCamera, int* value)
{
    return GetInt("CameraGetAnalogGain", hCamera, value, &Settings::gain);
}

int KVSDK_CALL CameraSetAeState(int hCamera, int automatic)
{
    return RunOnCamera("CameraSetAeState", hCamera, Format("%d, %d", hCamera, automatic),
                       [&](Camera& c) {
        c.settings.aeState = automatic ? 1 : 0;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraGetAeState(int hCamera, int* automatic)
{
    return GetInt("CameraGetAeState", hCamera, automatic, &Settings::aeState);
}

int KVSDK_CALL CameraSetAeTarget(int hCamera, int target)
{
    return RunOnCamera("CameraSetAeTarget", hCamera, Format("%d, %d", hCamera, target),
                       [&](Camera& c) {
        // The target has fixed limits of 0 and 255 and no Range in the configuration, so SetRanged
        // cannot serve here.
        c.settings.aeTarget = ClampInt(target, 0, 255);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetExposureTime(int hCamera, double microseconds)
{
    return RunOnCamera("CameraSetExposureTime", hCamera,
                       Format("%d, %.3f", hCamera, microseconds), [&](Camera& c) {
        // The limits in ApplySettings cannot catch a NaN, since every comparison with it is false.
        // Infinities need no such test, because they end at one of the limits.
        if (std::isnan(microseconds))
            return (int)KvSimStatusBadArgument;
        Settings s = c.settings;
        s.exposureUs = microseconds;
        ApplySettings(c, s);
        return (int)SdkStatusOk;
    });
}

// Together with exposureMaxLines from CameraGetCapability this gives the longest exposure: by
// default 100000 lines x 20 microseconds, or 2 seconds.
int KVSDK_CALL CameraGetExposureLineTime(int hCamera, double* microseconds)
{
    return RunOnCamera("CameraGetExposureLineTime", hCamera, Format("%d", hCamera),
                       [&](Camera& c) {
        if (!microseconds)
            return (int)KvSimStatusBadArgument;
        *microseconds = c.config.exposureLineTimeUs;
        return (int)SdkStatusOk;
    });
}

// Normally returns the exposure after limiting, which may differ from the one requested. A
// configured false answer replaces only what is reported; the camera goes on with its own setting.
int KVSDK_CALL CameraGetExposureTime(int hCamera, double* microseconds)
{
    return RunOnCamera("CameraGetExposureTime", hCamera, Format("%d", hCamera), [&](Camera& c) {
        if (!microseconds)
            return (int)KvSimStatusBadArgument;
        *microseconds = c.config.reportExposure ? c.config.reportedExposureUs : c.settings.exposureUs;
        return (int)SdkStatusOk;
    });
}

// The value is read for the log before the body runs, so the caller should initialise it; a null
// pointer is logged as 0. Only the first three characters of the port type are compared, so any
// type that starts with NET in capitals qualifies.
int KVSDK_CALL CameraSpecialControl(int hCamera, UINT code, UINT subCode, int* value)
{
    return RunOnCamera("CameraSpecialControl", hCamera,
                       Format("%d, 0x%X, 0x%X, %d", hCamera, code, subCode, value ? *value : 0),
                       [&](Camera& c) {
        if (!value)
            return (int)KvSimStatusBadArgument;
        // Only the network bandwidth query exists, and only network cameras answer it.
        if (code != 0x1000 || subCode != 0x670 || c.config.portType.compare(0, 3, "NET") != 0)
            return (int)KvSimStatusNotSupported;
        *value = c.config.netBandwidth;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetExtTrigSignalType(int hCamera, int type)
{
    return RunOnCamera("CameraSetExtTrigSignalType", hCamera, Format("%d, %d", hCamera, type),
                       [&](Camera& c) {
        if (type < 0 || type > 3)
            return (int)KvSimStatusBadArgument;
        c.settings.extTrigSignalType = type;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetStrobeMode(int hCamera, int mode)
{
    return RunOnCamera("CameraSetStrobeMode", hCamera, Format("%d, %d", hCamera, mode),
                       [&](Camera& c) {
        if (mode < 0 || mode > 1)
            return (int)KvSimStatusBadArgument;
        c.settings.strobeMode = mode;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetIOState(int hCamera, int line, UINT state)
{
    return RunOnCamera("CameraSetIOState", hCamera, Format("%d, %d, %u", hCamera, line, state),
                       [&](Camera& c) {
        if (line < 0 || line >= (int)c.ioState.size())
            return (int)KvSimStatusBadArgument;
        c.ioState[(size_t)line] = state;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraGetIOState(int hCamera, int line, UINT* state)
{
    return RunOnCamera("CameraGetIOState", hCamera, Format("%d, %d", hCamera, line),
                       [&](Camera& c) {
        if (!state || line < 0 || line >= (int)c.ioState.size())
            return (int)KvSimStatusBadArgument;
        *state = c.ioState[(size_t)line];
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetFrameSpeed(int hCamera, int speed)
{
    return RunOnCamera("CameraSetFrameSpeed", hCamera, Format("%d, %d", hCamera, speed),
                       [&](Camera& c) {
        if (speed < 0 || speed > 3)
            return (int)KvSimStatusBadArgument;
        // Goes through ApplySettings because the speed can change the frame period, and the clock
        // has to be re-anchored before that.
        Settings s = c.settings;
        s.frameSpeed = speed;
        ApplySettings(c, s);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetMirror(int hCamera, int direction, int enable)
{
    return RunOnCamera("CameraSetMirror", hCamera, Format("%d, %d, %d", hCamera, direction, enable),
                       [&](Camera& c) {
        // The direction is used as an index into the two-element mirror array, so nothing but 0
        // and 1 may pass.
        if (direction < 0 || direction > 1)
            return (int)KvSimStatusBadArgument;
        c.settings.mirror[direction] = enable ? 1 : 0;
        return (int)SdkStatusOk;
    });
}

// Keeps no state: a colour camera answers success and a mono camera refuses.
int KVSDK_CALL CameraSetOnceWB(int hCamera)
{
    return RunOnCamera("CameraSetOnceWB", hCamera, Format("%d", hCamera), [&](Camera& c) {
        return c.config.mono ? (int)KvSimStatusNotSupported : (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetAntiFlick(int hCamera, int enable)
{
    return RunOnCamera("CameraSetAntiFlick", hCamera, Format("%d, %d", hCamera, enable),
                       [&](Camera& c) {
        c.settings.antiFlick = enable ? 1 : 0;
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSaveParameter(int hCamera, int team)
{
    return RunOnCamera("CameraSaveParameter", hCamera, Format("%d, %d", hCamera, team),
                       [&](Camera& c) {
        if (team < 0 || team > 3)
            return (int)KvSimStatusBadArgument;
        // Sets are stored under the serial number, not the handle, so they outlive a close and can
        // be loaded after the camera is opened again. Resolution, output format and line states
        // are not part of Settings and are not saved.
        SaveParameterSet(c.config.serialNumber, team, c.settings);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraLoadParameter(int hCamera, int team)
{
    return RunOnCamera("CameraLoadParameter", hCamera, Format("%d, %d", hCamera, team),
                       [&](Camera& c) {
        // Team 255 stands for the factory settings and is valid only for loading;
        // CameraSaveParameter refuses it.
        if ((team < 0 || team > 3) && team != 255)
            return (int)KvSimStatusBadArgument;
        Settings s = FactorySettings(c.config);  // a set never saved gives the defaults
        // The result can be ignored, because s already holds the defaults that apply when nothing
        // was saved.
        if (team != 255)
            LoadParameterSet(c.config.serialNumber, team, &s);
        // A loaded set gets the same treatment as single changes: its exposure is limited again,
        // and triggered frames still waiting are dropped if its trigger mode differs.
        ApplySettings(c, s);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetExtTrigJitterTime(int hCamera, UINT time)
{
    return RunOnCamera("CameraSetExtTrigJitterTime", hCamera, Format("%d, %u", hCamera, time),
                       [&](Camera& c) {
        // Larger times are cut to 16777215 without an error. The template argument is needed
        // because the literal is an int, and std::min cannot deduce one type from an int and a
        // UINT.
        c.settings.extTrigJitter = std::min<UINT>(time, 0xFFFFFF);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetExtTrigDelayTime(int hCamera, UINT time)
{
    return RunOnCamera("CameraSetExtTrigDelayTime", hCamera, Format("%d, %u", hCamera, time),
                       [&](Camera& c) {
        c.settings.extTrigDelay = std::min<UINT>(time, 0xFFFFFF);
        return (int)SdkStatusOk;
    });
}

int KVSDK_CALL CameraSetStrobeDelayTime(int hCamera, UINT time)
{
    return RunOnCamera("CameraSetStrobeDelayTime", hCamera, Format("%d, %u", hCamera, time),
                       [&](Camera& c) {
        c.settings.strobeDelay = std::min<UINT>(time, 0xFFFFFF);
        return (int)SdkStatusOk;
    });
}

// Runs without camera.lock, since creating a window sends messages to its handlers at once. A
// handler that called an export for this camera would otherwise wait forever for a lock its own
// thread holds. The camera is looked up only to refuse a bad or lost handle.
int KVSDK_CALL CameraCreateSettingPage(int hCamera, HWND parent, const char* title,
                                       void* callback, void* context, UINT flags)
{
    return RunOperation("CameraCreateSettingPage", hCamera,
                        Format("%d, %p, \"%s\", %p, %p, 0x%08X", hCamera, (void*)parent,
                               title ? title : "", callback, context, flags),
                        [&]() -> int {
        CameraPtr camera;
        int status = FindLiveCamera(hCamera, &camera);
        if (status != SdkStatusOk)
            return status;
        return CreateSettingPage(hCamera, parent, title);
    });
}

int KVSDK_CALL CameraSetParameterMask(int hCamera, UINT mask)
{
    return RunOnCamera("CameraSetParameterMask", hCamera, Format("%d, 0x%08X", hCamera, mask),
                       [&](Camera& c) {
        c.parameterMask = mask;
        return (int)SdkStatusOk;
    });
}

// Checks the handle as CameraCreateSettingPage does and, like it, calls the window code without
// camera.lock.
int KVSDK_CALL CameraShowSettingPage(int hCamera, int show)
{
    return RunOperation("CameraShowSettingPage", hCamera, Format("%d, %d", hCamera, show),
                        [&]() -> int {
        CameraPtr camera;
        int status = FindLiveCamera(hCamera, &camera);
        if (status != SdkStatusOk)
            return status;
        return ShowSettingPage(hCamera, show);
    });
}

}  // extern "C"
