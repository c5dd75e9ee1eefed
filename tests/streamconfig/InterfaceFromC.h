/* The custom camera interface called from C (InterfaceFromC.c), for the C++ test to check. */
#ifndef INTERFACE_FROM_C_H
#define INTERFACE_FROM_C_H

#include <unknwn.h>
#include <stdint.h>

#include "filter/kvcam_dshow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the C calls answered and read. */
typedef struct KvFromC {
    HRESULT query;        /* QueryInterface for IID_IKVCAM_DSHOW */
    HRESULT handle;       /* GetCameraHandle */
    int32_t cameraHandle;
    HRESULT name;         /* GetFriendlyName */
    char friendlyName[32];
    HRESULT reserved;     /* Reserved */
    HRESULT registered;   /* RegisterPointer */
    HRESULT setResolution;   /* SetResolution with index 2 */
    HRESULT getResolution;   /* GetCurrentResolution after it */
    ResolutionRecord resolution;
    HRESULT setFormat;    /* SetOutputFormat(Gray8) */
    HRESULT getFormat;    /* GetOutputFormat after it */
    int32_t format;
    HRESULT nullOutput;   /* GetCameraHandle with a null pointer */
    ULONG released;       /* what the last Release answered */
} KvFromC;

/* Queries object for IKVCAM_DSHOW and calls each method through lpVtbl. */
void KvCallFromC(IUnknown* object, KvFromC* out);

#ifdef __cplusplus
}
#endif

#endif
