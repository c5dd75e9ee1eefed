#include "pages/CPropCamera.h"

#include "resources/resource.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/MessageTable.h"
#include "sdk/UserMessage.h"

#include <stdio.h>

namespace {

// Title suffix of the SDK's settings window.
const kvcam::TwoFormText kSettingsTitle = {"Camera Settings", "\xCF\xE0\xBB\xFA\xC9\xE8\xD6\xC3"};

// The flags the settings window is created with, and its parameter mask: every parameter.
constexpr UINT kSettingPageFlags = 0xFFFFFFDF;
constexpr UINT kAllParameters = 0xFFFFFFFF;

}  // namespace

CPropCamera::CPropCamera(LPUNKNOWN pUnk)
    : CBasePropertyPage(nullptr, pUnk, IDD_PROP_CAMERA, IDS_PROP_CAMERA_TITLE)
{
}

HRESULT CPropCamera::OnConnect(IUnknown* pUnknown)
{
    if (!pUnknown)
        return E_POINTER;
    // PutVoid releases what an earlier connection left, so connecting twice leaks nothing.
    m_settingPageCreated = 0;
    HRESULT hr = pUnknown->QueryInterface(IID_IKVCAM_DSHOW, m_pCameraInterface.PutVoid());
    if (FAILED(hr) || !m_pCameraInterface)
        return E_NOINTERFACE;
    if (m_pCameraInterface->GetCameraHandle(&m_hCamera) != S_OK) {
        kvcam::ShowTableMessage(kvcam::MsgCameraNotInited);
        return E_NOINTERFACE;
    }

    char friendlyName[64] = {};
    m_pCameraInterface->GetFriendlyName(friendlyName);
    char title[128] = {};
    snprintf(title, sizeof title, "[%s]%s", friendlyName,
             kSettingsTitle.For(kvcam::GetLanguageIndex()));

    // Normally there is no dialog yet (Activate comes later), so no parent is passed.
    HWND parent = m_hwnd ? GetParent(m_hwnd) : nullptr;
    kvcam::g_cameraSdk.CameraCreateSettingPage(m_hCamera, parent, title, nullptr, nullptr,
                                               kSettingPageFlags);
    kvcam::g_cameraSdk.CameraSetParameterMask(m_hCamera, kAllParameters);
    m_settingPageCreated = 1;
    return S_OK;
}

HRESULT CPropCamera::OnDisconnect()
{
    // The SDK's settings window stays: the user works in it after the frame has gone.
    m_pCameraInterface.Reset();
    return S_OK;
}

HRESULT CPropCamera::OnActivate()
{
    // The frame has nothing to show for this page: minimise it and its owner, and close it.
    // The messages are sent and also posted, so they act whether or not the frame's own loop
    // is running yet.
    HWND frame = GetParent(m_hwnd);
    HWND frameParent = frame ? GetParent(frame) : nullptr;
    if (frame) {
        SendMessageA(frame, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        PostMessageA(frame, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    }
    if (frameParent) {
        SendMessageA(frameParent, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        PostMessageA(frameParent, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        PostMessageA(frameParent, WM_CLOSE, 0, 0);
    }
    return S_OK;
}

HRESULT CPropCamera::OnDeactivate()
{
    if (m_settingPageCreated == 1)
        kvcam::g_cameraSdk.CameraShowSettingPage(m_hCamera, 1);
    m_settingPageCreated = 0;
    return S_OK;
}

HRESULT CPropCamera::OnApplyChanges()
{
    return m_pCameraInterface ? S_OK : E_POINTER;
}
