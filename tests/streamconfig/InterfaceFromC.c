/* Plain C: the public header declares the interface as a vtable struct. */
#include "InterfaceFromC.h"

#include <string.h>

void KvCallFromC(IUnknown* object, KvFromC* out)
{
    IKVCAM_DSHOW* kv = NULL;
    ResolutionRecord preset;

    memset(out, 0, sizeof *out);
    out->query = object->lpVtbl->QueryInterface(object, &IID_IKVCAM_DSHOW, (void**)&kv);
    if (FAILED(out->query) || !kv)
        return;

    out->handle = kv->lpVtbl->GetCameraHandle(kv, &out->cameraHandle);
    out->name = kv->lpVtbl->GetFriendlyName(kv, out->friendlyName);
    out->reserved = kv->lpVtbl->Reserved(kv, NULL);
    out->registered = kv->lpVtbl->RegisterPointer(kv, (UINT_PTR)object);

    memset(&preset, 0, sizeof preset);
    preset.index = 2;
    out->setResolution = kv->lpVtbl->SetResolution(kv, &preset);
    /* The C macros of the header reach the same slots. */
    out->getResolution = IKVCAM_DSHOW_GetCurrentResolution(kv, &out->resolution);
    out->setFormat = IKVCAM_DSHOW_SetOutputFormat(kv, Gray8);
    out->getFormat = IKVCAM_DSHOW_GetOutputFormat(kv, &out->format);
    out->nullOutput = IKVCAM_DSHOW_GetCameraHandle(kv, NULL);

    IKVCAM_DSHOW_AddRef(kv);
    kv->lpVtbl->Release(kv);
    out->released = IKVCAM_DSHOW_Release(kv);
}
