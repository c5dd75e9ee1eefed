#include "pages/CPropResolution.h"

#include "camera/CameraSlots.h"
#include "camera/PixelFormats.h"
#include "camera/ResolutionSize.h"
#include "resources/resource.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"
#include "sdk/UserMessage.h"

#include <stdio.h>

using kvcam::g_cameraSdk;

namespace {

int DialogForLanguage(int32_t language)
{
    return language == kvcam::LanguageSimplifiedChinese ? IDD_PROP_RESOLUTION_CHS
                                                        : IDD_PROP_RESOLUTION_ENG;
}

void SetLabel(HWND dialog, int control, kvcam::MessageId text, int value)
{
    char label[64] = {};
    snprintf(label, sizeof label, "%s%d", kvcam::MessageText(text), value);
    SetWindowTextA(GetDlgItem(dialog, control), label);
}

}  // namespace

CPropResolution::CPropResolution(LPUNKNOWN pUnk)
    : CBasePropertyPage(nullptr, pUnk, DialogForLanguage(kvcam::GetLanguageIndex()),
                        IDS_PROP_RESOLUTION_TITLE)
{
}

HRESULT CPropResolution::OnConnect(IUnknown* pUnknown)
{
    if (!pUnknown)
        return E_POINTER;
    // Connected again without a disconnection: end the first connection properly.
    if (m_pCameraInterface)
        OnDisconnect();
    HRESULT hr = pUnknown->QueryInterface(IID_IKVCAM_DSHOW, m_pCameraInterface.PutVoid());
    if (FAILED(hr))
        return E_NOINTERFACE;
    if (!m_pCameraInterface)
        return E_FAIL;
    if (m_pCameraInterface->GetCameraHandle(&m_hCamera) != S_OK) {
        kvcam::ShowTableMessage(kvcam::MsgCameraNotInited);
        return E_NOINTERFACE;
    }
    m_initialized = 0;
    m_filledSinceConnect = false;
    return S_OK;
}

HRESULT CPropResolution::OnDisconnect()
{
    if (m_pCameraInterface) {
        // A page whose dialog never opened holds no camera data: it hands nothing over.
        // The pin refuses the resolution while it is connected; that is not reported.
        if (m_filledSinceConnect) {
            const ResolutionRecord& chosen = m_customMode == 1 ? m_customRecord : m_presetRecord;
            m_pCameraInterface->SetResolution(&chosen);
            m_pCameraInterface->SetOutputFormat(m_outputFormat);
        }
        m_pCameraInterface.Reset();
    }
    m_filledSinceConnect = false;
    return S_OK;
}

HRESULT CPropResolution::OnActivate()
{
    return S_OK;
}

HRESULT CPropResolution::OnDeactivate()
{
    m_initialized = 0;
    return S_OK;
}

HRESULT CPropResolution::OnApplyChanges()
{
    return m_pCameraInterface ? S_OK : E_POINTER;
}

INT_PTR CPropResolution::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_INITDIALOG:
        // The base class activates only a page whose connection succeeded, so the handle and
        // the SDK binding are there.
        g_cameraSdk.CameraGetImageResolution(m_hCamera, &m_customRecord);
        m_customRecord.index = kvcam::kCustomResolutionIndex;
        FillDialog();
        RefreshControls();
        m_initialized = 1;
        break;
    case WM_COMMAND:
        if (m_initialized == 0 || HIWORD(wParam) != BN_CLICKED)
            return TRUE;
        return OnCommand(LOWORD(wParam));
    default:
        break;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

INT_PTR CPropResolution::OnCommand(int control)
{
    switch (control) {
    case IDC_MODE_PRESET:
        return SwitchToPresetMode();
    case IDC_MODE_CUSTOM:
        return SwitchToCustomMode();
    case IDC_FORMAT_RGB24:
        m_outputFormat = Rgb24;
        g_cameraSdk.CameraSetIspOutFormat(m_hCamera, kvcam::IspFormatOf(false));
        return TRUE;
    case IDC_FORMAT_GRAY8:
        m_outputFormat = Gray8;
        g_cameraSdk.CameraSetIspOutFormat(m_hCamera, kvcam::IspFormatOf(true));
        return TRUE;
    case IDC_SET_ROI:
        OnSetClicked();
        return TRUE;
    default:
        if (control >= IDC_RESOLUTION_FIRST && control <= IDC_RESOLUTION_LAST)
            return OnPresetClicked(control - IDC_RESOLUTION_FIRST);
        return TRUE;
    }
}

INT_PTR CPropResolution::SwitchToPresetMode()
{
    // Without presets there is nothing to switch to.
    if (m_customMode == 0 || m_presetCount == 0)
        return FALSE;
    m_presetRecord = m_presets[m_presetIndex];
    const int status = g_cameraSdk.CameraSetImageResolution(m_hCamera, &m_presetRecord);
    if (status != SdkStatusOk) {
        kvcam::ShowTableMessage(kvcam::MsgOperationFailed, status);
        return FALSE;
    }
    m_customMode = 0;
    RefreshControls();
    return TRUE;
}

