// A transport handle on the CH341 stand-in bound to an in-process simulated
// controller, with a clock that moves only when the code waits.
#pragma once

#include <gtest/gtest.h>

#include "ch341/ch341dll.h"
#include "display/device/dev_clock.h"
#include "display/device/mon_comm.h"
#include "display/device/y6_regs.h"
#include "nvapi/nvapi.h"
#include "y6sim/y6sim.h"

class SimLink : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDevClock(&clock);
    NvStandinSetGpus({});
    Ch341UseDevice(&dev);
    tq_refresh_state_reset();
    g_DdcChunk = 120;
    ASSERT_EQ(MonCommInit(slots, 0, 0), 1);
    h = slots[0];
    ASSERT_EQ(h->transport, MONCOMM_CH341);
    dev.ClearLog();
  }
  void TearDown() override {
    MonComm_Free(slots[0]);
    Ch341UseDevice(nullptr);
    SetDevClock(nullptr);
  }
  std::vector<uint8_t> Data(uint32_t reg) {
    const auto w = dev.WritesTo(reg);
    return w.empty() ? std::vector<uint8_t>{} : w.back().data;
  }

  FakeDevClock clock;
  y6sim::Device dev;
  MonComm* slots[kMonCommMaxSlots] = {};
  MonComm* h = nullptr;
  const uint8_t A = kY6Address;
};
