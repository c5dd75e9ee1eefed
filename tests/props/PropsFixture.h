// What the property tests share: slot usb1 bound to the simulator's SIM00001, opened through the
// slot table with a configuration written for the test, and the simulator's call log of it.
#pragma once

#include "KvCameraSetup.h"
#include "KvTestSupport.h"
#include "KvSimFixture.h"
#include "KvSimTest.h"

#include "camera/CameraControl.h"
#include "camera/CameraSlots.h"
#include "camera/SlotCatalogue.h"
#include "sdk/CameraSdkApi.h"
#include "sim/KvSimControl.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

namespace proptest {

// Ranges that differ from one another and from the simulator's defaults, so a range taken from
// the wrong capability field shows.
constexpr const char kDefaultIni[] =
    "[Color]\n"
    "SN=SIM00001\n"
    "Presets=1280x960,640x480\n"
    "ExposureUs=12345.9\n"
    "GainMin=100\n"
    "GainMax=1600\n"
    "ContrastMin=-20\n"
    "ContrastMax=180\n"
    "SaturationMin=5\n"
    "SaturationMax=195\n"
    "SharpnessMin=-3\n"
    "SharpnessMax=90\n"
    "GammaMin=10\n"
    "GammaMax=240\n";

// Filled into outputs before a call: whatever still holds it was not written.
constexpr LONG kSentinel = 0x5A5A5A5A;

using kvtest::SimPath;

class PropsTest : public ::testing::Test, protected kvtest::SimFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartSim());
        BindSlot(0, "SIM00001");
        CatchBoxes();
    }

    void TearDown() override
    {
        Close();
        EndSim();
    }

    // Opens the slot's camera with this simulator configuration; the call log starts empty.
    void Open(const char* ini = kDefaultIni)
    {
        Close();
        ASSERT_NO_FATAL_FAILURE(UseSimIni(ini));
        m_camera = kvcam::AcquireCameraDevice(kvcam::SlotClsid(0));
        ASSERT_NE(m_camera, nullptr) << "slot usb1 did not open SIM00001";
        ASSERT_NE(m_camera->Handle(), 0);
        m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    }

    void Close()
    {
        if (m_camera) {
            kvcam::ReleaseCameraDevice(m_camera);
            m_camera = nullptr;
        }
    }

    kvcam::CCameraDevice& Camera() { return *m_camera; }
    int Handle() const { return m_camera->Handle(); }

    // The calls logged on the camera since the last ClearLog, "Name(h, args)" joined by ';',
    // with the camera's handle written as h and the status left out.
    std::string LoggedCalls() { return kvtest::SimCalls(m_sim, Handle(), "h"); }

    void ClearLog() { m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES); }

    kvcam::CCameraDevice* m_camera = nullptr;
};

}  // namespace proptest
