// The 3D film end to end on platform 1: NOVIQService with y6sim behind the
// USB-ISS link (a simulated adapter on a pseudo-terminal mapped to COM3). A
// client's film request switches the adapter's pin 2 and its status notices and
// status words report the film opened; its withdrawal with a put-off delay clears
// the pin no earlier than the delay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace systest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr DWORD WAIT_MS = 15000;
constexpr uint32_t FILM_PIN = 0x02;  // pin 2
constexpr uint32_t CLOSE_DELAY_MS = 1500;

uint32_t FilmStatusOf(const Json::Value& msg) { return (msg[NQS_KEY_STATUS_0].asUInt() >> 24) & 0xFu; }

class Film : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.AddProgram("y6sim");
    sim = inst.Start("y6sim", {"--fixture", (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string(),
                               "--usbiss", "COM3", "--no-ch341", "--pins", Pins().string()});
    ASSERT_NE(sim, nullptr);
    const fs::path ports = inst.Dir() / "run" / "com_ports";
    for (int i = 0; i < 1000 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ports));
    ASSERT_NE(inst.StartService(), nullptr);
    ASSERT_TRUE(inst.WaitForLog("Y6Device attached [0A0B0C0D] with 2D mode.", WAIT_MS)) << inst.ReadLogs();
  }
  fs::path Pins() const { return inst.Dir() / "pins.txt"; }
  // The adapter's pin byte as y6sim last logged it (-1 before any line).
  int PinByte() const {
    std::istringstream in(ReadFile(Pins()));
    int last = -1;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last = static_cast<int>(std::strtoul(line.c_str(), nullptr, 16));
    }
    return last;
  }
  bool WaitPin(bool on, DWORD timeoutMs) const {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      const int pins = PinByte();
      if (pins >= 0 && ((pins & FILM_PIN) != 0) == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static Json::Value TurnFilm(int on) {
    Json::Value msg = NqsNewMessage(NQS_MSG_TURN_3DFILM, CLIENT_TYPE_APP1);
    msg[NQS_KEY_ON_OFF_OPTION] = on;
    return msg;
  }

  Installation inst;
  platform::ChildProcess* sim = nullptr;
};

TEST_F(Film, ClientRequestSwitchesPinTwoAndTheDelayedWithdrawalClearsIt) {
  ASSERT_TRUE(WaitPin(false, WAIT_MS)) << "the film starts off";
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  ASSERT_NE(port, 0);
  auto client = Client::Connect(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Register(CLIENT_TYPE_APP1), 0);

  ASSERT_TRUE(client->Send(TurnFilm(1)));
  // Status notices until the film is reported open: 1 (opening), then 5.
  std::vector<uint32_t> film;
  Json::Value msg;
  while (film.empty() || film.back() != 5) {
    ASSERT_TRUE(client->ReceiveMsg(NQS_MSG_STATUS_CHANGED, &msg, WAIT_MS)) << inst.ReadLogs();
    film.push_back(FilmStatusOf(msg));
  }
  ASSERT_TRUE(WaitPin(true, WAIT_MS)) << inst.ReadLogs();
  int opening = 0;
  for (uint32_t f : film) opening += f == 1 ? 1 : 0;
  EXPECT_EQ(opening, 1);
  ASSERT_GE(film.size(), 2u);
  EXPECT_EQ(film[film.size() - 2], 1u) << "5 follows 1 directly";
  // Nothing more about the film while it stays on.
  while (client->ReceiveMsg(NQS_MSG_STATUS_CHANGED, &msg, 2000)) EXPECT_EQ(FilmStatusOf(msg), 5u);
  // Asked afterwards, the status words say the same.
  ASSERT_TRUE(client->Send(NqsNewMessage(NQS_MSG_GET_STATUS_WORDS, CLIENT_TYPE_APP1)));
  ASSERT_TRUE(client->ReceiveMsg(NQS_MSG_STATUS_WORDS, &msg, WAIT_MS)) << inst.ReadLogs();
  EXPECT_EQ(FilmStatusOf(msg), 5u);

  Json::Value off = TurnFilm(0);
  off[NQS_KEY_CONFIG] = 1;
  off[NQS_KEY_DELAY_TIME] = CLOSE_DELAY_MS;
  const auto sent = Clock::now();
  ASSERT_TRUE(client->Send(off));
  ASSERT_TRUE(WaitPin(false, WAIT_MS + CLOSE_DELAY_MS)) << inst.ReadLogs();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  EXPECT_GE(elapsed, static_cast<long long>(CLOSE_DELAY_MS));
  ASSERT_TRUE(client->ReceiveMsg(NQS_MSG_STATUS_CHANGED, &msg, WAIT_MS));
  while (FilmStatusOf(msg) != 6) ASSERT_TRUE(client->ReceiveMsg(NQS_MSG_STATUS_CHANGED, &msg, WAIT_MS));
}

}  // namespace
