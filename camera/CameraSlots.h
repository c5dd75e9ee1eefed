// The camera slot table: one shared, reference-counted CCameraDevice per slot. The first claim
// on a slot creates and opens its device, later claims share it, and the last release closes the
// camera (CameraUnInit) and frees the device. A failed open is not remembered.
//
// g_cameraSlotLock guards g_cameraSlots, and only it. It is held while a camera is opened, so
// opening one camera delays every acquire and release in the process; the message boxes of a
// failed open come up only after it is released, so none waits for the user under it.
// Outside the lock, a slot's device is null exactly when its refCount is 0.
#pragma once

#include "camera/CameraDevice.h"
#include "camera/CriticalSection.h"
#include "camera/SlotCatalogue.h"

#include <stdint.h>

namespace kvcam {

struct CameraSlot {
    CCameraDevice* device;  // owning; null while the slot is empty
    int32_t refCount;       // pins holding device
};

extern CameraSlot g_cameraSlots[kSlotCount];
extern CriticalSection g_cameraSlotLock;

// The device of the slot whose CLSID this is, opened on first use; null when the CLSID is no
// slot or the camera cannot be opened. Each non-null result is one claim, given back with
// ReleaseCameraDevice.
CCameraDevice* AcquireCameraDevice(const CLSID& clsid);
// Gives back one claim; a pointer no slot holds (or null) changes nothing.
void ReleaseCameraDevice(CCameraDevice* device);

// Stops the camera of this handle unless a pin of its slot streams; a handle no slot holds
// is stopped as asked. For code that holds only the handle (the resolution page), while it
// holds a claim on the camera's filter.
void StopCameraUnlessStreaming(int hCamera);

// The camera of this handle switched to an output format (the resolution page's buttons), at
// once unless streams of its slot run, which keep the format they need.
void SwitchOutputFormatOfHandle(int hCamera, bool mono);

// The number of claims on a slot (0 for an empty slot or an index outside 0..47); for tests.
int CameraSlotRefCount(SlotIndex slot);

}  // namespace kvcam
