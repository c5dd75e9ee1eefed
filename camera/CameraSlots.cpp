#include "camera/CameraSlots.h"

#include "pin/FrameDistributor.h"
#include "sdk/CameraSdkApi.h"
#include "sdk/Trace.h"
#include "sdk/UserMessage.h"

#include <new>

namespace kvcam {

// Zeroed before any code runs; the lock is constructed by static initialisation, before
// DllGetClassObject can hand out a class object.
CameraSlot g_cameraSlots[kSlotCount] = {};
CriticalSection g_cameraSlotLock;

namespace {

void CloseCamera(CCameraDevice* device)
{
    if (device->m_hCamera != 0) {
        Trace("camera %s closed, handle %d", device->m_devInfo.serialNumber, device->m_hCamera);
        g_cameraSdk.CameraUnInit(device->m_hCamera);
        device->m_hCamera = 0;
    }
}

}  // namespace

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
    device->m_clsid = clsid;
    int opened = 0;
    try {
        opened = device->Open();
    } catch (...) {
        // Out of memory inside Open: the camera is not usable, and no exception leaves here.
        opened = 0;
    }
    if (!opened) {
        CloseCamera(device);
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
        CloseCamera(device);
        delete device;
        return;
    }
}

void StopCameraUnlessStreaming(int hCamera)
{
    // The caller's claim on the device (through its filter) keeps it and its distributor
    // alive; the distributor is asked outside the slot lock, never taking its own under it.
    CFrameDistributor* frames = nullptr;
    {
        CriticalSectionLock lock(g_cameraSlotLock);
        for (const CameraSlot& entry : g_cameraSlots) {
            if (entry.device && entry.device->m_hCamera == hCamera) {
                frames = entry.device->m_frames.get();
                break;
            }
        }
    }
    if (frames)
        frames->StopUnlessStreaming();
    else
        g_cameraSdk.CameraStop(hCamera);
}

int CameraSlotRefCount(SlotIndex slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return 0;
    CriticalSectionLock lock(g_cameraSlotLock);
    return g_cameraSlots[slot].refCount;
}

}  // namespace kvcam
