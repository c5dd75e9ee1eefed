// The camera maker's SDK as the module sees it: the records exchanged with DOZIDARO_X64.dll and
// the 56 operations bound from it by name. This header is the only declaration of them; the
// module's loader (CameraSdkApi) and the simulated SDK (sim/) both build on it.
//
// Every operation returns a 32-bit status, 0 for success. All but CameraSdkInit take the 32-bit
// camera handle from CameraInit first. Integers are little-endian; text fields are zero-terminated
// single-byte strings.
#pragma once

#include <windows.h>

#include "filter/kvcam_dshow.h"

#include <stddef.h>
#include <stdint.h>

#define KVSDK_CALL __stdcall

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 8)

// Identification of one camera (260 bytes), filled from the slot's registry key.
typedef struct CameraDevInfo {
    char productSeries[32];  //   0 "ProductSeries"
    char interfaceName[32];  //  32 "Interface"
    char friendlyName[32];   //  64 "FriendlyName"
    char linkName[32];       //  96 "LinkName"
    char driverVersion[32];  // 128 "DriverVersion"
    char sensor[32];         // 160 "Sensor"
    char portType[32];       // 192 "PortType"; "NET..." marks a network camera
    char serialNumber[32];   // 224 "SN"
    uint32_t instance;       // 256 "Instance", 0..255
} CameraDevInfo;

// ResolutionRecord (92 bytes) also crosses the filter's public interface: it is declared there.

// What a camera can do (344 bytes). Fields the module does not read are carried as opaque bytes.
typedef struct CameraCapability {
    uint8_t reserved0[16];                 //   0
    ResolutionRecord* resolutionPresets;   //  16 owned by the SDK
    int32_t resolutionPresetCount;         //  24
    uint8_t reserved28[168];               //  28
    int32_t analogGainMin;                 // 196
    int32_t analogGainMax;                 // 200
    uint8_t reserved204[8];                // 204
    uint32_t exposureMaxLines;             // 212
    uint8_t reserved216[56];               // 216
    int32_t saturationMin;                 // 272
    int32_t saturationMax;                 // 276
    int32_t gammaMin;                      // 280
    int32_t gammaMax;                      // 284
    int32_t contrastMin;                   // 288
    int32_t contrastMax;                   // 292
    int32_t sharpnessMin;                  // 296
    int32_t sharpnessMax;                  // 300
    int32_t monoSensor;                    // 304 non-zero for a monochrome sensor
    uint8_t reserved308[36];               // 308
} CameraCapability;

// Description of one captured frame (64 bytes).
typedef struct FrameHead {
    uint8_t reserved0[8];    //  0
    int32_t frameWidth;      //  8
    int32_t frameHeight;     // 12
    int32_t zoomWidth;       // 16 used when both zoom fields are > 0
    int32_t zoomHeight;      // 20
    uint8_t reserved24[40];  // 24
} FrameHead;

#pragma pack(pop)

// Image output formats; bits 16..23 hold the bits per pixel.
enum {
    IspFormatMono8 = 0x01080001,
    IspFormatBgr24 = 0x02180015,
};
#define KVSDK_FORMAT_BITS(f) ((((uint32_t)(f)) >> 16) & 0xFF)

// Statuses the module gives a meaning to.
enum {
    SdkStatusOk = 0,
    SdkStatusTimeout = -12,        // no frame within the wait
    SdkStatusBufferTooSmall = -11, // produced by the module itself
};

