// The service starts the module program while a client wants eye tracking,
// starts it again when it dies and ends it after the put-off delay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace systest;
using Clock = std::chrono::steady_clock;

constexpr DWORD WAIT_MS = kStepMs;

// Module programs of this installation that run (pids).
std::vector<platform::ProcessId> ModulePids(const Installation& inst) {
  std::vector<platform::ProcessId> pids;
  for (platform::ProcessId pid : platform::FindProcessesByImage("NOVIQVaru.exe")) {
    std::error_code ec;
    if (fs::equivalent(platform::ProcessProgramPath(pid).parent_path(), inst.Dir(), ec)) pids.push_back(pid);
  }
  return pids;
}

int CountLines(const fs::path& file, const std::string& prefix) {
  std::istringstream in(ReadFile(file));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

Json::Value TurnEyeTrack(int option, uint32_t delay) {
  Json::Value m = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  m[NQS_KEY_ON_OFF_OPTION] = option;
  m[NQS_KEY_CONFIG] = 1;
  m[NQS_KEY_DELAY_TIME] = delay;
  return m;
}

TEST(EyeTrackModuleSystem, ModuleProgramFollowsTheClientsRequest) {
  Installation inst;
  inst.AddProgram("noviq_systest_module", "NOVIQVaru");
  ASSERT_TRUE(inst.StartService());
  const fs::path events = inst.Dir() / "module_events.txt";
  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  EXPECT_TRUE(ModulePids(inst).empty());

  ASSERT_TRUE(app->Send(TurnEyeTrack(1, 0)));
  Json::Value ack;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &ack, WAIT_MS));
  EXPECT_EQ(ack[NQS_KEY_ACTION_STATUS].asInt(), 0);
  EXPECT_EQ(ack[NQS_KEY_ON_OFF_OPTION].asInt(), 1);
  ASSERT_TRUE(WaitForFileText(events, "START", WAIT_MS));
  ASSERT_TRUE(WaitFor([&] { return ModulePids(inst).size() == 1; }, WAIT_MS));
  // Keep-alives come every third watchdog tick.
  EXPECT_TRUE(WaitForFileText(events, "KEEPALIVE", After(kKeepAliveMs)));

  // The module program dies: its missing client is noticed and it starts again.
  const platform::ProcessId first = ModulePids(inst).at(0);
  ASSERT_TRUE(platform::TerminateProcessById(first, 9));
  EXPECT_TRUE(WaitFor([&] { return CountLines(events, "START") == 2; }, After(kSupervisionMs + kMainLoopMs)));
  EXPECT_TRUE(WaitFor([&] {
    const auto pids = ModulePids(inst);
    return pids.size() == 1 && pids[0] != first;
  }, WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("Started EyeTrack module ok and wait for notice.", WAIT_MS));

  // Withdrawn with a 3 s delay: still running 1.5 s later, ended after the delay.
  // Only a start that its camera notice confirmed is closed that way (an
  // unconfirmed one waits for the 20 s time-out).
  ASSERT_TRUE(app->Send(TurnEyeTrack(0, 3000)));
  const auto withdrawn = Clock::now();
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &ack, WAIT_MS));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ModulePids(inst).size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return ModulePids(inst).empty(); }, After(3000 + kMainLoopMs)));
  EXPECT_GE(Clock::now() - withdrawn, std::chrono::milliseconds(3000));
  EXPECT_EQ(CountLines(events, "START"), 2);
  EXPECT_EQ(inst.ReadLogs().find("The ack of EyeTrack notice is timeout."), std::string::npos);
}

}  // namespace
