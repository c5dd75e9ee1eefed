// CPropCamera: the capture filter's "Video Filter Page". It has no controls of its own: it
// creates the camera SDK's settings window (hidden) when connected, minimises and closes the
// property frame that activates it, and shows the SDK window when the frame takes it down.
#pragma once

#include "baseclasses/PropertyPage.h"
#include "filter/kvcam_dshow.h"
#include "baseclasses/ComPtr.h"

#include <stdint.h>

class CPropCamera : public CBasePropertyPage {
public:
    explicit CPropCamera(LPUNKNOWN pUnk);

    HRESULT OnConnect(IUnknown* pUnknown) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    HRESULT OnApplyChanges() override;

private:
    int32_t m_settingPageCreated = 0;  // 1 from a successful OnConnect to the next OnDeactivate
    kvbase::ComPtr<IKVCAM_DSHOW> m_pCameraInterface;  // null when not connected
    int32_t m_hCamera = 0;
};