INT_PTR CPropResolution::SwitchToCustomMode()
{
    if (m_customMode == 1)
        return FALSE;
    m_customRecord.index = kvcam::kCustomResolutionIndex;
    const int status = g_cameraSdk.CameraSetImageResolution(m_hCamera, &m_customRecord);
    if (status != SdkStatusOk) {
        kvcam::ShowTableMessage(kvcam::MsgOperationFailed, status);
        return FALSE;
    }
    m_customMode = 1;
    RefreshControls();
    return TRUE;
}

INT_PTR CPropResolution::OnPresetClicked(int preset)
{
    if (m_customMode == 1)
        return FALSE;
    // A hidden button stands for no preset of this camera.
    if (preset >= m_presetCount)
        return TRUE;
    m_presetRecord = m_presets[preset];
    // The "Preset" mode button comes back to the preset the user chose last.
    m_presetIndex = preset;
    g_cameraSdk.CameraSetImageResolution(m_hCamera, &m_presetRecord);
    RefreshControls();
    return TRUE;
}

void CPropResolution::FillDialog()
{
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &m_presetRecord);

    CameraCapability capability = {};
    g_cameraSdk.CameraGetCapability(m_hCamera, &capability);
    int count = capability.resolutionPresetCount;
    if (count > kvcam::kMaxPresets)
        count = kvcam::kMaxPresets;
    if (count < 0 || !capability.resolutionPresets)
        count = 0;
    for (int i = 0; i < count; ++i)
        m_presets[i] = capability.resolutionPresets[i];
    m_presetCount = count;

    for (int i = 0; i < count; ++i) {
        HWND button = GetDlgItem(m_hwnd, IDC_RESOLUTION_FIRST + i);
        ShowWindow(button, SW_SHOW);
        // The description need not be terminated within its 32 bytes.
        char text[32] = {};
        snprintf(text, sizeof text, "%.31s", m_presets[i].description);
        SetWindowTextA(button, text);
    }

    // The preset button shown checked is the one the "Preset" mode button applies.
    const int32_t current = m_presetRecord.index;
    if (current == kvcam::kCustomResolutionIndex) {
        CheckDlgButton(m_hwnd, IDC_RESOLUTION_FIRST, BST_CHECKED);
        m_customMode = 1;
        m_presetIndex = 0;
    } else {
        // A preset beyond the twentieth has no button: none is checked.
        if (current >= 0 && current < count) {
            CheckDlgButton(m_hwnd, IDC_RESOLUTION_FIRST + current, BST_CHECKED);
            m_presetIndex = current;
        } else {
            m_presetIndex = 0;
        }
        m_customMode = 0;
    }
    CheckDlgButton(m_hwnd, IDC_MODE_PRESET, m_customMode == 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hwnd, IDC_MODE_CUSTOM, m_customMode == 1 ? BST_CHECKED : BST_UNCHECKED);

    int32_t format = m_outputFormat;
    m_pCameraInterface->GetOutputFormat(&format);
    m_outputFormat = format;
    CheckDlgButton(m_hwnd, m_outputFormat != Rgb24 ? IDC_FORMAT_GRAY8 : IDC_FORMAT_RGB24,
                   BST_CHECKED);
    m_filledSinceConnect = true;
}

void CPropResolution::RefreshControls()
{
    const bool custom = m_customMode == 1;
    EnableWindow(GetDlgItem(m_hwnd, IDC_SET_ROI), custom ? TRUE : FALSE);
    for (int id = IDC_RESOLUTION_FIRST; id <= IDC_RESOLUTION_LAST; ++id)
        EnableWindow(GetDlgItem(m_hwnd, id), custom ? FALSE : TRUE);

    const ResolutionRecord& r = custom ? m_customRecord : m_presetRecord;
    SetLabel(m_hwnd, IDC_FIELD_WIDTH, kvcam::MsgFieldWidth, r.fieldWidth);
    SetLabel(m_hwnd, IDC_FIELD_HEIGHT, kvcam::MsgFieldHeight, r.fieldHeight);
    SetLabel(m_hwnd, IDC_FIELD_HOFFSET, kvcam::MsgFieldHOffset, r.fieldHOffset);
    SetLabel(m_hwnd, IDC_FIELD_VOFFSET, kvcam::MsgFieldVOffset, r.fieldVOffset);

    // As the camera delivers it; unlike the pin's media types, not swapped for a rotated camera.
    const kvcam::RecordSize output = kvcam::RecordOutputSize(r);
    char size[64] = {};
    snprintf(size, sizeof size, "%s%d X %d", kvcam::MessageText(kvcam::MsgOutputSize),
             output.width, output.height);
    SetWindowTextA(GetDlgItem(m_hwnd, IDC_OUTPUT_SIZE), size);
}

void CPropResolution::OnSetClicked()
{
    // The SDK's region dialog shows the live picture, so the camera runs while it is open;
    // afterwards it is stopped again only if no pin streams it.
    ResolutionRecord r = {};
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &r);
    g_cameraSdk.CameraPlay(m_hCamera);
    // A non-zero status: the user did not confirm a region.
    if (g_cameraSdk.CameraCustomizeResolution(m_hCamera, &r) == SdkStatusOk) {
        const int status = g_cameraSdk.CameraSetImageResolution(m_hCamera, &r);
        if (status != SdkStatusOk) {
            kvcam::ShowTableMessage(kvcam::MsgOperationFailed, status);
        } else {
            m_customRecord = r;
            RefreshControls();
        }
    }
    kvcam::StopCameraUnlessStreaming(m_hCamera);
}
