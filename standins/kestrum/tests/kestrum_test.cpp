/*
 * Drives the Kestrum calls against a simulated monitor loaded from a fixture, then checks the
 * monitor's own record of what reached it. The helpers build raw 16-byte messages, so the tests
 * cover the byte layout as well as the return codes. A separate test feeds faulty fixture texts to
 * the monitor's loader.
 */
#include "kestrum/kestrum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monsim/monsim.h"

namespace {

const std::string kFixture = std::string(NOVIQ_SOURCE_DIR) + "/sim/monitor/fixtures/monitor_default.ini";

class Kestrum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(monitor.LoadFixture(kFixture));
    KestrumUseMonitor(&monitor);
  }
  void TearDown() override {
    // Close has to come first: detaching the monitor forgets the open link, and a later close
    // would no longer reach the monitor.
    KestrumClose();
    KestrumUseMonitor(nullptr);
  }
  static int Handshake(uint16_t* answer) {
    uint8_t buf[KESTRUM_BUFFER_SIZE] = {};
    // Low byte first: 0x4B51 goes out as 0x51, 0x4B.
    buf[0] = KESTRUM_HANDSHAKE & 0xFF;
    buf[1] = KESTRUM_HANDSHAKE >> 8;
    const int r = KestrumTransfer(KESTRUM_MONITOR_ADDRESS, buf);
    *answer = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
    return r;
  }
  static int Film(uint8_t on) {
    uint8_t buf[KESTRUM_BUFFER_SIZE] = {0x82, 0xA8, 0x81, on};
    return KestrumTransfer(KESTRUM_MONITOR_ADDRESS, buf);
  }
  // The EEPROM as the service reads it: 32 requests of 8 bytes.
  static std::vector<uint8_t> ReadAll() {
    std::vector<uint8_t> out;
    for (int offset = 0; offset < 256; offset += 8) {
      // The offset runs from 0 to 248, so it always fits its single byte.
      uint8_t buf[KESTRUM_BUFFER_SIZE] = {0x82, 0xA8, 0x82, static_cast<uint8_t>(offset), 8};
      // One failed request discards everything read so far, so an empty result means failure.
      if (KestrumTransfer(KESTRUM_MONITOR_ADDRESS, buf) != 0) return {};
      // The answer overwrites the message from byte 3 on, which puts the 8 data bytes at 3 to 10.
      out.insert(out.end(), buf + 3, buf + 11);
    }
    return out;
  }
  monsim::Monitor monitor;
};

TEST_F(Kestrum, OpenHandshakeFilmAndClose) {
  ASSERT_EQ(KestrumOpen(), 0);
  uint32_t info = 0;
  EXPECT_EQ(KestrumQueryInfo(&info), 0);
  EXPECT_EQ(info, 1u);
  uint16_t answer = 0;
  ASSERT_EQ(Handshake(&answer), 0);
  EXPECT_EQ(answer, KESTRUM_HANDSHAKE_ANSWER);
  EXPECT_EQ(Film(1), 0);
  EXPECT_TRUE(monitor.Film());
  EXPECT_EQ(Film(0), 0);
  EXPECT_FALSE(monitor.Film());
  EXPECT_EQ(monitor.FilmCommands(), (std::vector<uint8_t>{1, 0}));
  KestrumClose();
  EXPECT_FALSE(monitor.IsOpen());
  EXPECT_EQ(monitor.Closes(), 1);
}

TEST_F(Kestrum, EepromServesTheFixtureTexts) {
  ASSERT_EQ(KestrumOpen(), 0);
  const std::vector<uint8_t> bytes = ReadAll();
  ASSERT_EQ(bytes.size(), 256u);
  // Building a string from the address stops at the first zero byte, so this also needs the text
  // to be terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32])), "NQ-SIM-EID-0001");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[176])), "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(bytes[0], 0xFF);  // the fixture's fill
  EXPECT_EQ(monitor.EepromReads(), 32);
}

TEST_F(Kestrum, FailuresOfTheLink) {
  uint16_t answer = 0;
  // Not open yet.
  EXPECT_EQ(Handshake(&answer), -1);
  EXPECT_EQ(Film(1), -1);
  ASSERT_EQ(KestrumOpen(), 0);
  uint8_t other[KESTRUM_BUFFER_SIZE] = {0x82, 0xA8, 0x81, 1};
  EXPECT_EQ(KestrumTransfer(0x70, other), -1) << "no monitor at that address";
  uint8_t unknown[KESTRUM_BUFFER_SIZE] = {0x10, 0x20};
  EXPECT_EQ(KestrumTransfer(KESTRUM_MONITOR_ADDRESS, unknown), -2);
  // 252 + 8 = 260, four bytes past the end.
  uint8_t past[KESTRUM_BUFFER_SIZE] = {0x82, 0xA8, 0x82, 252, 8};
  EXPECT_EQ(KestrumTransfer(KESTRUM_MONITOR_ADDRESS, past), -2) << "beyond the 256 bytes";
  EXPECT_EQ(KestrumTransfer(KESTRUM_MONITOR_ADDRESS, nullptr), -1);
  // Neither the film command sent before opening nor the one sent to address 0x70 may have reached
  // the monitor.
  EXPECT_TRUE(monitor.FilmCommands().empty());

  monitor.SetHandshakeAnswer(false);
  // The transfer itself succeeds although the monitor stays silent; only the answer word differs.
  ASSERT_EQ(Handshake(&answer), 0);
  EXPECT_NE(answer, KESTRUM_HANDSHAKE_ANSWER);
  monitor.SetFailReads(true);
  EXPECT_TRUE(ReadAll().empty());
  KestrumClose();

  monitor.SetPlugged(false);
  EXPECT_NE(KestrumOpen(), 0);
  KestrumUseMonitor(nullptr);
  EXPECT_NE(KestrumOpen(), 0);
  // Starts at a value the query never writes, so the 0 below must come from the call.
  uint32_t info = 7;
  EXPECT_EQ(KestrumQueryInfo(&info), 0);
  EXPECT_EQ(info, 0u);
}

TEST(MonitorFixture, BadFixturesAreRefused) {
  // Each text must be refused for its own fault, such as 0x100, which does not fit one byte. The
  // long ones follow from the offsets 32 and 176 read above: 144 letters fill bytes 32 to 175 and
  // leave no room for a terminator before 176.
  const std::vector<std::string> texts = {
      "eid\n", "colour=red\n", "fill=0x100\n", "fill=\n",
      "prodid=" + std::string(80, 'P') + "\n",  // past byte 255
      "eid=" + std::string(144, 'E') + "\n",    // runs into the ProdID field
  };
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/monsim.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path file = std::filesystem::path(dir) / "fixture.ini";
  for (const std::string& text : texts) {
    // Opening for output truncates the file, so each text replaces the one before.
    std::ofstream(file) << text;
    monsim::Monitor m;
    std::string error;
    EXPECT_FALSE(m.LoadFixture(file.string(), &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  monsim::Monitor m;
  EXPECT_FALSE(m.LoadFixture((std::filesystem::path(dir) / "missing.ini").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
