// What every test of a camera through the simulated SDK starts and ends with: the simulator bound
// to the library the module loads and reset, no settings left from another program, slots bound
// to the simulator's cameras, message boxes caught, and a configuration file for the next opens.
// A test fixture derives from it beside its gtest base and calls StartSim in SetUp, EndSim in
// TearDown.
#pragma once

#include "KvCameraSetup.h"
#include "KvSimTest.h"
#include "KvTestSupport.h"

#include "sim/KvSimControl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kvtest {

class SimFixture {
protected:
    // A clean simulator (no faults, empty call log, built-in cameras) and no settings; asserts,
    // so SetUp stops when it fails.
    void StartSim()
    {
        ASSERT_NE(GetFileAttributesA(SimPath().c_str()), INVALID_FILE_ATTRIBUTES)
            << "the simulated SDK is not built: " << SimPath();
        ASSERT_TRUE(m_sim.Bind(SimPath().c_str())) << SimPath();
        m_sim.KvSimReset();
        DeleteRegTree(kCompanyKey);
        DeleteRegTree("Software\\Korvanta");
    }

    // The slot's registry binding to a serial number, kept until EndSim.
    void BindSlot(int slot, const char* serialNumber)
    {
        if (!m_setup)
            m_setup.reset(new CameraSetup());
        m_setup->BindSlot(SlotClsidOf(slot), serialNumber);
    }

    // A camera that fails to open shows a message box; the catcher keeps it from blocking the
    // test, and EndSim fails the test on any box beyond m_expectedBoxes.
    void CatchBoxes() { m_boxes.reset(new MessageBoxCatcher()); }

    // The simulator's cameras for the next opens.
    void UseSimIni(const char* ini)
    {
        if (m_iniPath.empty())
            m_iniPath = NewTempFile("kvs");
        ASSERT_TRUE(UseSimConfig(m_sim, m_iniPath, ini));
    }

    // No camera left open, no box but those expected; the simulator reset, its configuration
    // file and the slot bindings removed.
    void EndSim(const char* leftOpen = "a camera was left open")
    {
        EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0) << leftOpen;
        if (m_boxes) {
            if (m_boxes->Count() != m_expectedBoxes) {
                std::string shown;
                for (const CaughtBox& box : m_boxes->Boxes())
                    shown += "\n  " + box.caption + ": " + box.text;
                ADD_FAILURE() << m_boxes->Count() << " message boxes, " << m_expectedBoxes
                              << " expected:" << shown;
            }
            m_boxes.reset();
        }
        m_sim.KvSimSetConfigPath(nullptr);
        if (!m_iniPath.empty()) {
            DeleteFileA(m_iniPath.c_str());
            m_iniPath.clear();
        }
        m_sim.KvSimReset();
        m_setup.reset();
    }

    KvSimApi m_sim;
    std::unique_ptr<CameraSetup> m_setup;
    std::unique_ptr<MessageBoxCatcher> m_boxes;
    size_t m_expectedBoxes = 0;

private:
    std::string m_iniPath;
};

}  // namespace kvtest
