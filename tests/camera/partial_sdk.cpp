// A library with the SDK's file name that exports every operation but one, for the loader's
// refusal of an incomplete SDK. Each operation only fails.
#include <windows.h>

// The one operation left out: it is exported under another name.
#define CameraSetStrobeDelayTime KvPartialSdkRenamedOperation

#include "sdk/CameraSdk.h"

#define KV_PARTIAL_STUB(name, params)                                                              \
    extern "C" __declspec(dllexport) int KVSDK_CALL name params { return -1; }
KVSDK_OPERATIONS(KV_PARTIAL_STUB)
#undef KV_PARTIAL_STUB
