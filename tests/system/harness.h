// Helpers of the system tests: a temporary installation folder with its own
// registry database, the built programs copied into it and started there, a TCP
// client of the service's protocol and window messages to the programs.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/wintypes.h"
#include "testsupport/temp_dir.h"

namespace systest {

namespace fs = std::filesystem;

// Where the build put the programs.
fs::path BinDir();

// A temporary installation folder (with log/ and config/) that this test process
// and every program it starts use: NOVIQ_REGISTRY names its registry.db and
// NOVIQ_INSTALL_DIR the folder itself. When it goes, the programs started
// through it that still run are stopped: the service by its stop message, the
// starter by the service manager's STOP, the others ended at once; then the
// folder is removed. The test fails when the service or the starter does not end
// with 0 on being stopped, or when any program of the folder left a sanitizer
// report (sanitizer builds write them under the folder's sanitizer/).
class Installation {
 public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const fs::path& Dir() const { return dir_; }
  fs::path RegistryFile() const { return dir_ / "registry.db"; }

  // Copies the built program `buildName` to `installName` (a path relative to
  // the folder; default the same name). Copies, never links: the service judges
  // peers by the program file they run.
  fs::path AddProgram(const std::string& buildName, const std::string& installName = "");

  // Starts a program of the folder with the folder as working folder. The
  // process stays owned by the installation (ended at its end).
  platform::ChildProcess* Start(const std::string& installName, const std::vector<std::string>& args = {});

  // Adds NOVIQService and starts it; waits until it listens (port written to the
  // registry). nullptr when it did not come up within timeoutMs.
  platform::ChildProcess* StartService(DWORD timeoutMs = 10000);

  // The system bus of the programs (DBUS_SYSTEM_BUS_ADDRESS). An installation
  // starts with an address where no bus answers, so that the session setting
  // stands and the machine's own logind is never reached.
  void SetSystemBus(const std::string& address);

  // The console session setting of the folder (run/console_session): a session
  // id or "none", optionally followed by the session's user ("1 nobody").
  void SetConsoleSession(const std::string& setting);

  // The service's port from NOVIQ_PortIdx, once it is written (0 on time-out).
  uint16_t WaitServicePort(DWORD timeoutMs);
  // NOVIQ_PortIdx, or -1 while absent.
  int PortIdx() const;

  // The running processes of a program of the folder, by its image name ("NOVIQTray.exe").
  std::vector<platform::ProcessId> Pids(const std::string& image) const;

  // All of today's log files of the folder, one text.
  std::string ReadLogs() const;
  // Waits until the logs hold `text`.
  bool WaitForLog(const std::string& text, DWORD timeoutMs) const;

 private:
  struct Started {
    std::string name;
    std::unique_ptr<platform::ChildProcess> process;
  };
  void StopStarted();
  void CheckSanitizerReports() const;

  testsupport::TempDir tmp_;
  fs::path dir_;
  std::vector<Started> processes_;
};

// A client connection to the service.
class Client {
 public:
  // Connects to 127.0.0.1:port; nullptr on failure.
  static std::unique_ptr<Client> Connect(uint16_t port, DWORD timeoutMs = 3000);

  bool SendRaw(std::string_view bytes);
  bool Send(const Json::Value& msg) { return SendRaw(NqsFrameMessage(msg)); }
  // Exactly n bytes as they arrive (for byte-exact checks); fewer on time-out.
  std::string ReceiveBytes(std::size_t n, DWORD timeoutMs);
  // The next NUL-framed message; false on time-out or when the service closed.
  bool Receive(Json::Value* msg, DWORD timeoutMs);
  // The next message with this SERVER_MSG (others skipped); false when none came.
  bool ReceiveMsg(int serverMsg, Json::Value* msg, DWORD timeoutMs);
  // True once the service has closed the connection (within the time-out).
  bool WaitClosed(DWORD timeoutMs);
  // Sends SERVER_MSG 3 then 2 with this type and returns ACTION_STATUS of the
  // answer 4 (or 99 when none came).
  int Register(int clientType, DWORD timeoutMs = 3000);

  platform::TcpConnection& Tcp() { return *tcp_; }

 private:
  explicit Client(std::unique_ptr<platform::TcpConnection> tcp);
  std::unique_ptr<platform::TcpConnection> tcp_;
  NqsDeframer deframer_;
  std::vector<Json::Value> pending_;
  bool closed_ = false;
};

// Posts a window message to a window of the installation (its title).
bool PostWindowMessage(const std::string& title, UINT message, WPARAM wParam, LPARAM lParam);

// Waits up to timeoutMs for a process to end; its exit code, or -1 when it still runs.
long WaitExit(platform::ChildProcess* process, DWORD timeoutMs);

// Stops a running service as the starter does (its window's stop message) and
// waits for it; ends it at once when it is still running after that. Its exit
// code, or -1 when it had to be ended.
long StopService(platform::ChildProcess* service);

// Limits of the system tests: the system's own periods, plus the room that a
// sanitizer build on two loaded cores needs for the work around them.
constexpr DWORD kMainLoopMs = 1500;      // the service's main loop waits up to this per turn
constexpr DWORD kKeepAliveMs = 3000;     // keep-alive to the module, every third watchdog tick
constexpr DWORD kSupervisionMs = 6000;   // the module supervision's look for a vanished module client
constexpr DWORD kReadyCheckMs = 16000;   // the watchdog's ready check after the service's start
constexpr DWORD kStarterCycleMs = 5000;  // the starter's look for a running service
constexpr DWORD kStopWaitMs = 1500;      // the starter's wait for the service to end
// One step of a running program that has no period of its own (a reply, a log
// line, a start-up): milliseconds on an idle machine, seconds under a loaded
// sanitizer build.
constexpr DWORD kStepMs = 10000;
// A period and the step that follows it.
constexpr DWORD After(DWORD periodMs) { return periodMs + kStepMs; }
// The device ready: the service's start-up, the ready check and its work.
constexpr DWORD kReadyWaitMs = kReadyCheckMs + 2 * kStepMs;

// Waits until done() holds, looking every 50 ms; its last answer.
bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs);

// Reads a whole text file ("" when missing).
std::string ReadFile(const fs::path& file);
// Waits until a file holds `text`.
bool WaitForFileText(const fs::path& file, const std::string& text, DWORD timeoutMs);
// Each register byte as y6sim's record of writes ("RRRRR: XX XX ..." lines, a
// write of n bytes covering n registers from its first) last wrote it.
std::map<uint32_t, uint8_t> LastRegisterWrites(const std::string& text);

// A message as one line of the test client's script: its FastWriter text without
// the line feed.
std::string ScriptLine(const Json::Value& msg);

// SERVER_MSG 41 of the centred viewer (the Morlen Tobii worked example) from the
// module; with faceNum 0 the eye positions are placeholders.
Json::Value WorkedExampleEyeData(int faceNum);

// Ends, when it goes, the service (by its stop message, as the installation
// does) and then the module programs (NOVIQVaru) it started in the
// installation: a module left running holds up every later service on the
// machine.
class ModuleReaper {
 public:
  ModuleReaper(const Installation& inst, platform::ChildProcess* service) : inst_(inst), service_(service) {}
  ~ModuleReaper();
  ModuleReaper(const ModuleReaper&) = delete;
  ModuleReaper& operator=(const ModuleReaper&) = delete;

 private:
  const Installation& inst_;
  platform::ChildProcess* service_;
};

}  // namespace systest
