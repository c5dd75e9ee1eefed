// The property-interface parts of the filter and of its pin.
//
// IMyAMVideoProcAmp and IMyAMCameraControl both declare GetRangeImpl, SetImpl and GetImpl with
// the same signatures, so a class deriving from both could only override them together. Each
// part below takes one of them and hands it on under a name of its own; the owner overrides
// those.
#pragma once

#include "camera/CameraControl.h"

namespace kvcam {

class CVideoProcAmpPart : public IMyAMVideoProcAmp {
public:
    HRESULT GetRangeImpl(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                         LONG* pDefault, LONG* pCapsFlags) final
    {
        return ProcAmpGetRange(property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
    }
    HRESULT SetImpl(LONG property, LONG value, LONG flags) final
    {
        return ProcAmpSet(property, value, flags);
    }
    HRESULT GetImpl(LONG property, LONG* pValue, LONG* pFlags) final
    {
        return ProcAmpGet(property, pValue, pFlags);
    }

protected:
    CVideoProcAmpPart() = default;
    ~CVideoProcAmpPart() = default;

    virtual HRESULT ProcAmpGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                    LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT ProcAmpSet(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT ProcAmpGet(LONG property, LONG* pValue, LONG* pFlags) = 0;
};

class CCameraControlPart : public IMyAMCameraControl {
public:
    HRESULT GetRangeImpl(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                         LONG* pDefault, LONG* pCapsFlags) final
    {
        return CameraGetRange(property, pMin, pMax, pSteppingDelta, pDefault, pCapsFlags);
    }
    HRESULT SetImpl(LONG property, LONG value, LONG flags) final
    {
        return CameraSet(property, value, flags);
    }
    HRESULT GetImpl(LONG property, LONG* pValue, LONG* pFlags) final
    {
        return CameraGet(property, pValue, pFlags);
    }

protected:
    CCameraControlPart() = default;
    ~CCameraControlPart() = default;

    virtual HRESULT CameraGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                   LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT CameraSet(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT CameraGet(LONG property, LONG* pValue, LONG* pFlags) = 0;
};

}  // namespace kvcam
