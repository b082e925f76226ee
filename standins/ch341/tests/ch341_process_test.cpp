/*
 * Exercises the CH341 bridge calls in two settings: against a separately started y6sim process and
 * against a device bound inside the test. The process fixture creates a temporary folder, names it
 * in NOVIQ_INSTALL_DIR, and finds both the port file and the write log there. Each test opens
 * device 0 before it transfers, and teardown closes the device before it ends the process and
 * deletes the folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ch341/ch341dll.h"
#include "platform/process.h"
#include "testsupport/temp_dir.h"
#include "y6sim/y6sim.h"

namespace fs = std::filesystem;

namespace {

class Ch341Process : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<testsupport::TempDir>("ch341test_");
    dir = tmp->path();
    setenv("NOVIQ_INSTALL_DIR", dir.c_str(), 1);
    Ch341UseDevice(nullptr);
  }
  void TearDown() override {
    CH341CloseDevice(0);
    Stop();
    unsetenv("NOVIQ_INSTALL_DIR");
    tmp.reset();
  }
  void Start() {
    // The port file outlives a stopped simulator, so a leftover one would end the wait below
    // before the new process has written its own.
    fs::remove(dir / "run" / "y6sim.port");
    sim = platform::StartProcess(fs::path(NOVIQ_BIN_DIR) / "y6sim", {"--writes", (dir / "writes.txt").string()}, dir);
    ASSERT_NE(sim, nullptr);
    // Waits at most 500 times 10 ms, about five seconds, for the port file to appear.
    for (int i = 0; i < 500 && !fs::exists(dir / "run" / "y6sim.port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "run" / "y6sim.port"));
  }
  void Stop() {
    if (sim) {
      sim->Terminate(1);
      sim->Wait(5000);
      sim.reset();
    }
  }
  std::string Writes() {
    std::ifstream in(dir / "writes.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<testsupport::TempDir> tmp;
  fs::path dir;
  std::unique_ptr<platform::ChildProcess> sim;
};

TEST_F(Ch341Process, NoSimulatorNoBridge) { EXPECT_EQ(CH341OpenDevice(0), CH341_INVALID_HANDLE); }

TEST_F(Ch341Process, TransfersReachTheSimulatorProcessUntilItStops) {
  Start();
  ASSERT_NE(CH341OpenDevice(0), CH341_INVALID_HANDLE);
  // Bytes 0xF4 0x47 name the register and the rest is data, so the simulator's log shows "0F447:
  // 05 01".
  const uint8_t w[] = {0xBA, 0xF4, 0x47, 0x05, 0x01};
  ASSERT_NE(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0);
  const uint8_t r[] = {0xBA, 0xF4, 0x47};
  uint8_t back[4] = {};
  ASSERT_NE(CH341StreamI2C(0, sizeof r, r, 4, back), 0);
  EXPECT_EQ(back[2], 5);
  EXPECT_NE(Writes().find("0F447: 05 01"), std::string::npos);
  const uint8_t wrongAddress[] = {0xB0, 0xF4, 0x47, 0x05};
  EXPECT_EQ(CH341StreamI2C(0, sizeof wrongAddress, wrongAddress, 0, nullptr), 0) << "NACK";
  EXPECT_NE(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0) << "a NACK keeps the link";

  Stop();
  EXPECT_EQ(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0);
  CH341CloseDevice(0);
  EXPECT_EQ(CH341OpenDevice(0), CH341_INVALID_HANDLE) << "port file left behind, nobody listening";

  Start();
  ASSERT_NE(CH341OpenDevice(0), CH341_INVALID_HANDLE);
  EXPECT_NE(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0);
}

TEST(Ch341InProcess, BoundDeviceAnswers) {
  y6sim::Device dev;
  Ch341UseDevice(&dev);
  ASSERT_NE(CH341OpenDevice(0), CH341_INVALID_HANDLE);
  EXPECT_EQ(CH341OpenDevice(1), CH341_INVALID_HANDLE);
  const uint8_t w[] = {0xBA, 0xF4, 0x47, 0x09};
  EXPECT_NE(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0);
  EXPECT_EQ(dev.Phase(), 9);
  EXPECT_EQ(CH341StreamI2C(0, 0, w, 0, nullptr), 0);
  CH341CloseDevice(0);
  EXPECT_EQ(CH341StreamI2C(0, sizeof w, w, 0, nullptr), 0) << "closed";
  // The device is a local object, so it has to be unbound before it goes out of scope.
  Ch341UseDevice(nullptr);
}

}  // namespace
