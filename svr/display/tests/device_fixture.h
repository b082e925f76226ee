// The display control on a simulated controller reached through the CH341
// stand-in, with its own registry and a clock that moves only on waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "testsupport/temp_dir.h"
#include "y6sim/y6sim.h"

// The clock and the simulated controller are members whose addresses are handed to global hooks,
// so they stay valid only between SetUp and TearDown.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>("y6dev_");
    dir = tmp_->path();
    // The registry path is set before the resets below, so a registry access during them lands in
    // the temporary folder.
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
  // The communication layer is reset while the simulated controller is still attached, and only
  // then are the pointers to the members cleared, because both members die with the fixture. The
  // folder goes last, once the environment no longer names it.
  void TearDown() override {
    Y6Comm_ResetForTest();
    Ch341UseDevice(nullptr);
    SetDevClock(nullptr);
    unsetenv("NOVIQ_REGISTRY");
    tmp_.reset();
  }
  uint32_t Status() {
    uint32_t s = 0;
    Y6Device_GetStatus(&s);
    return s;
  }
  uint32_t Status0() { return GetStatusWords().word[SW_STATUS_0]; }
  // Both texts must match exactly, so a test can tell one recorded action from a repeated one.
  int CountActions(const std::string& action, const std::string& value) {
    int n = 0;
    for (const auto& a : GetStatActions())
      if (a.ACTION == action && a.VALUE == value) ++n;
    return n;
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  std::filesystem::path dir;
  FakeDevClock clock;
  y6sim::Device dev;
};
