// The standard video and camera properties of a camera slot, mapped onto SDK settings.
// Brightness is the exposure (microseconds) or, under auto exposure, the AE target;
// WhiteBalance is a command channel: writing runs a camera command, reading gives the last code or its result.
//
// IMyAMVideoProcAmp and IMyAMCameraControl are the implementation bases of the filter and of its
// pin: GetRange, Set and Get live here once and hand their arguments to the *Impl operations.
// The functions below do the pin's work on an opened camera object; they take no lock and may
// run while the pin streams.
#pragma once

#include <windows.h>

#include <strmif.h>

#include "camera/CameraDevice.h"

namespace kvcam {

// Slot order: QueryInterface, AddRef, Release, GetRange, Set, Get, GetRangeImpl, SetImpl, GetImpl.
// No virtual destructor, so the vtable keeps exactly that shape; the owner deletes its own type.
class IMyAMVideoProcAmp : public IAMVideoProcAmp {
public:
    STDMETHODIMP GetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                          LONG* pDefault, LONG* pCapsFlags) override;
    STDMETHODIMP Set(LONG property, LONG value, LONG flags) override;
    STDMETHODIMP Get(LONG property, LONG* pValue, LONG* pFlags) override;

    virtual HRESULT GetRangeImpl(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                 LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT SetImpl(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT GetImpl(LONG property, LONG* pValue, LONG* pFlags) = 0;

protected:
    IMyAMVideoProcAmp() = default;
    ~IMyAMVideoProcAmp() = default;
};

class IMyAMCameraControl : public IAMCameraControl {
public:
    STDMETHODIMP GetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                          LONG* pDefault, LONG* pCapsFlags) override;
    STDMETHODIMP Set(LONG property, LONG value, LONG flags) override;
    STDMETHODIMP Get(LONG property, LONG* pValue, LONG* pFlags) override;

    virtual HRESULT GetRangeImpl(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                 LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT SetImpl(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT GetImpl(LONG property, LONG* pValue, LONG* pFlags) = 0;

protected:
    IMyAMCameraControl() = default;
    ~IMyAMCameraControl() = default;
};

// VideoProcAmp, properties 0 (Brightness) to 9 (Gain). A property number outside 0..9 answers
// S_OK and touches only the flags (always 2, manual). A null output that the call would write
// answers E_POINTER before anything is written. Set refuses a value outside the accepted range
// with E_INVALIDARG; an accepted value answers S_OK whatever the SDK says.
HRESULT VideoProcAmpGetRange(CCameraDevice& camera, LONG property, LONG* pMin, LONG* pMax,
                             LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags);
HRESULT VideoProcAmpSet(CCameraDevice& camera, LONG property, LONG value, LONG flags);
HRESULT VideoProcAmpGet(CCameraDevice& camera, LONG property, LONG* pValue, LONG* pFlags);

// CameraControl: Exposure only, in 100 microsecond units (or the AE target in auto mode). Any
// other property answers E_NOTIMPL; GetRange and Get still write the flags (2) when the flags
// pointer is valid. For Exposure a null output answers E_POINTER and nothing is written.
HRESULT CameraControlGetRange(CCameraDevice& camera, LONG property, LONG* pMin, LONG* pMax,
                              LONG* pSteppingDelta, LONG* pDefault, LONG* pCapsFlags);
HRESULT CameraControlSet(CCameraDevice& camera, LONG property, LONG value, LONG flags);
HRESULT CameraControlGet(CCameraDevice& camera, LONG property, LONG* pValue, LONG* pFlags);

// Carries out one camera command (the WhiteBalance channel): 1 for a code of the command table,
// 0 for any other code (nothing done). A fixed frame rate of 0 (0x04000000) is not a command.
int ExecuteCameraCommand(CCameraDevice& camera, long code);

// The CameraControl Exposure range ends at this many microseconds, however long the camera can go.
constexpr double kMaxReportedExposureUs = 2000000.0;
// Target used when an auto-exposure Set gives a value outside 0..255.
constexpr LONG kDefaultAeTarget = 120;

}  // namespace kvcam
