// What the property tests share: slot usb1 bound to the simulator's SIM00001, opened through the
// slot table with a configuration written for the test, and the simulator's call log of it.
#pragma once

#include "KvCameraSetup.h"
#include "KvTestSupport.h"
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

class PropsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(GetFileAttributesA(SimPath().c_str()), INVALID_FILE_ATTRIBUTES)
            << "the simulated SDK is not built: " << SimPath();
        ASSERT_TRUE(m_sim.Bind(SimPath().c_str()));
        m_sim.KvSimReset();
        kvtest::DeleteRegTree(kvtest::kCompanyKey);
        kvtest::DeleteRegTree("Software\\Korvanta");
        m_setup.reset(new kvtest::CameraSetup());
        m_setup->BindSlot(kvcam::SlotClsid(0), "SIM00001");
        // A failed open shows a message box; the catcher keeps it from blocking the test.
        m_boxes.reset(new kvtest::MessageBoxCatcher());
    }

    void TearDown() override
    {
        Close();
        EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0) << "a camera was left open";
        m_sim.KvSimSetConfigPath(nullptr);
        RemoveConfig();
        m_sim.KvSimReset();
        EXPECT_EQ(m_boxes->Count(), 0u) << "unexpected message box";
        m_boxes.reset();
        m_setup.reset();
    }

    // Opens the slot's camera with this simulator configuration; the call log starts empty.
    void Open(const char* ini = kDefaultIni)
    {
        Close();
        WriteConfig(ini);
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

    KvSimApi m_sim;
    kvcam::CCameraDevice* m_camera = nullptr;

private:
    void WriteConfig(const char* ini)
    {
        RemoveConfig();
        m_configPath = kvtest::NewTempFile("kvp");
        ASSERT_TRUE(kvtest::UseSimConfig(m_sim, m_configPath, ini));
    }

    void RemoveConfig()
    {
        if (!m_configPath.empty()) {
            DeleteFileA(m_configPath.c_str());
            m_configPath.clear();
        }
    }

    std::unique_ptr<kvtest::CameraSetup> m_setup;
    std::unique_ptr<kvtest::MessageBoxCatcher> m_boxes;
    std::string m_configPath;
};

}  // namespace proptest
