/*
 * Drives the display device layer over a simulated USB-ISS adapter, from the port scan down to the
 * registers of a simulated Y6 controller. The fixture maps COM names to pseudo-terminals through
 * environment variables, and MonCommInit scans them and fills a slot with the handle the tests
 * use. Results are checked on both sides: what the calls return, and what the adapter or
 * controller recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ch341/ch341dll.h"
#include "display/device/dev_clock.h"
#include "display/device/mon_comm.h"
#include "display/device/usb_iss.h"
#include "display/device/y6_regs.h"
#include "nvapi/nvapi.h"
#include "usbisssim/usbisssim.h"
#include "y6sim/y6sim.h"

namespace {

// Real time, but each pause is stretched: the adapter simulator is a thread
// that a loaded machine may schedule late, and the scan gives an adapter only
// three short polls to answer.
class PatientClock : public DevClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // A pause of 10 ms takes 50 ms of real time, and NowMs, which is not scaled, sees all of it.
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms * 5)); }
};

// COM3 is the simulated adapter; COM1 a port that never answers.
class IssLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no CH341 device and no GPU present, the scan is left with the serial adapter.
    Ch341UseDevice(nullptr);
    NvStandinSetGpus({});
    SetDevClock(&clock);
    // The adapters must be started before their device paths are put into the environment.
    ASSERT_TRUE(adapter.Start());
    ASSERT_TRUE(mute.Start());
    mute.SetSilent(true);
    setenv("NOVIQ_COM_COM3", adapter.DevicePath().c_str(), 1);
    setenv("NOVIQ_COM_COM1", mute.DevicePath().c_str(), 1);
    tq_refresh_state_reset();
  }
  void TearDown() override {
    if (slots[0] != nullptr) MonComm_Free(slots[0]);
    Iss_ClearAdapters();
    unsetenv("NOVIQ_COM_COM3");
    unsetenv("NOVIQ_COM_COM1");
    // The clock is a member of this fixture, so the global pointer must be dropped before the
    // fixture is destroyed.
    SetDevClock(nullptr);
  }
  MonComm* Open() {
    // An ASSERT cannot be used in a function that returns a value, so the tests check the handle
    // for null themselves.
    EXPECT_EQ(MonCommInit(slots, 0, 0), 1);
    return slots[0];
  }

  PatientClock clock;
  y6sim::Device dev;
  // The adapter points to dev and is declared after it, so it is destroyed, and its thread
  // stopped, first.
  usbisssim::Adapter adapter{&dev};
  usbisssim::Adapter mute{nullptr};
  MonComm* slots[kMonCommMaxSlots] = {};
  const uint8_t A = kY6Address;
};

TEST_F(IssLink, ScanSkipsASilentPortAndSetsTheAdapterUp) {
  MonComm* h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->transport, MONCOMM_ISS);
  EXPECT_EQ(h->issSlot[0], 0);
  EXPECT_EQ(Iss_AdapterCount(), 1u);
  EXPECT_EQ(adapter.IoMode(), ISS_MODE_I2C);
  EXPECT_EQ(adapter.Pins(), 2) << "pin 2 high after the mode command";
  const auto muteLog = mute.Log();
  // A single logged command shows that the scan left the silent port without going on to set its
  // mode.
  ASSERT_EQ(muteLog.size(), 1u);
  EXPECT_EQ(muteLog[0], (std::vector<uint8_t>{0x5A, 0x01}));
}

TEST_F(IssLink, NoModeAnswerListsNoAdapterAndEndsTheScan) {
  adapter.SetNoModeAnswer(true);
  EXPECT_EQ(Iss_Scan(115200, 1000), 0);
  EXPECT_EQ(Iss_AdapterCount(), 0u);
}

TEST_F(IssLink, RegistersTravelOverTheAdapter) {
  MonComm* h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tq_chunk_size(h), 58u);
  uint32_t sn = 0;
  ASSERT_EQ(tq_read_sn(h, A, &sn), 0);
  EXPECT_EQ(sn, 0x0A0B0C0Du);
  std::vector<uint8_t> data(130);
  // The pattern makes a chunk at the wrong offset visible: bytes 58 apart differ by 174.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(tq_write(h, A, 0x2000, data.data(), 130), 130);
  const auto w = dev.Writes();
  // 130 bytes in chunks of 58 make writes of 58, 58 and 14, the second starting at 0x2000 + 58.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].reg, 0x2000u + 58);
  std::vector<uint8_t> back(130);
  ASSERT_EQ(tq_read(h, A, 0x2000, back.data(), 130), 130);
  EXPECT_EQ(back, data);
}

TEST_F(IssLink, FilmIsPinTwo) {
  MonComm* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tq_set_film(h, A, 0), 0);
  EXPECT_EQ(adapter.Pins(), 0);
  ASSERT_EQ(tq_set_film(h, A, 1), 0);
  EXPECT_EQ(adapter.Pins(), 2);
  ASSERT_EQ(tq_set_mode(h, A, 3), 0);
  ASSERT_EQ(tq_set_mode(h, A, 1), 0);
  EXPECT_EQ(adapter.Pins(), 2);
  ASSERT_EQ(tq_set_mode(h, A, 3), 0);
  EXPECT_EQ(adapter.Pins(), 0);
}

TEST_F(IssLink, RefusedWriteIsAFailure) {
  MonComm* h = Open();
  ASSERT_NE(h, nullptr);
  // Only the controller is gone here; the adapter still answers and reports the refusal.
  dev.SetUnplugged(true);
  // The register address goes high byte first, the same 0xF447 as in the calls below.
  const uint8_t r[2] = {0xF4, 0x47};
  const uint8_t v = 1;
  EXPECT_NE(Iss_I2CWrite(0, A, r, 2, &v, 1), 0) << "the adapter answered NACK";
  EXPECT_EQ(tq_write(h, A, 0xF447, &v, 1), 0);
  uint8_t b = 0;
  EXPECT_EQ(tq_read(h, A, 0xF447, &b, 1), 0);
}

TEST_F(IssLink, PulledAdapterFailsTransfers) {
  MonComm* h = Open();
  ASSERT_NE(h, nullptr);
  adapter.Stop();
  uint32_t sn = 0;
  EXPECT_EQ(tq_read_sn(h, A, &sn), -1);
}

}  // namespace
