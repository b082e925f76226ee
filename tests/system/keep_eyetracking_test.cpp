// With ET_KEEP_RUNNING 1 the service keeps eye tracking on by itself: its own
// loopback client asks for it after its start delay, and the module program
// starts and keeps running with no other client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "harness.h"
#include "harness_registry.h"

namespace {

using namespace systest;
using Clock = std::chrono::steady_clock;

constexpr DWORD WAIT_MS = 5000;

int CountLines(const fs::path& file, const std::string& prefix) {
  std::istringstream in(ReadFile(file));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Module programs of this installation that run (pids).
std::vector<platform::ProcessId> ModulePids(const Installation& inst) {
  std::vector<platform::ProcessId> pids;
  for (platform::ProcessId pid : platform::FindProcessesByImage("NOVIQVaru.exe")) {
    std::error_code ec;
    if (fs::equivalent(platform::ProcessProgramPath(pid).parent_path(), inst.Dir(), ec)) pids.push_back(pid);
  }
  return pids;
}

// A module program outlives a service that is killed: at the end of a test the
// service goes first, then the module programs it started.
struct EndService {
  Installation& inst;
  platform::ChildProcess* svc = nullptr;
  ~EndService() {
    if (svc != nullptr) {
      svc->Terminate(1);
      svc->Wait(WAIT_MS);
    }
    for (platform::ProcessId pid : ModulePids(inst)) platform::TerminateProcessById(pid, 1);
  }
};

void Prepare(Installation& inst, uint32_t keepRunning) {
  inst.SetConsoleSession("0");
  inst.AddProgram("noviq_systest_module", "NOVIQVaru");
  ASSERT_TRUE(WriteRegDword("SOFTWARE\\NOVIQ\\Eyetrack", "ET_KEEP_RUNNING", keepRunning));
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NQSERVER", "1285", 5), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "2", 2), ERROR_SUCCESS);
}

TEST(KeepEyeTrackingSystem, ModuleStartsAfterTheClientsDelayAndKeepsRunning) {
  Installation inst;
  Prepare(inst, 1);
  const fs::path events = inst.Dir() / "module_events.txt";
  const auto start = Clock::now();
  EndService end{inst};
  end.svc = inst.StartService();
  ASSERT_TRUE(end.svc);
  ASSERT_TRUE(WaitFor([&] { return CountLines(events, "START") == 1; }, 30000 + 30000)) << inst.ReadLogs();
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 29.0);
  const std::string log = inst.ReadLogs();
  EXPECT_NE(log.find("Client successfully connected."), std::string::npos);
  EXPECT_NE(log.find("Keep Eyetracking ON."), std::string::npos);
  // Its request stays: the module is neither closed nor started again.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(CountLines(events, "START"), 1);
  EXPECT_EQ(CountLines(events, "CLOSED"), 0);
  EXPECT_EQ(ModulePids(inst).size(), 1u);
}

TEST(KeepEyeTrackingSystem, OffMeansNoClient) {
  Installation inst;
  Prepare(inst, 0);
  EndService end{inst};
  end.svc = inst.StartService();
  ASSERT_TRUE(end.svc);
  EXPECT_TRUE(inst.WaitForLog("Do NOT create NQClientThread.", WAIT_MS));
  EXPECT_EQ(inst.ReadLogs().find("Create NQClientThread OK."), std::string::npos);
}

// scripts/run sets the value with the reg stand-in.
TEST(KeepEyeTrackingSystem, RegStandInWritesTheValue) {
  Installation inst;
  inst.AddProgram("reg");
  const struct {
    std::vector<std::string> args;
    long exitCode;
    uint32_t stored;  // 99: nothing stored
  } cases[] = {
      {{"add", "HKLM\\SOFTWARE\\NOVIQ\\Eyetrack", "/v", "ET_KEEP_RUNNING", "/t", "REG_DWORD", "/d", "1", "/f"}, 0, 1},
      {{"add", "HKLM\\SOFTWARE\\NOVIQ\\Eyetrack", "/v", "ET_KEEP_RUNNING", "/t", "REG_DWORD", "/d", "x"}, 1, 1},
      {{"add", "HKCU\\SOFTWARE\\NOVIQ\\Eyetrack", "/v", "ET_KEEP_RUNNING", "/t", "REG_DWORD", "/d", "0"}, 1, 1},
      {{"add", "HKLM\\SOFTWARE\\NOVIQ\\Eyetrack", "/v", "ET_KEEP_RUNNING", "/t", "REG_DWORD", "/d", "0"}, 0, 0},
  };
  for (const auto& c : cases) {
    platform::ChildProcess* p = inst.Start("reg", c.args);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitExit(p, WAIT_MS), c.exitCode);
    uint32_t v = 99;
    ReadRegDword("SOFTWARE\\NOVIQ\\Eyetrack", "ET_KEEP_RUNNING", &v);
    EXPECT_EQ(v, c.stored);
  }
  // The installation folder, as an installer records it for the statistics' stat.cfg.
  platform::ChildProcess* p =
      inst.Start("reg", {"add", "HKLM\\SOFTWARE\\NOVIQ", "/v", "Install_Dir", "/t", "REG_SZ", "/d", "/opt/noviq", "/f"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitExit(p, WAIT_MS), 0);
  char dir[64] = {};
  ASSERT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ", "Install_Dir", dir, sizeof dir, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(dir, "/opt/noviq");
}

}  // namespace
