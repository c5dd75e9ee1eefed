// CKvDshowInterface: the live capture source filter of one camera slot. A thin shell around its
// one output pin "Out" (CPinCamera), which owns the camera claim, the media types and the
// streaming thread. The filter adds what capture applications look for on a capture filter:
// the live-source GetState answer, misc flags, dropped-frame counts, video control stubs, its
// property page, IKVCAM_DSHOW, and the property interfaces, forwarded to the pin.
//
// Locking: m_cStateLock (CSource) guards state changes and everything the pin negotiates.
// IAMDroppedFrames, IAMVideoControl and GetState take no lock; m_pointers has its own.
#pragma once

#include "baseclasses/streams.h"
#include "filter/kvcam_dshow.h"
#include "pin/PropertyParts.h"

#include <vector>

class CPinCamera;

// The most distinct values the filter keeps for RegisterPointer (8 KiB of them).
constexpr size_t kMaxRegisteredPointers = 1024;

class CKvDshowInterface : public CSource,
                          public IKVCAM_DSHOW,
                          public ISpecifyPropertyPages,
                          public IAMFilterMiscFlags,
                          public IAMDroppedFrames,
                          public kvcam::CVideoProcAmpPart,
                          public IAMVideoControl,
                          public kvcam::CCameraControlPart {
public:
    // Creates the pin, which claims the slot's camera. *phr (when phr is not null) becomes
    // E_OUTOFMEMORY if the pin cannot be made or added, S_OK otherwise; a slot without a camera
    // is no failure.
    CKvDshowInterface(LPUNKNOWN pUnk, HRESULT* phr, const CLSID& clsid);
    ~CKvDshowInterface() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaFilter: a live source cannot cue, so Paused answers VFW_S_CANT_CUE.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;

    // IKVCAM_DSHOW: forwarded to the pin, except RegisterPointer.
    STDMETHODIMP GetCameraHandle(int32_t* handle) override;
    STDMETHODIMP GetFriendlyName(char* name) override;
    STDMETHODIMP Reserved(void* unused) override;
    STDMETHODIMP RegisterPointer(UINT_PTR value) override;
    STDMETHODIMP GetCurrentResolution(ResolutionRecord* resolution) override;
    STDMETHODIMP SetResolution(const ResolutionRecord* resolution) override;
    STDMETHODIMP GetOutputFormat(int32_t* format) override;
    STDMETHODIMP SetOutputFormat(int32_t format) override;

    // ISpecifyPropertyPages: the camera settings page.
    STDMETHODIMP GetPages(CAUUID* pPages) override;

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    // IAMDroppedFrames
    STDMETHODIMP GetNumDropped(long* plDropped) override;
    STDMETHODIMP GetNumNotDropped(long* plNotDropped) override;
    STDMETHODIMP GetDroppedInfo(long lSize, long* plArray, long* plNumCopied) override;
    STDMETHODIMP GetAverageFrameSize(long* plAverageSize) override;

    // IAMVideoControl: stubs.
    STDMETHODIMP GetCaps(IPin* pPin, long* pCapsFlags) override;
    STDMETHODIMP SetMode(IPin* pPin, long Mode) override;
    STDMETHODIMP GetMode(IPin* pPin, long* Mode) override;
    STDMETHODIMP GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate) override;
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pPin, long iIndex, SIZE Dimensions,
                                          LONGLONG* MaxAvailableFrameRate) override;
    STDMETHODIMP GetFrameRateList(IPin* pPin, long iIndex, SIZE Dimensions, long* ListSize,
                                  LONGLONG** FrameRates) override;

    CPinCamera* Pin() const { return m_pPin; }

protected:
    // IAMVideoProcAmp and IAMCameraControl, forwarded to the pin (E_NOTIMPL without one).
    HRESULT ProcAmpGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                            LONG* pDefault, LONG* pCapsFlags) override;
    HRESULT ProcAmpSet(LONG property, LONG value, LONG flags) override;
    HRESULT ProcAmpGet(LONG property, LONG* pValue, LONG* pFlags) override;
    HRESULT CameraGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                           LONG* pDefault, LONG* pCapsFlags) override;
    HRESULT CameraSet(LONG property, LONG value, LONG flags) override;
    HRESULT CameraGet(LONG property, LONG* pValue, LONG* pFlags) override;

private:
    CPinCamera* m_pPin = nullptr;  // owning; null only when it could not be allocated
    CCritSec m_pointersLock;
    std::vector<UINT_PTR> m_pointers;  // distinct values given to RegisterPointer, at most
                                       // kMaxRegisteredPointers
};
