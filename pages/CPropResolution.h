// CPropResolution: the capture pin's "Capture Filter Page". It chooses a preset resolution or a
// custom region (drawn in the SDK's own region dialog) and the output format. Every choice acts
// on the camera at once through the SDK; at disconnection the page hands the chosen resolution
// and format to the pin's camera object through IKVCAM_DSHOW, for the next connection.
//
// All of it runs on the property frame's window thread.
#pragma once

#include "baseclasses/PropertyPage.h"
#include "camera/CameraDevice.h"
#include "filter/kvcam_dshow.h"
#include "baseclasses/ComPtr.h"

#include <stdint.h>

class CPropResolution : public CBasePropertyPage {
public:
    // The dialog's language is the LanguageIndex at construction.
    explicit CPropResolution(LPUNKNOWN pUnk);

    HRESULT OnConnect(IUnknown* pUnknown) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    HRESULT OnApplyChanges() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    void FillDialog();
    void RefreshControls();
    void OnSetClicked();
    INT_PTR OnCommand(int control);
    // Switches to preset mode with m_presets[m_presetIndex], or to custom mode with
    // m_customRecord, if the SDK accepts that resolution.
    INT_PTR SwitchToPresetMode();
    INT_PTR SwitchToCustomMode();
    INT_PTR OnPresetClicked(int preset);

    int32_t m_initialized = 0;  // 1 once the dialog is filled; clicks are ignored while 0
    kvbase::ComPtr<IKVCAM_DSHOW> m_pCameraInterface;  // null when not connected
    int32_t m_hCamera = 0;
    // Set when the dialog has been filled during the current connection: only then do the
    // records below hold camera data worth handing over.
    bool m_filledSinceConnect = false;
    int32_t m_customMode = 0;   // 0 preset mode, 1 custom (ROI) mode
    int32_t m_presetIndex = 0;  // the preset the "Preset" mode button applies
    int32_t m_presetCount = 0;  // presets in m_presets (at most 20)
    ResolutionRecord m_presetRecord = {};
    ResolutionRecord m_customRecord = {};  // index 255
    ResolutionRecord m_presets[kvcam::kMaxPresets] = {};
    int32_t m_outputFormat = Rgb24;
};
