#include "camera/CameraSlots.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/UserMessage.h"

#include <new>

namespace kvcam {

// Zeroed before any code runs; the lock is constructed by static initialisation, before
// DllGetClassObject can hand out a class object.
CameraSlot g_cameraSlots[kSlotCount] = {};
CriticalSection g_cameraSlotLock;

CCameraDevice* AcquireCameraDevice(const CLSID& clsid)
{
    // Declared first, so the boxes of a failed open come up after the lock is released.
    MessageDeferral messages;
    CriticalSectionLock lock(g_cameraSlotLock);
    const SlotIndex slot = FindSlot(clsid);
    if (slot == kNoSlot)
        return nullptr;
    CameraSlot& entry = g_cameraSlots[slot];
    if (entry.device) {
        ++entry.refCount;
        return entry.device;
    }

    CCameraDevice* device = new (std::nothrow) CCameraDevice;
    if (!device)
        return nullptr;
    device->SetClsid(clsid);
    int opened = 0;
    try {
        opened = device->Open();
    } catch (...) {
        // Out of memory inside Open: the camera is not usable, and no exception leaves here.
        opened = 0;
    }
    if (!opened) {
        device->Close();
        delete device;
        return nullptr;
    }
    entry.device = device;
    entry.refCount = 1;
    return device;
}

void ReleaseCameraDevice(CCameraDevice* device)
{
    if (!device)
        return;
    CriticalSectionLock lock(g_cameraSlotLock);
    for (CameraSlot& entry : g_cameraSlots) {
        if (entry.device != device)
            continue;
        if (--entry.refCount > 0)
            return;
        entry.device = nullptr;
        entry.refCount = 0;
        device->Close();
        delete device;
        return;
    }
}

namespace {

// The device of a handle, for code that holds only the handle (the resolution page) while it
// holds a claim on the camera's filter, which keeps the device alive; null for a handle no slot
// holds.
CCameraDevice* DeviceOfHandle(int hCamera)
{
    CriticalSectionLock lock(g_cameraSlotLock);
    for (const CameraSlot& entry : g_cameraSlots)
        if (entry.device && entry.device->Handle() == hCamera)
            return entry.device;
    return nullptr;
}

}  // namespace

void StopCameraUnlessStreaming(int hCamera)
{
    // The device is asked outside the slot lock, never taking its own under it.
    if (CCameraDevice* device = DeviceOfHandle(hCamera))
        device->StopUnlessStreaming();
    else
        g_cameraSdk.CameraStop(hCamera);
}

void SwitchOutputFormatOfHandle(int hCamera, bool mono)
{
    if (CCameraDevice* device = DeviceOfHandle(hCamera))
        device->SwitchOutputFormatUnlessStreaming(mono);
    else
        g_cameraSdk.CameraSetIspOutFormat(hCamera, IspFormatOf(mono));
}

int CameraSlotRefCount(SlotIndex slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return 0;
    CriticalSectionLock lock(g_cameraSlotLock);
    return g_cameraSlots[slot].refCount;
}

}  // namespace kvcam
