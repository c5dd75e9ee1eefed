/*
 * Translates DirectShow property calls into camera SDK calls and cached members of a
 * CCameraDevice. The public GetRange, Set and Get of both interface bases run the virtual *Impl
 * operations inside Guarded, so an exception comes back as an HRESULT. The VideoProcAmp functions
 * look a property up in kProcAmpProperties, whose rows hold its limits, write action and read
 * action; the CameraControl functions handle Exposure with code of their own. A WhiteBalance write
 * goes on to ExecuteCameraCommand, which can put an answer into m_whiteBalance for the next read.
 * Camera-dependent limits come from the capability record that Open fills, so the camera has to be
 * opened first.
 */
#include "camera/CameraControl.h"

#include "sdk/CameraSdkApi.h"

#include <stdint.h>

#include <climits>
#include <new>

namespace kvcam {

namespace {

// Nothing may leave a COM method as an exception; the SDK is foreign code.
template <typename Call>
HRESULT Guarded(Call&& call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The table rows fill this by position, so the field order must stay min, max, step, default.
struct PropertyRange {
    LONG min;
    LONG max;
    LONG step;
    LONG defaultValue;
};

// CameraGetAeState, with 0 (manual) when the SDK leaves the answer unwritten.
bool IsAutoExposure(const CCameraDevice& camera) {
    int automatic = 0;
    g_cameraSdk.CameraGetAeState(camera.Handle(), &automatic);
    return automatic == 1;
}

// Reads one int parameter; 0 when the SDK leaves it unwritten.
LONG ReadParameter(PFN_CameraGetContrast get, const CCameraDevice& camera) {
    // The getters for saturation, sharpness, gamma, monochrome and analog gain are passed here
    // too; they share the signature of the contrast getter, whose pointer type names the
    // parameter.
    int value = 0;
    get(camera.Handle(), &value);
    return value;
}

// One VideoProcAmp property: the range GetRange reports (also the range Set accepts), what Set
// does with an accepted value, and what Get reads.
struct ProcAmpProperty {
    LONG property;
    // Takes the capability record so that a row can use the limits of the opened camera instead of
    // constants.
    PropertyRange (*range)(const CameraCapability& cap);
    // Runs only after IsAccepted has passed the value, and returns nothing, so an SDK status does
    // not reach the caller of Set.
    void (*set)(CCameraDevice& camera, LONG value);
    LONG (*get)(CCameraDevice& camera);
};

// Rows are found by their property field, not by index, so their order carries no meaning. The
// lambdas capture nothing, which is what lets them convert to plain function pointers.
const ProcAmpProperty kProcAmpProperties[] = {
    {VideoProcAmp_Brightness, [](const CameraCapability&) { return PropertyRange{1, INT_MAX, 1, 10000}; },
     [](CCameraDevice& c, LONG v) {
         // Kept in both modes, because Get for this row answers from the member and does not ask
         // the SDK.
         c.m_brightness = v;
         // The mode is asked of the SDK on each write, since CameraControlSet and commands 80 and
         // 81 can change it between two writes.
         if (IsAutoExposure(c)) {
             g_cameraSdk.CameraSetAeTarget(c.Handle(), v);
         } else {
             // Microseconds, passed unscaled: 10000 here is the same exposure time as the value
             // 100 in CameraControlSet, which multiplies by 100.
             g_cameraSdk.CameraSetExposureTime(c.Handle(), static_cast<double>(v));
             c.SettingSet(CameraSetting::Exposure, v);
         }
     },
     [](CCameraDevice& c) -> LONG { return c.m_brightness; }},
    {VideoProcAmp_Contrast,
     [](const CameraCapability& cap) { return PropertyRange{cap.contrastMin, cap.contrastMax, 1, 100}; },
     [](CCameraDevice& c, LONG v) {
         // Contrast has no member of its own: the value goes to the camera and to SettingSet, and
         // Get reads it back from the SDK. Saturation, sharpness, gamma and gain work the same
         // way.
         g_cameraSdk.CameraSetContrast(c.Handle(), v);
         c.SettingSet(CameraSetting::Contrast, v);
     },
     [](CCameraDevice& c) { return ReadParameter(g_cameraSdk.CameraGetContrast, c); }},
    {VideoProcAmp_Hue, [](const CameraCapability&) { return PropertyRange{0, 500, 1, 0}; },
     [](CCameraDevice& c, LONG v) { c.m_hue = v; },
     [](CCameraDevice& c) -> LONG { return c.m_hue; }},
    {VideoProcAmp_Saturation,
     [](const CameraCapability& cap) { return PropertyRange{cap.saturationMin, cap.saturationMax, 1, 100}; },
     [](CCameraDevice& c, LONG v) {
         g_cameraSdk.CameraSetSaturation(c.Handle(), v);
         c.SettingSet(CameraSetting::Saturation, v);
     },
     [](CCameraDevice& c) { return ReadParameter(g_cameraSdk.CameraGetSaturation, c); }},
    {VideoProcAmp_Sharpness,
     [](const CameraCapability& cap) { return PropertyRange{cap.sharpnessMin, cap.sharpnessMax, 1, 0}; },
     [](CCameraDevice& c, LONG v) {
         g_cameraSdk.CameraSetSharpness(c.Handle(), v);
         c.SettingSet(CameraSetting::Sharpness, v);
     },
     [](CCameraDevice& c) { return ReadParameter(g_cameraSdk.CameraGetSharpness, c); }},
    {VideoProcAmp_Gamma,
     [](const CameraCapability& cap) { return PropertyRange{cap.gammaMin, cap.gammaMax, 1, 100}; },
     [](CCameraDevice& c, LONG v) {
         g_cameraSdk.CameraSetGamma(c.Handle(), v);
         c.SettingSet(CameraSetting::Gamma, v);
     },
     [](CCameraDevice& c) { return ReadParameter(g_cameraSdk.CameraGetGamma, c); }},
    // The SDK's switch is "monochrome": colour on means monochrome off.
    {VideoProcAmp_ColorEnable, [](const CameraCapability&) { return PropertyRange{0, 1, 1, 1}; },
     [](CCameraDevice& c, LONG v) {
         // The range 0..1 has been checked by now, so 1 - v can only be 1 or 0.
         g_cameraSdk.CameraSetMonochrome(c.Handle(), 1 - v);
         c.SettingSet(CameraSetting::Monochrome, 1 - v);
     },
     [](CCameraDevice& c) -> LONG {
         // Any nonzero answer counts as monochrome. An answer the SDK leaves unwritten reads as 0
         // and so reports colour on, which matches the default.
         return ReadParameter(g_cameraSdk.CameraGetMonochrome, c) == 0 ? 1 : 0;
     }},
    // Stored first: commands that produce a result overwrite it.
    {VideoProcAmp_WhiteBalance, [](const CameraCapability&) { return PropertyRange{0, INT_MAX, 1, 0}; },
     [](CCameraDevice& c, LONG v) {
         c.m_whiteBalance = v;
         // The result is dropped, so a code outside the command table still stays in
         // m_whiteBalance. For example, writing 2 reads back as 2, while writing 33 reads back as
         // the state of input 3.
         ExecuteCameraCommand(c, v);
     },
     [](CCameraDevice& c) -> LONG { return c.m_whiteBalance; }},
    {VideoProcAmp_BacklightCompensation,
     [](const CameraCapability&) { return PropertyRange{0, 100, 1, 0}; },
     [](CCameraDevice& c, LONG v) { c.m_backlightCompensation = v; },
     [](CCameraDevice& c) -> LONG { return c.m_backlightCompensation; }},
    {VideoProcAmp_Gain,
     [](const CameraCapability& cap) {
         // The default is the camera's own minimum gain, as a fixed number might lie outside its
         // limits.
         return PropertyRange{cap.analogGainMin, cap.analogGainMax, 1, cap.analogGainMin};
     },
     [](CCameraDevice& c, LONG v) {
         g_cameraSdk.CameraSetAnalogGain(c.Handle(), v);
         c.SettingSet(CameraSetting::Gain, v);
     },
     [](CCameraDevice& c) { return ReadParameter(g_cameraSdk.CameraGetAnalogGain, c); }},
};

// The row of a VideoProcAmp property; null outside Brightness..Gain.
const ProcAmpProperty* ProcAmpRow(LONG property) {
    for (const ProcAmpProperty& row : kProcAmpProperties)
        if (row.property == property)
            return &row;
    return nullptr;
}

PropertyRange VideoProcAmpRange(const CCameraDevice& camera, LONG property) {
    // Dereferences the row unchecked: callers must have established that ProcAmpRow knows the
    // property.
    return ProcAmpRow(property)->range(camera.Capability());
}

bool IsAccepted(const CCameraDevice& camera, LONG property, LONG value) {
    // Uses the same limits that GetRange reports, so the two cannot drift apart. The step plays no
    // part in the check.
    const PropertyRange range = VideoProcAmpRange(camera, property);
    // The cast turns -1 into 4294967295, for example, which then fails against the maximum.
    if (property == VideoProcAmp_Gain) {
        // Compared as unsigned numbers: a negative gain is always out of range.
        return static_cast<uint32_t>(value) >= static_cast<uint32_t>(range.min) &&
               static_cast<uint32_t>(value) <= static_cast<uint32_t>(range.max);
    }
    return value >= range.min && value <= range.max;
}

bool InRange(int32_t code, int32_t first, int32_t last) {
    // Both ends are included.
    return code >= first && code <= last;
}

}  // namespace

// --- interface bases -------------------------------------------------------------------------

STDMETHODIMP IMyAMVideoProcAmp::GetRange(LONG property, LONG* pMin, LONG* pMax,
                                         LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags) {
    // Capturing by reference is sound because Guarded runs the lambda before it returns, while the
    // arguments are still alive.
    return Guarded([&] {
        return GetRangeImpl(property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
    });
}

STDMETHODIMP IMyAMVideoProcAmp::Set(LONG property, LONG value, LONG flags) {
    return Guarded([&] { return SetImpl(property, value, flags); });
}

STDMETHODIMP IMyAMVideoProcAmp::Get(LONG property, LONG* pValue, LONG* pFlags) {
    return Guarded([&] { return GetImpl(property, pValue, pFlags); });
}

STDMETHODIMP IMyAMCameraControl::GetRange(LONG property, LONG* pMin, LONG* pMax,
                                          LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags) {
    return Guarded([&] {
        return GetRangeImpl(property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
    });
}

STDMETHODIMP IMyAMCameraControl::Set(LONG property, LONG value, LONG flags) {
    return Guarded([&] { return SetImpl(property, value, flags); });
}

STDMETHODIMP IMyAMCameraControl::Get(LONG property, LONG* pValue, LONG* pFlags) {
    return Guarded([&] { return GetImpl(property, pValue, pFlags); });
}

// --- VideoProcAmp ----------------------------------------------------------------------------

HRESULT VideoProcAmpGetRange(CCameraDevice& camera, LONG property, LONG* pMin, LONG* pMax,
                             LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags) {
    // The flags are written for known and unknown properties alike, so this pointer is needed in
    // both cases; the other four matter only for a known one.
    if (!pCapsFlags) {
        return E_POINTER;
    }
    const bool known = ProcAmpRow(property) != nullptr;
    if (known && (!pMin || !pMax || !pSteppingDelta || !pDefault)) {
        return E_POINTER;
    }
    *pCapsFlags = VideoProcAmp_Flags_Manual;
    if (!known) {
        return S_OK;
    }
    const PropertyRange range = VideoProcAmpRange(camera, property);
    *pMin = range.min;
    *pMax = range.max;
    *pSteppingDelta = range.step;
    *pDefault = range.defaultValue;
    return S_OK;
}

// The flags are ignored: asking for automatic control through this interface changes nothing.
HRESULT VideoProcAmpSet(CCameraDevice& camera, LONG property, LONG value, LONG /*flags*/) {
    const ProcAmpProperty* row = ProcAmpRow(property);
    if (!row) {
        return S_OK;
    }
    // Checked before the row runs, so a refused value leaves both the camera and the cached
    // members as they were.
    if (!IsAccepted(camera, property, value)) {
        return E_INVALIDARG;
    }
    row->set(camera, value);
    return S_OK;
}

HRESULT VideoProcAmpGet(CCameraDevice& camera, LONG property, LONG* pValue, LONG* pFlags) {
    if (!pFlags) {
        return E_POINTER;
    }
    const bool known = ProcAmpRow(property) != nullptr;
    if (known && !pValue) {
        return E_POINTER;
    }
    *pFlags = VideoProcAmp_Flags_Manual;
    if (!known) {
        return S_OK;
    }
    // The lookup cannot give null here, because an unknown property has already returned.
    const LONG value = ProcAmpRow(property)->get(camera);
    *pValue = value;
    return S_OK;
}

// --- CameraControl ---------------------------------------------------------------------------

HRESULT CameraControlGetRange(CCameraDevice& camera, LONG property, LONG* pMin, LONG* pMax,
                              LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags) {
    if (property != CameraControl_Exposure) {
        if (pCapsFlags) {
            *pCapsFlags = CameraControl_Flags_Manual;
        }
        return E_NOTIMPL;
    }
    if (!pMin || !pMax || !pSteppingDelta || !pDefault || !pCapsFlags) {
        return E_POINTER;
    }
    // Asked afresh on each call, so the reported maximum follows the line time the SDK gives at
    // that moment.
    double longestUs = camera.GetMaxExposureTime();
    // Also catches a NaN from a faulty line time, whose conversion to LONG would be undefined.
    if (!(longestUs <= kMaxReportedExposureUs)) {
        // With the cap the reported maximum is 2000000 / 100 = 20000 units. Below it the division
        // is truncated: 33333 microseconds gives 333.
        longestUs = kMaxReportedExposureUs;
    }
    *pCapsFlags = CameraControl_Flags_Manual;
    *pMin = 1;
    *pMax = static_cast<LONG>(longestUs / 100.0);
    *pSteppingDelta = 1;
    *pDefault = 100;
    return S_OK;
}

HRESULT CameraControlSet(CCameraDevice& camera, LONG property, LONG value, LONG flags) {
    if (property != CameraControl_Exposure) {
        return E_NOTIMPL;
    }
    bool automatic;
    // The automatic flag wins if both are set. With neither, the camera stays in the mode it is
    // in, and that mode decides how the value is understood.
    if (flags & CameraControl_Flags_Auto) {
        automatic = true;
    } else if (flags & CameraControl_Flags_Manual) {
        automatic = false;
    } else {
        automatic = IsAutoExposure(camera);
    }
    const int h = camera.Handle();
    if (automatic) {
        g_cameraSdk.CameraSetAeState(h, 1);
        camera.SettingSet(CameraSetting::AeState, 1);
        // Both 300 and -1, for instance, become the default target instead of being refused.
        if (value < 0 || value > 255) {
            value = kDefaultAeTarget;
        }
        g_cameraSdk.CameraSetAeTarget(h, value);
        // The member now holds an AE target, not a time, and CameraControlGet returns it as it is.
        camera.m_exposure = value;
    } else {
        g_cameraSdk.CameraSetAeState(h, 0);
        camera.SettingSet(CameraSetting::AeState, 0);
        // A negative value only switches to manual mode: the exposure time and m_exposure stay as
        // they were, and the call still succeeds.
        if (value >= 0) {
            // In double: value * 100 overflows a LONG above 21474836.
            g_cameraSdk.CameraSetExposureTime(h, static_cast<double>(value) * 100.0);
            // SettingSet gets microseconds, the unit the Brightness row also uses for this
            // setting: a value of 50 is recorded as 5000.
            camera.SettingSet(CameraSetting::Exposure, static_cast<double>(value) * 100.0);
            camera.m_exposure = value;
        }
    }
    return S_OK;
}

HRESULT CameraControlGet(CCameraDevice& camera, LONG property, LONG* pValue, LONG* pFlags) {
    if (property != CameraControl_Exposure) {
        if (pFlags) {
            *pFlags = CameraControl_Flags_Manual;
        }
        return E_NOTIMPL;
    }
    // Both pointers are checked before either is written. The value then comes from m_exposure,
    // which Open fills from the camera's exposure time divided by 100, so 12345 microseconds first
    // reads as 123.
    if (!pValue || !pFlags) {
        return E_POINTER;
    }
    // Reported as manual even after an automatic Set.
    *pFlags = CameraControl_Flags_Manual;
    *pValue = camera.m_exposure;
    return S_OK;
}

// --- commands and exposure limit -------------------------------------------------------------

int ExecuteCameraCommand(CCameraDevice& camera, long code) {
    const int h = camera.Handle();
    const int32_t c = static_cast<int32_t>(code);
    // The argument of the commands from 0x01000000 up: the top byte selects the setting and the
    // low 24 bits carry its value, so 0x0200001E is a trigger delay of 30.
    const UINT low24 = static_cast<UINT>(c) & 0xFFFFFFu;

    if (InRange(c, 0, 2)) {
        g_cameraSdk.CameraSetTriggerMode(h, c);
        camera.SettingSet(CameraSetting::Trigger, c);
    } else if (c == 3) {
        int mode = 0;
        g_cameraSdk.CameraGetTriggerMode(h, &mode);
        if (mode == 2) {  // software trigger mode
            g_cameraSdk.CameraSoftTrigger(h);
        }
        // The answer is 1 whether or not a trigger was fired, and it replaces the code 3 that the
        // WhiteBalance row stored.
        camera.m_whiteBalance = 1;
    } else if (InRange(c, 4, 7)) {
        g_cameraSdk.CameraSetExtTrigSignalType(h, c - 4);
    } else if (InRange(c, 8, 9)) {
        g_cameraSdk.CameraSetStrobeMode(h, c - 8);
    } else if (InRange(c, 10, 25)) {
        g_cameraSdk.CameraSetIOState(h, (c - 10) / 2, static_cast<UINT>((c - 10) % 2));
    } else if (InRange(c, 30, 37)) {
        UINT state = 0;
        const int status = g_cameraSdk.CameraGetIOState(h, c - 30, &state);
        // 255 marks a failed read, so that it differs from a state of 0.
        camera.m_whiteBalance = status == SdkStatusOk ? static_cast<int32_t>(state) : 255;
    } else if (InRange(c, 50, 53)) {
        g_cameraSdk.CameraSetFrameSpeed(h, c - 50);
    } else if (InRange(c, 60, 63)) {
        // Pairs again, direction first and then off or on: 62 gives direction 1 with 0, and 63
        // gives direction 1 with 1.
        g_cameraSdk.CameraSetMirror(h, (c - 60) / 2, (c - 60) % 2);
    } else if (c == 70) {
        g_cameraSdk.CameraSetOnceWB(h);
    } else if (InRange(c, 80, 81)) {
        g_cameraSdk.CameraSetAeState(h, c - 80);
        // Only the trigger mode and this switch are passed to SettingSet from here; the other
        // commands leave the recorded settings alone.
        camera.SettingSet(CameraSetting::AeState, c - 80);
    } else if (InRange(c, 82, 83)) {
        g_cameraSdk.CameraSetAntiFlick(h, c - 82);
    } else if (InRange(c, 100, 103)) {
        g_cameraSdk.CameraSaveParameter(h, c - 100);
    } else if (InRange(c, 110, 113)) {
        g_cameraSdk.CameraLoadParameter(h, c - 110);
    } else if (c == 114) {
        // A fixed argument outside the 0..3 that codes 110 to 113 can produce.
        g_cameraSdk.CameraLoadParameter(h, 255);
    } else if (c == 120) {
        // Reading WhiteBalance then hands out the SDK camera handle.
        camera.m_whiteBalance = camera.Handle();
    } else if (InRange(c, 0x01000000, 0x01FFFFFF)) {
        g_cameraSdk.CameraSetExtTrigJitterTime(h, low24);
    } else if (InRange(c, 0x02000000, 0x02FFFFFF)) {
        g_cameraSdk.CameraSetExtTrigDelayTime(h, low24);
    } else if (InRange(c, 0x03000000, 0x03FFFFFF)) {
        g_cameraSdk.CameraSetStrobeDelayTime(h, low24);
    } else if (InRange(c, 0x04000001, 0x04FFFFFF)) {
        // Frames per second become an interval in units of 100 nanoseconds: 30 gives 10000000 / 30
        // = 333333. The range starts at 0x04000001, which keeps a zero out of this division. No
        // SDK call is made; the interval is only stored in the camera object.
        camera.SetFixedInterval(static_cast<int64_t>(10000000u / low24));
    } else {
        // Gaps, negative codes and a fixed rate of 0 frames per second (0x04000000).
        return 0;
    }
    return 1;
}

// Multiplies the longest exposure in sensor lines by the time of one line: 1000 lines of 30
// microseconds give 30000, which CameraControlGetRange reports as 300. Both factors start at zero,
// so a value the SDK leaves unwritten makes the result 0.
double CCameraDevice::GetMaxExposureTime() {
    double lineTimeUs = 0.0;
    g_cameraSdk.CameraGetExposureLineTime(m_hCamera, &lineTimeUs);
    // A fresh record: the copy in the object has its preset count clamped by Open.
    CameraCapability capability = {};
    g_cameraSdk.CameraGetCapability(m_hCamera, &capability);
    return static_cast<double>(capability.exposureMaxLines) * lineTimeUs;
}

}  // namespace kvcam
