// The platform families and the film control with a private registry and log,
// a clock the test moves, the simulated platform-0 monitor and clients that
// record what the service sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/protocol.h"
#include "core/client_table.h"
#include "core/notices.h"
#include "core/state_store.h"
#include "core/tests/road_test_util.h"
#include "display/families/families_clock.h"
#include "display/families/film_control.h"
#include "display/families/monitor_film.h"
#include "display/families/platform_families.h"
#include "kestrum/kestrum.h"
#include "monsim/monsim.h"
#include "platform/registry.h"

class FamiliesTest : public ::testing::Test {
 protected:
  using Guard = std::lock_guard<CritSec>;

  void SetUp() override {
    char tmpl[] = "/tmp/nqfamilies.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The registry path and the log folder must be in place before logging and the shared state
    // are set up, so that nothing reaches the real ones.
    setenv(platform::kRegistryPathEnv, (dir / "registry.db").c_str(), 1);
    std::filesystem::create_directory(dir / "log");
    LogConfig cfg = ServiceLogConfig();
    cfg.folder = dir;
    LogInit(cfg);
    LogSetLevel(3, 0);
    ResetSharedState();
    ResetPeerPoll();
    ResetFilmControl();
    ResetMonitorFilm();
    // Both hooks capture this fixture. Sleeping only adds to slept and leaves now alone, so a test
    // has to move the clock itself.
    SetFamiliesClock([this] { return now; });
    SetFamiliesSleep([this](uint32_t ms) { slept += ms; });
    KestrumUseMonitor(&monitor);
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }
  // The clients go first, under their lock, which is released before the other resets. The monitor
  // and the clock hooks are detached while the members they use still exist, and the log is closed
  // before its folder is removed.
  void TearDown() override {
    {
      Guard lock(g_csClients);
      ClientManage::ClearAll();
    }
    KestrumUseMonitor(nullptr);
    SetFamiliesSleep(nullptr);
    SetFamiliesClock(nullptr);
    ResetMonitorFilm();
    ResetFilmControl();
    ResetPeerPoll();
    ResetSharedState();
    LogClose();
    unsetenv(platform::kRegistryPathEnv);
    // The error code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Sets both indexes alike, so the change is not taken for a pending platform switch.
  static void Platform(int idx) {
    Guard lock(g_csPlatform);
    g_PlatformSelection.curPlatformIdx = idx;
    g_PlatformSelection.reqPlatformIdx = idx;
  }
  std::string Logs() const {
    std::ifstream f(LogCurrentFile());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int CountLog(const std::string& text) const {
    const std::string logs = Logs();
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  // Keeps the order of arrival. A message without the key reads as 0 and is left out unless 0 is
  // asked for.
  static std::vector<Json::Value> Of(const roadtest::Peer& p, int serverMsg) {
    std::vector<Json::Value> out;
    for (const Json::Value& m : p.conn->Received()) {
      if (m[NQS_KEY_SERVER_MSG].asInt() == serverMsg) out.push_back(m);
    }
    return out;
  }
  // The type is not taken from the peer, so a caller must pass it for a peer that is not an APP1
  // client.
  static void WantFilm(const roadtest::Peer& p, int on, int type = CLIENT_TYPE_APP1) {
    Guard lock(g_csClients);
    ClientManage::SetFilmRequest(p.id, type, on);
  }
  static int FilmRequestOf(const roadtest::Peer& p) { return roadtest::SlotOf(p.id).filmRequest; }
  // The film status is in bits 24 to 27, just below the eye-tracking status: 0x05000000 gives 5.
  static uint32_t FilmStatus() { return (GetStatusWords().word[SW_STATUS_0] >> 24) & 0xFu; }

  std::filesystem::path dir;
  uint64_t now = 7000000;
  uint64_t slept = 0;  // milliseconds the code under test asked to sleep
  monsim::Monitor monitor;
};
