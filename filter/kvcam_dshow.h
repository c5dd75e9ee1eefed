/*
 * kvcam_dshow.h - the custom camera interface of the Korvanta DirectShow capture filters.
 *
 * Query IKVCAM_DSHOW from a capture filter or from its output pin "Out" to reach the camera
 * behind it: the SDK camera handle (for calls into DOZIDARO_X64.dll on the same camera), the
 * camera's friendly name, the selected resolution record and the output format.
 * Usable from C and C++, with MSVC and mingw-w64 alike.
 */
#ifndef KVCAM_DSHOW_H
#define KVCAM_DSHOW_H

#include <objbase.h>
#include <unknwn.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KV_RESOLUTION_RECORD_DEFINED
#define KV_RESOLUTION_RECORD_DEFINED
/* One resolution of the camera SDK (92 bytes): a preset, or index 255 for any other size. */
typedef struct ResolutionRecord {
    int32_t index;           /*  0 preset number; 255 for a resolution that is not a preset */
    char description[32];    /*  4 text naming the resolution */
    int32_t reserved[4];     /* 36 not interpreted; zero in records the filter builds */
    int32_t fieldHOffset;    /* 52 acquisition field on the sensor */
    int32_t fieldVOffset;    /* 56 */
    int32_t fieldWidth;      /* 60 */
    int32_t fieldHeight;     /* 64 */
    int32_t width;           /* 68 output size */
    int32_t height;          /* 72 */
    int32_t zoomWidthA;      /* 76 first alternative output size (used when both > 0) */
    int32_t zoomHeightA;     /* 80 */
    int32_t zoomWidthB;      /* 84 second alternative output size (wins when both > 0) */
    int32_t zoomHeightB;     /* 88 */
} ResolutionRecord;
#endif

/* Output formats, as 32-bit integers across the interface. */
typedef enum OutputFormat {
    Rgb24 = 0, /* MEDIASUBTYPE_RGB24, 24-bit BGR */
    Gray8 = 1  /* MEDIASUBTYPE_RGB8 with a 256-level gray palette */
} OutputFormat;

/* 8-bit gray as the FOURCC 'Y800': biCompression 'Y800', 8 bits, no palette, rows top-down of
 * exactly the width in bytes (biSizeImage = width x height). Offered beside Gray8's RGB8 type.
 * {30303859-0000-0010-8000-00AA00389B71} */
static const GUID KVCAM_MEDIASUBTYPE_Y800 = {
    0x30303859, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

/* What a slot's pin lists as its IAMStreamConfig capabilities: a REG_DWORD value beside the
 * slot's camera binding, HKEY_LOCAL_MACHINE\Software\<company>\Cameras\{slot CLSID}, read when
 * a filter of the slot is made. Missing, of another type or another number: the default. */
#define KVCAM_CAPABILITY_MODE_VALUE "CapabilityMode"
typedef enum CapabilityMode {
    CapabilitiesDefault = 0,   /* one per resolution, in the current output format */
    CapabilitiesAllFormats = 1 /* every resolution in RGB24, then every one again as Y800 */
} CapabilityMode;

/* {4CE79AF5-6BCB-4973-8BA0-4BDBCF448E01} */
static const IID IID_IKVCAM_DSHOW = {
    0x4ce79af5, 0x6bcb, 0x4973, {0x8b, 0xa0, 0x4b, 0xdb, 0xcf, 0x44, 0x8e, 0x01}};

#if defined(_MSC_VER) && defined(__cplusplus)
struct __declspec(uuid("4CE79AF5-6BCB-4973-8BA0-4BDBCF448E01")) IKVCAM_DSHOW;
#endif

#undef INTERFACE
#define INTERFACE IKVCAM_DSHOW
DECLARE_INTERFACE_(IKVCAM_DSHOW, IUnknown)
{
    /* IUnknown */
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void** ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
    /* The SDK camera handle of the camera the filter has opened. */
    STDMETHOD(GetCameraHandle)(THIS_ int32_t* handle) PURE;
    /* The camera's friendly name; the buffer must hold 32 bytes. */
    STDMETHOD(GetFriendlyName)(THIS_ char* name) PURE;
    /* Always E_POINTER. */
    STDMETHOD(Reserved)(THIS_ void* unused) PURE;
    /* Keeps a distinct value in the filter's list; nothing reads it. */
    STDMETHOD(RegisterPointer)(THIS_ UINT_PTR value) PURE;
    /* The selected resolution record (92 bytes). */
    STDMETHOD(GetCurrentResolution)(THIS_ ResolutionRecord* resolution) PURE;
    /* Selects a preset by index, or any size with index 255; refused while the pin is connected. */
    STDMETHOD(SetResolution)(THIS_ const ResolutionRecord* resolution) PURE;
    /* The output format: 0 Rgb24, 1 Gray8. */
    STDMETHOD(GetOutputFormat)(THIS_ int32_t* format) PURE;
    /* 1 selects Gray8, any other value Rgb24; takes effect in the media types built from now on. */
    STDMETHOD(SetOutputFormat)(THIS_ int32_t format) PURE;
};
#undef INTERFACE

#if !defined(__cplusplus) || defined(CINTERFACE)
#define IKVCAM_DSHOW_QueryInterface(p, a, b) (p)->lpVtbl->QueryInterface(p, a, b)
#define IKVCAM_DSHOW_AddRef(p) (p)->lpVtbl->AddRef(p)
#define IKVCAM_DSHOW_Release(p) (p)->lpVtbl->Release(p)
#define IKVCAM_DSHOW_GetCameraHandle(p, a) (p)->lpVtbl->GetCameraHandle(p, a)
#define IKVCAM_DSHOW_GetFriendlyName(p, a) (p)->lpVtbl->GetFriendlyName(p, a)
#define IKVCAM_DSHOW_Reserved(p, a) (p)->lpVtbl->Reserved(p, a)
#define IKVCAM_DSHOW_RegisterPointer(p, a) (p)->lpVtbl->RegisterPointer(p, a)
#define IKVCAM_DSHOW_GetCurrentResolution(p, a) (p)->lpVtbl->GetCurrentResolution(p, a)
#define IKVCAM_DSHOW_SetResolution(p, a) (p)->lpVtbl->SetResolution(p, a)
#define IKVCAM_DSHOW_GetOutputFormat(p, a) (p)->lpVtbl->GetOutputFormat(p, a)
#define IKVCAM_DSHOW_SetOutputFormat(p, a) (p)->lpVtbl->SetOutputFormat(p, a)
#endif

#ifdef __cplusplus
} /* extern "C" */
#if defined(__MINGW32__) && defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(IKVCAM_DSHOW, 0x4ce79af5, 0x6bcb, 0x4973, 0x8b, 0xa0, 0x4b, 0xdb, 0xcf, 0x44, 0x8e, 0x01)
#endif
#endif

#endif /* KVCAM_DSHOW_H */