// The 56 operations: X(name, parameter list). One list, used for the function-pointer types,
// the bound table and the simulator's prototypes.
#define KVSDK_OPERATIONS(X)                                                                        \
    X(CameraSdkInit, (int language))                                                               \
    X(CameraInit, (CameraDevInfo* devInfo, int paramLoadMode, int teamIndex, int* hCamera))       \
    X(CameraUnInit, (int hCamera))                                                                 \
    X(CameraGetCapability, (int hCamera, CameraCapability* capability))                            \
    X(CameraPlay, (int hCamera))                                                                   \
    X(CameraStop, (int hCamera))                                                                   \
    X(CameraRstTimeStamp, (int hCamera))                                                           \
    X(CameraGetImageBufferPriority,                                                                \
      (int hCamera, FrameHead* head, BYTE** rawBuffer, UINT timeoutMs, UINT priority))             \
    X(CameraReleaseImageBuffer, (int hCamera, BYTE* rawBuffer))                                    \
    X(CameraImageProcess, (int hCamera, BYTE* rawBuffer, BYTE* destination, FrameHead* head))      \
    X(CameraImageOverlay, (int hCamera, BYTE* destination, FrameHead* head))                       \
    X(CameraGetTriggerMode, (int hCamera, int* mode))                                              \
    X(CameraSetTriggerMode, (int hCamera, int mode))                                               \
    X(CameraSoftTrigger, (int hCamera))                                                            \
    X(CameraSoftTriggerEx, (int hCamera, UINT flags))                                              \
    X(CameraSetIspOutFormat, (int hCamera, UINT format))                                           \
    X(CameraGetIspOutFormat, (int hCamera, UINT* format))                                          \
    X(CameraGetImageResolution, (int hCamera, ResolutionRecord* resolution))                       \
    X(CameraSetImageResolution, (int hCamera, ResolutionRecord* resolution))                       \
    X(CameraCustomizeResolution, (int hCamera, ResolutionRecord* resolution))                      \
    X(CameraGetRotate, (int hCamera, int* rotation))                                               \
    X(CameraSetContrast, (int hCamera, int value))                                                 \
    X(CameraGetContrast, (int hCamera, int* value))                                                \
    X(CameraSetSaturation, (int hCamera, int value))                                               \
    X(CameraGetSaturation, (int hCamera, int* value))                                              \
    X(CameraSetSharpness, (int hCamera, int value))                                                \
    X(CameraGetSharpness, (int hCamera, int* value))                                               \
    X(CameraSetGamma, (int hCamera, int value))                                                    \
    X(CameraGetGamma, (int hCamera, int* value))                                                   \
    X(CameraSetMonochrome, (int hCamera, int enable))                                              \
    X(CameraGetMonochrome, (int hCamera, int* enable))                                             \
    X(CameraSetAnalogGain, (int hCamera, int value))                                               \
    X(CameraGetAnalogGain, (int hCamera, int* value))                                              \
    X(CameraSetAeState, (int hCamera, int automatic))                                              \
    X(CameraGetAeState, (int hCamera, int* automatic))                                             \
    X(CameraSetAeTarget, (int hCamera, int target))                                                \
    X(CameraSetExposureTime, (int hCamera, double microseconds))                                   \
    X(CameraGetExposureLineTime, (int hCamera, double* microseconds))                              \
    X(CameraGetExposureTime, (int hCamera, double* microseconds))                                  \
    X(CameraSpecialControl, (int hCamera, UINT code, UINT subCode, int* value))                    \
    X(CameraSetExtTrigSignalType, (int hCamera, int type))                                         \
    X(CameraSetStrobeMode, (int hCamera, int mode))                                                \
    X(CameraSetIOState, (int hCamera, int line, UINT state))                                       \
    X(CameraGetIOState, (int hCamera, int line, UINT* state))                                      \
    X(CameraSetFrameSpeed, (int hCamera, int speed))                                               \
    X(CameraSetMirror, (int hCamera, int direction, int enable))                                   \
    X(CameraSetOnceWB, (int hCamera))                                                              \
    X(CameraSetAntiFlick, (int hCamera, int enable))                                               \
    X(CameraSaveParameter, (int hCamera, int team))                                                \
    X(CameraLoadParameter, (int hCamera, int team))                                                \
    X(CameraSetExtTrigJitterTime, (int hCamera, UINT time))                                        \
    X(CameraSetExtTrigDelayTime, (int hCamera, UINT time))                                         \
    X(CameraSetStrobeDelayTime, (int hCamera, UINT time))                                          \
    X(CameraCreateSettingPage,                                                                     \
      (int hCamera, HWND parent, const char* title, void* callback, void* context, UINT flags))    \
    X(CameraSetParameterMask, (int hCamera, UINT mask))                                            \
    X(CameraShowSettingPage, (int hCamera, int show))

// Function-pointer types: PFN_CameraPlay and so on.
#define KVSDK_DECLARE_PFN(name, params) typedef int(KVSDK_CALL* PFN_##name) params;
KVSDK_OPERATIONS(KVSDK_DECLARE_PFN)
#undef KVSDK_DECLARE_PFN

#define KVSDK_COUNT_ONE(name, params) +1
enum { KvSdkOperationCount = 0 KVSDK_OPERATIONS(KVSDK_COUNT_ONE) };
#undef KVSDK_COUNT_ONE

// The library's exports, for the one that implements them (the simulator defines KVSDK_EXPORTS).
#ifdef KVSDK_EXPORTS
#define KVSDK_DECLARE_EXPORT(name, params) __declspec(dllexport) int KVSDK_CALL name params;
KVSDK_OPERATIONS(KVSDK_DECLARE_EXPORT)
#undef KVSDK_DECLARE_EXPORT
#endif

#ifdef __cplusplus
}  // extern "C"

static_assert(KvSdkOperationCount == 56, "the SDK has 56 operations");
static_assert(sizeof(CameraDevInfo) == 260, "CameraDevInfo layout");
static_assert(offsetof(CameraDevInfo, portType) == 192, "CameraDevInfo layout");
static_assert(offsetof(CameraDevInfo, serialNumber) == 224, "CameraDevInfo layout");
static_assert(offsetof(CameraDevInfo, instance) == 256, "CameraDevInfo layout");
static_assert(sizeof(ResolutionRecord) == 92, "ResolutionRecord layout");
static_assert(offsetof(ResolutionRecord, description) == 4, "ResolutionRecord layout");
static_assert(offsetof(ResolutionRecord, fieldHOffset) == 52, "ResolutionRecord layout");
static_assert(offsetof(ResolutionRecord, width) == 68, "ResolutionRecord layout");
static_assert(offsetof(ResolutionRecord, zoomHeightB) == 88, "ResolutionRecord layout");
static_assert(sizeof(CameraCapability) == 344, "CameraCapability layout");
static_assert(offsetof(CameraCapability, resolutionPresets) == 16, "CameraCapability layout");
static_assert(offsetof(CameraCapability, resolutionPresetCount) == 24, "CameraCapability layout");
static_assert(offsetof(CameraCapability, analogGainMin) == 196, "CameraCapability layout");
static_assert(offsetof(CameraCapability, exposureMaxLines) == 212, "CameraCapability layout");
static_assert(offsetof(CameraCapability, saturationMin) == 272, "CameraCapability layout");
static_assert(offsetof(CameraCapability, sharpnessMax) == 300, "CameraCapability layout");
static_assert(offsetof(CameraCapability, monoSensor) == 304, "CameraCapability layout");
static_assert(sizeof(FrameHead) == 64, "FrameHead layout");
static_assert(offsetof(FrameHead, frameWidth) == 8, "FrameHead layout");
static_assert(offsetof(FrameHead, zoomHeight) == 20, "FrameHead layout");
#endif
