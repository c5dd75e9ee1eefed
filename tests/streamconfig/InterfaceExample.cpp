#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <stdio.h>
#include <wchar.h>

#include "kvcam_dshow.h"

using Microsoft::WRL::ComPtr;

// The filter class of "Korvanta USB2.0 CAMERA #1". The 48 slots differ in the last two bytes:
// 0x8E for USB 2.0 and 0x8F for GigE, then the camera number minus one (0x00 to 0x17).
static const CLSID CLSID_KorvantaUsbCamera1 = {
    0xF53B54C0, 0x31C6, 0x4147, {0xB3, 0x69, 0x34, 0x15, 0x97, 0x9A, 0x8E, 0x00}};

// Creates the slot's filter by its CLSID (kvcam_dshow.ax registered with regsvr32).
HRESULT CreateKorvantaCamera(IBaseFilter** filter)
{
    return CoCreateInstance(CLSID_KorvantaUsbCamera1, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

// Or finds a slot's filter by name: the camera's name under which `kvcap publish` lists it among
// the video input devices (what capture applications show, e.g. L"SimCam Color"), or the slot
// filter's own name among the registered DirectShow filters (L"Korvanta USB2.0 CAMERA #1").
HRESULT FindKorvantaCamera(const wchar_t* name, IBaseFilter** filter)
{
    ComPtr<ICreateDevEnum> devices;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&devices));
    if (FAILED(hr))
        return hr;
    const CLSID* categories[] = {&CLSID_VideoInputDeviceCategory, &CLSID_LegacyAmFilterCategory};
    for (const CLSID* category : categories) {
        ComPtr<IEnumMoniker> monikers;
        if (devices->CreateClassEnumerator(*category, &monikers, 0) != S_OK)
            continue;  // S_FALSE: the category is empty
        ComPtr<IMoniker> moniker;
        while (monikers->Next(1, &moniker, nullptr) == S_OK) {
            ComPtr<IPropertyBag> bag;
            VARIANT found;
            VariantInit(&found);
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_PPV_ARGS(&bag))) &&
                SUCCEEDED(bag->Read(L"FriendlyName", &found, nullptr)) && found.vt == VT_BSTR &&
                wcscmp(found.bstrVal, name) == 0) {
                VariantClear(&found);
                return moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                             reinterpret_cast<void**>(filter));
            }
            VariantClear(&found);
            moniker.Reset();
        }
    }
    return VFW_E_NOT_FOUND;
}

// Lists the camera's resolutions and selects preset `preset` in the given output format
// (Rgb24 or Gray8). Call it before the pin "Out" is connected: SetResolution answers
// VFW_E_ALREADY_CONNECTED after that.
HRESULT ChooseResolution(IBaseFilter* filter, int32_t preset, int32_t format)
{
    ComPtr<IKVCAM_DSHOW> camera;  // the filter and its pin "Out" both answer it
    HRESULT hr = filter->QueryInterface(IID_IKVCAM_DSHOW,
                                        reinterpret_cast<void**>(camera.GetAddressOf()));
    if (FAILED(hr))
        return hr;
    char name[32] = {};  // 31 characters at most and the terminating zero
    int32_t handle = 0;  // for calls into the camera SDK on the same camera
    if (FAILED(hr = camera->GetFriendlyName(name)) ||
        FAILED(hr = camera->GetCameraHandle(&handle)))
        return hr;  // E_POINTER: no camera is bound to the slot, or it could not be opened
    printf("%s, SDK handle %d\n", name, handle);

    // Every resolution is one capability of the pin's IAMStreamConfig, in table order: the
    // presets, then the camera's resolution at open (or a custom one).
    ComPtr<IPin> pin;
    if (FAILED(hr = filter->FindPin(L"Out", &pin)))
        return hr;
    ComPtr<IAMStreamConfig> config;
    if (FAILED(hr = pin.As(&config)))
        return hr;
    int count = 0, size = 0;
    if (FAILED(hr = config->GetNumberOfCapabilities(&count, &size)))
        return hr;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        if (config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK)
            break;
        printf("  %d: %ld x %ld\n", i, caps.MaxOutputSize.cx, caps.MaxOutputSize.cy);
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
    }

    ResolutionRecord wanted = {};
    wanted.index = preset;  // a preset number; 255 with a whole record for a region of interest
    if (FAILED(hr = camera->SetResolution(&wanted)) ||
        FAILED(hr = camera->SetOutputFormat(format)))
        return hr;
    ResolutionRecord current = {};
    int32_t now = 0;
    if (FAILED(hr = camera->GetCurrentResolution(&current)) ||
        FAILED(hr = camera->GetOutputFormat(&now)))
        return hr;
    printf("selected %s (%d x %d), %s\n", current.description, current.width, current.height,
           now == Gray8 ? "8-bit gray" : "24-bit RGB");
    return S_OK;
}
