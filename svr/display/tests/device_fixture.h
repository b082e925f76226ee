// The display control on a simulated controller reached through the CH341
// stand-in, with its own registry and a clock that moves only on waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ch341/ch341dll.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "display/device/dev_clock.h"
#include "display/device/y6_comm.h"
#include "display/device/y6_device.h"
#include "display/device/y6_regs.h"
#include "nvapi/nvapi.h"
#include "platform/process.h"
#include "y6sim/y6sim.h"

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          (std::string("y6dev_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(platform::CurrentProcessId()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("NOVIQ_REGISTRY", (dir / "registry.db").c_str(), 1);
    SetDevClock(&clock);
    NvStandinSetGpus({});
    Ch341UseDevice(&dev);
    Y6Comm_ResetForTest();
    Y6Device_Reset();
    ResetSharedState();
    RemoveStatActions(-1);
    tq_refresh_state_reset();
    g_DeviceAttachWanted = 0;
    g_AttachFailCount = 0;
    g_EtStatusCode = 0;
    g_ViewOffset = 0.0f;
    g_3DOnStart = 0;
    g_3DOnTotal = 0;
  }
  void TearDown() override {
    Y6Comm_ResetForTest();
    Ch341UseDevice(nullptr);
    SetDevClock(nullptr);
    unsetenv("NOVIQ_REGISTRY");
    std::filesystem::remove_all(dir);
  }
  uint32_t Status() {
    uint32_t s = 0;
    Y6Device_GetStatus(&s);
    return s;
  }
  uint32_t Status0() { return GetStatusWords().word[SW_STATUS_0]; }
  int CountActions(const std::string& action, const std::string& value) {
    int n = 0;
    for (const auto& a : GetStatActions())
      if (a.ACTION == action && a.VALUE == value) ++n;
    return n;
  }

  std::filesystem::path dir;
  FakeDevClock clock;
  y6sim::Device dev;
};
