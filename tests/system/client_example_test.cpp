// The README's example client, run as a client developer would run it: python3
// against the real NOVIQService, with the simulated controller and a module
// client that sends the worked-example eye data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 5000;

void WriteFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The first ```python block of the README.
std::string ReadmeExample() {
  const std::string readme = ReadFile(fs::path(NOVIQ_SOURCE_DIR) / "README.md");
  const std::string open = "```python\n";
  const std::size_t start = readme.find(open);
  if (start == std::string::npos) return "";
  const std::size_t end = readme.find("```", start + open.size());
  return end == std::string::npos ? "" : readme.substr(start + open.size(), end - start - open.size());
}

TEST(ClientExample, TheReadmeClientRegistersAsksForEyeTrackingAndPrintsBroadcasts) {
  const std::string example = ReadmeExample();
  ASSERT_FALSE(example.empty()) << "README.md holds no ```python block";

  Installation inst;
  inst.AddProgram("y6sim");
  const fs::path fixture = fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini";
  ASSERT_TRUE(inst.Start("y6sim", {"--fixture", fixture.string()}));
  for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(inst.Dir() / "run" / "y6sim.port"));
  ASSERT_TRUE(inst.StartService());
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  ASSERT_NE(port, 0);
  const std::string portText = std::to_string(port);

  // The module the service starts for the request: its camera runs, and it
  // sends a sample four times a second for as long as the test may take.
  Json::Value camera = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  std::string script = "SEND " + ScriptLine(camera) + "\n";
  for (int i = 0; i < 480; ++i) script += "SLEEP 250\nSEND " + ScriptLine(WorkedExampleEyeData(1)) + "\n";
  WriteFile(inst.Dir() / "module.script", script);
  const fs::path moduleResult = inst.Dir() / "module.txt";
  WriteFile(inst.Dir() / "NOVIQVaru.args", portText + "\n5\n" + moduleResult.string() + "\n150000\n" +
                                               (inst.Dir() / "module.script").string() + "\n");
  inst.AddProgram("noviq_systest_client", "NOVIQVaru");

  // The tray switches the broadcast to mode 2, so it carries slant, pitch and view.
  Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  mode[NQS_KEY_BROADCAST_MODE] = 2;
  mode[NQS_KEY_STATISTICS_EN] = 0;
  mode[NQS_KEY_3DSHOW_EN] = 0;
  WriteFile(inst.Dir() / "tray.script", "SEND " + ScriptLine(mode) + "\n");
  const fs::path trayResult = inst.Dir() / "tray.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQTray");
  inst.Start("NOVIQTray", {portText, "7", trayResult.string(), "150000", (inst.Dir() / "tray.script").string()});
  ASSERT_TRUE(WaitForFileText(trayResult, "MSG 108", WAIT_MS));

  WriteFile(inst.Dir() / "client.py", example);
  std::string output;
  bool ran = false;
  // The device becomes ready at the watchdog's check (every 16 s): room for two.
  std::thread client([&] {
    ran = platform::RunProgramForOutput("/usr/bin/python3", {"client.py", "2"}, inst.Dir(), 65536, 90000, &output);
  });
  if (!WaitForFileText(moduleResult, "ACK 0", WAIT_MS)) inst.Start("NOVIQVaru");
  client.join();
  ASSERT_TRUE(ran) << "python3 could not be started";

  EXPECT_NE(output.find("registered\n"), std::string::npos) << output;
  EXPECT_NE(output.find("eye tracking on\n"), std::string::npos) << output;
  std::istringstream lines(output);
  int broadcasts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("broadcast ", 0) != 0) continue;
    ++broadcasts;
    EXPECT_NE(line.find("faces 1, left (-30.0, 10.0, 600.0), right (30.0, 10.0, 600.0)"), std::string::npos) << line;
    // The weaving of the worked example, as the service computes it.
    double slant = 0, pitch = 0, view = 0;
    const std::size_t at = line.find("slant ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "slant %lf, pitch %lf, view %lf", &slant, &pitch, &view), 3) << line;
    EXPECT_NEAR(slant, -0.775824, 2e-6);
    EXPECT_NEAR(pitch, 4.802202, 2e-6);
    EXPECT_NEAR(view, 11.33953, 6e-6);
  }
  EXPECT_EQ(broadcasts, 2) << output;
}

}  // namespace
