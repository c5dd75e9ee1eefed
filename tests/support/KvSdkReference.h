// The simulated SDK loaded into the test's own process: the camera's own conversion of one frame,
// the reference the frames a client received are compared with.
#pragma once

#include "KvTestSupport.h"

#include "sdk/CameraSdk.h"

#include <stdio.h>

#include <vector>

namespace kvtest {

class SdkReference {
public:
    SdkReference() = default;
    SdkReference(const SdkReference&) = delete;
    SdkReference& operator=(const SdkReference&) = delete;
    ~SdkReference()
    {
        if (m_module)
            FreeLibrary(m_module);
    }

    // False unless the library loads with every operation.
    bool Load()
    {
        m_module = LoadLibraryA(BinPath("DOZIDARO_X64.dll").c_str());
        if (!m_module)
            return false;
#define KV_BIND(name, params)                                                                          \
    m_sdk.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void*>(GetProcAddress(m_module, #name))); \
    if (!m_sdk.name)                                                                                   \
        return false;
        KVSDK_OPERATIONS(KV_BIND)
#undef KV_BIND
        return true;
    }

    // One frame of the camera's preset of this size, in 8-bit gray or BGR: rows bottom-up,
    // packed; empty when the camera has no such preset or gave no frame.
    std::vector<BYTE> PresetFrame(const char* sn, int width, int height, bool gray)
    {
        return Grab(sn, width, height, gray, false);
    }
    // One BGR frame of the whole sensor scaled to this size, rows bottom-up, packed.
    std::vector<BYTE> ScaledFrame(const char* sn, int width, int height)
    {
        return Grab(sn, width, height, false, true);
    }

private:
    std::vector<BYTE> Grab(const char* sn, int width, int height, bool gray, bool scaled)
    {
        std::vector<BYTE> image;
        if (!m_module)
            return image;
        CameraDevInfo info = {};
        snprintf(info.serialNumber, sizeof info.serialNumber, "%s", sn);
        int h = 0;
        if (m_sdk.CameraInit(&info, -1, -1, &h) != 0)
            return image;
        CameraCapability caps = {};
        m_sdk.CameraGetCapability(h, &caps);
        for (int i = 0; i < caps.resolutionPresetCount; ++i) {
            ResolutionRecord r = caps.resolutionPresets[i];
            if (scaled) {
                r.zoomWidthB = width;
                r.zoomHeightB = height;
            } else if (r.width != width || r.height != height) {
                continue;
            }
            m_sdk.CameraSetImageResolution(h, &r);
            m_sdk.CameraSetIspOutFormat(h, gray ? IspFormatMono8 : IspFormatBgr24);
            m_sdk.CameraPlay(h);
            FrameHead head = {};
            BYTE* raw = nullptr;
            if (m_sdk.CameraGetImageBufferPriority(h, &head, &raw, 2000, 1) == 0) {
                if (!scaled || (head.frameWidth == width && head.frameHeight == height)) {
                    image.resize(static_cast<size_t>(width) * height * (gray ? 1 : 3));
                    if (m_sdk.CameraImageProcess(h, raw, image.data(), &head) != 0)
                        image.clear();
                }
                m_sdk.CameraReleaseImageBuffer(h, raw);
            }
            break;
        }
        m_sdk.CameraUnInit(h);
        return image;
    }

    struct Sdk {
#define KV_MEMBER(name, params) PFN_##name name = nullptr;
        KVSDK_OPERATIONS(KV_MEMBER)
#undef KV_MEMBER
    };
    HMODULE m_module = nullptr;
    Sdk m_sdk;
};

}  // namespace kvtest
