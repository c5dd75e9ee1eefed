// What the camera tests share: the simulator's test control, bound to the library the module
// loads, and simulator configuration files written for one test.
#pragma once

#include "KvCameraSetup.h"
#include "KvSimFixture.h"
#include "KvSimTest.h"
#include "KvTestSupport.h"

#include "sim/KvSimControl.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace camtest {

using kvtest::SimPath;

// An INI file for the simulator, used by the CameraInit calls while the object lives.
class SimConfigFile {
public:
    SimConfigFile(KvSimApi& sim, const std::string& text) : m_sim(sim)
    {
        m_path = kvtest::NewTempFile("kvc");
        kvtest::UseSimConfig(m_sim, m_path, text);
    }
    ~SimConfigFile()
    {
        m_sim.KvSimSetConfigPath(nullptr);
        DeleteFileA(m_path.c_str());
    }
    SimConfigFile(const SimConfigFile&) = delete;
    SimConfigFile& operator=(const SimConfigFile&) = delete;

private:
    KvSimApi& m_sim;
    std::string m_path;
};

// Each test starts with a clean simulator (no faults, empty call log, built-in cameras) and no
// settings left from another program.
class SimTest : public ::testing::Test, protected kvtest::SimFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartSim()); }
    void TearDown() override { EndSim(); }
    int Calls(const char* operation) { return m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, operation); }
};

}  // namespace camtest
