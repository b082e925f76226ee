/*
 * Runs the programs under test from a temporary folder and plays their client, polling registry,
 * logs and sockets against deadlines instead of waiting for fixed times. An installation puts its
 * paths into the test process's environment, which the programs inherit when they start, so
 * settings must be made before a start. The environment is process wide: with two installations
 * alive, the one constructed last decides for programs started afterwards. A client turns the byte
 * stream into queued messages and hands them out in order of arrival. The teardown order matters:
 * whatever can restart a program is stopped before that program.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness_registry.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/window.h"
#include "testsupport/logind_mock.h"

namespace systest {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(DWORD ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

void SetEnv(const char* name, const std::string& value) {
  // The test process and every program it starts see the same setting.
  ::setenv(name, value.c_str(), 1);
}

// The sanitizers' option settings as the test process found them: each
// installation adds its own report path to them.
constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Read once, on the first call, which has to come before the first change to these variables. An
// unset variable is kept as "", so it is later unset again.
const std::vector<std::string>& OriginalSanitizerOptions() {
  static const std::vector<std::string> original = [] {
    std::vector<std::string> v;
    for (const char* name : kSanitizerOptions) {
      const char* value = std::getenv(name);
      v.emplace_back(value ? value : "");
    }
    return v;
  }();
  return original;
}

// Builds each value from the original one, so report paths of successive installations do not pile
// up. With "halt_on_error=1" and the prefix /tmp/x/report the result is
// "halt_on_error=1:log_path=/tmp/x/report". An empty prefix restores the original setting.
void SetSanitizerReportPath(const fs::path& prefix) {
  const std::vector<std::string>& original = OriginalSanitizerOptions();
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::string value = original[i];
    if (!prefix.empty()) value += (value.empty() ? "" : ":") + std::string("log_path=") + prefix.string();
    if (value.empty()) ::unsetenv(kSanitizerOptions[i]);
    else SetEnv(kSanitizerOptions[i], value);
  }
}

// Looks at the last path component only, so a program installed in a subfolder is recognised too.
bool IsProgram(const std::string& installName, const char* program) {
  return fs::path(installName).filename() == program;
}

}  // namespace

fs::path BinDir() { return fs::path(NOVIQ_SYSTEST_BIN_DIR); }

// The path is made canonical because the destructor compares it as text with program paths; a
// symbolic link in the temporary path could defeat that comparison. tmp_ is a member, so the
// folder outlasts the destructor's body.
Installation::Installation() : tmp_("noviq-systest-") {
  dir_ = fs::canonical(tmp_.path());
  fs::create_directories(dir_ / "log");
  fs::create_directories(dir_ / "config");
  SetEnv("NOVIQ_REGISTRY", RegistryFile().string());
  SetEnv("NOVIQ_INSTALL_DIR", dir_.string());
  SetSystemBus(testsupport::NoBusAddress(dir_ / "run"));
  // A report of a sanitizer build goes to a file of the folder, so that a
  // report of a program that went on or was ended is not lost in a log.
  fs::create_directories(dir_ / "sanitizer");
  SetSanitizerReportPath(dir_ / "sanitizer" / "report");
}

Installation::~Installation() {
  StopStarted();
  // Whatever the programs started from this folder (the service's module
  // programs and tray, a restarted service) ends with the test: a module
  // program left running anywhere makes every later service wait for it.
  const std::string prefix = dir_.string() + "/";
  // A program may start another one between the listing and its own end, so the processes are
  // listed again, up to three times. The processes of one pass share a single limit of 5 s.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<platform::ProcessId> left;
    for (const auto& e : platform::ListProcesses()) {
      // The prefix ends in a slash, so a folder such as /tmp/ab is not taken for /tmp/a. Programs
      // in subfolders match as well.
      if (platform::ProcessProgramPath(e.pid).string().rfind(prefix, 0) == 0) left.push_back(e.pid);
    }
    if (left.empty()) break;
    for (auto pid : left) platform::TerminateProcessById(pid, 1);
    const auto deadline = Deadline(5000);
    for (auto pid : left) {
      while (platform::IsProcessRunning(pid) && Clock::now() < deadline) Pause();
    }
  }
  // Read only after the programs were ended, so that reports written on exit are included, and
  // while the folder still exists.
  CheckSanitizerReports();
  SetSanitizerReportPath({});
}

// The starter first (it would start the service again), then the service (it
// ends its module and tray itself), then whatever else still runs.
void Installation::StopStarted() {
  for (Started& s : processes_) {
    if (!IsProgram(s.name, "NOVIQStarter") || !s.process->IsRunning()) continue;
    platform::SendServiceControl(s.process->Id(), platform::kServiceControlStop);
    // Waits up to 1500 + 10000 = 11500 ms. A starter that is still running fails the test here and
    // is ended by the last loop below.
    const long code = WaitExit(s.process.get(), After(kStopWaitMs));
    EXPECT_EQ(code, 0) << "NOVIQStarter on STOP (-1: still running)";
  }
  for (Started& s : processes_) {
    if (IsProgram(s.name, "NOVIQService")) StopService(s.process.get());
  }
  for (Started& s : processes_) {
    if (s.process->IsRunning()) {
      s.process->Terminate(1);
      s.process->Wait(5000);
    }
  }
  // Frees the process objects; pointers handed out by Start are invalid from here on.
  processes_.clear();
}

// With the error code a missing folder yields no entries instead of an exception. Each report is a
// failure of its own that does not stop the loop, cut to 8000 characters.
void Installation::CheckSanitizerReports() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "sanitizer", ec)) {
    const std::string report = ReadFile(entry.path());
    if (report.empty()) continue;
    ADD_FAILURE() << "sanitizer report of a program (" << entry.path().filename().string() << "):\n"
                  << report.substr(0, 8000);
  }
}

// Throws when the built program is missing. The copy gets mode 0755 whatever the build gave it, so
// other users can run it too.
fs::path Installation::AddProgram(const std::string& buildName, const std::string& installName) {
  const fs::path target = dir_ / (installName.empty() ? buildName : installName);
  fs::create_directories(target.parent_path());
  fs::copy_file(BinDir() / buildName, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

// The returned pointer stays valid while further programs are started: the vector may move its
// entries, but the process object itself stays where it is on the heap.
platform::ChildProcess* Installation::Start(const std::string& installName, const std::vector<std::string>& args) {
  DWORD error = 0;
  auto p = platform::StartProcess(dir_ / installName, args, dir_, &error);
  if (!p) return nullptr;
  processes_.push_back({installName, std::move(p)});
  return processes_.back().process.get();
}

// A program that is already in the folder is kept, so a test can put its own copy there first.
// When the port does not appear in time the result is nullptr, yet the process stays in processes_
// and is stopped with the installation.
platform::ChildProcess* Installation::StartService(DWORD timeoutMs) {
  if (!fs::exists(dir_ / "NOVIQService")) AddProgram("NOVIQService");
  // What the service runs as a session's user to read that user's side.
  if (!fs::exists(dir_ / "noviq-session-env")) AddProgram("noviq-session-env");
  platform::ChildProcess* p = Start("NOVIQService");
  if (p == nullptr) return nullptr;
  if (WaitServicePort(timeoutMs) == 0) return nullptr;
  return p;
}

void Installation::SetSystemBus(const std::string& address) { SetEnv("DBUS_SYSTEM_BUS_ADDRESS", address); }

void Installation::SetConsoleSession(const std::string& setting) {
  fs::create_directories(dir_ / "run");
  std::ofstream(dir_ / "run" / "console_session", std::ios::trunc) << setting << "\n";
}

int Installation::PortIdx() const { return ReadPortIdx(); }

// Looks at least once, even with a time-out of 0. An index outside the port table counts as not
// yet written.
uint16_t Installation::WaitServicePort(DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  do {
    const int idx = PortIdx();
    if (idx >= 0 && idx < NQS_PORT_COUNT) return NQS_PORTS[idx];
    Pause();
  } while (Clock::now() < end);
  return 0;
}

// Compares folders by file identity, not by text. A process that ends in between gives an error
// and is left out, and so is a program in a subfolder, because only the direct parent folder
// counts.
std::vector<platform::ProcessId> Installation::Pids(const std::string& image) const {
  std::vector<platform::ProcessId> pids;
  for (platform::ProcessId pid : platform::FindProcessesByImage(image)) {
    std::error_code ec;
    if (fs::equivalent(platform::ProcessProgramPath(pid).parent_path(), dir_, ec)) pids.push_back(pid);
  }
  return pids;
}

// The files come in no particular order, so positions in the joined text say nothing about time
// across files.
std::string Installation::ReadLogs() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "log", ec)) all += ReadFile(entry.path());
  return all;
}

// Searches everything logged so far: a text that an earlier step already wrote is found at once.
// To wait for a repetition, count the occurrences instead.
bool Installation::WaitForLog(const std::string& text, DWORD timeoutMs) const {
  const auto end = Deadline(timeoutMs);
  do {
    if (ReadLogs().find(text) != std::string::npos) return true;
    Pause();
  } while (Clock::now() < end);
  return false;
}

// ---------------------------------------------------------------------------

Client::Client(std::unique_ptr<platform::TcpConnection> tcp) : tcp_(std::move(tcp)) {}

std::unique_ptr<Client> Client::Connect(uint16_t port, DWORD timeoutMs) {
  int error = 0;
  auto tcp = platform::ConnectTcp("127.0.0.1", port, &error, timeoutMs);
  if (!tcp) return nullptr;
  return std::unique_ptr<Client>(new Client(std::move(tcp)));
}

// A partial send counts as a failure. The length is compared as a signed number, so a negative
// result cannot look like a large count.
bool Client::SendRaw(std::string_view bytes) {
  return tcp_->Send(bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
}

// Reads the socket directly, past the deframer and pending_: bytes that Receive has already taken
// do not show up here. It never asks for more than is still wanted, so what follows the n bytes
// stays in the socket.
std::string Client::ReceiveBytes(std::size_t n, DWORD timeoutMs) {
  std::string out;
  const auto end = Deadline(timeoutMs);
  while (out.size() < n && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (tcp_->WaitReadable(static_cast<DWORD>(left > 0 ? left : 0)) != 1) break;
    char buf[4096];
    const long got = tcp_->Receive(buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Queued messages go first, even after the connection closed or with a time-out of 0. One read can
// bring several messages; the first is returned and the others wait in pending_ for the next
// calls.
bool Client::Receive(Json::Value* msg, DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  for (;;) {
    if (!pending_.empty()) {
      *msg = pending_.front();
      pending_.erase(pending_.begin());
      return true;
    }
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (tcp_->WaitReadable(static_cast<DWORD>(left)) != 1) return false;
    char buf[4096];
    const long got = tcp_->Receive(buf, sizeof buf);
    if (got <= 0) {
      closed_ = true;
      continue;
    }
    for (auto& m : deframer_.Feed(buf, static_cast<std::size_t>(got)).messages) pending_.push_back(std::move(m));
  }
}

// Skipped messages are dropped, not put back, so wait for messages in the order in which they are
// expected. One deadline covers all of them, and on failure *msg may hold the last one skipped. A
// time-out of 0 fails without looking at the queue.
bool Client::ReceiveMsg(int serverMsg, Json::Value* msg, DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (!Receive(msg, static_cast<DWORD>(left))) return false;
    if ((*msg)[NQS_KEY_SERVER_MSG].asInt() == serverMsg) return true;
  }
}

// The close is only noticed by reading, so messages that arrive before it are read and discarded.
bool Client::WaitClosed(DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  Json::Value ignored;
  while (!closed_ && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    Receive(&ignored, static_cast<DWORD>(left > 0 ? left : 0));
  }
  return closed_;
}

// The results of the two sends are not looked at; a failed one shows as a missing answer, hence
// 99. Messages that arrive before the answer are lost to the caller.
int Client::Register(int clientType, DWORD timeoutMs) {
  Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, clientType));
  Send(NqsNewMessage(NQS_MSG_CLIENT_TYPE, clientType));
  Json::Value ack;
  if (!ReceiveMsg(NQS_MSG_CLIENT_TYPE_ACK, &ack, timeoutMs)) return 99;
  return ack[NQS_KEY_ACTION_STATUS].asInt();
}

// ---------------------------------------------------------------------------

bool PostWindowMessage(const std::string& title, UINT message, WPARAM wParam, LPARAM lParam) {
  return platform::PostWindowMessage(title, message, wParam, lParam);
}

long WaitExit(platform::ChildProcess* process, DWORD timeoutMs) {
  if (process == nullptr) return -1;
  if (process->Wait(timeoutMs) != WAIT_OBJECT_0) return -1;
  return static_cast<long>(process->ExitCode());
}

// A service that has already ended gives -1 without a test failure, so a second call, as after a
// ModuleReaper, does no harm.
long StopService(platform::ChildProcess* service) {
  if (service == nullptr || !service->IsRunning()) return -1;
  // A service still starting has no window yet: nothing to judge, end it.
  if (PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_NQ_SERVICE_STOP, 0, 0)) {
    // The wake ends the main loop's wait; the shut-down takes 500 ms.
    const long code = WaitExit(service, After(kMainLoopMs + 500));
    // The wait before this is 1500 + 500 + 10000 = 12000 ms. An exit code above 0 fails the test
    // but is still returned; only a service that is still running goes on to be terminated.
    EXPECT_EQ(code, 0) << "NOVIQService on its stop message (-1: still running)";
    if (code >= 0) return code;
  }
  service->Terminate(1);
  service->Wait(5000);
  return -1;
}

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "0F4C8: 12 34" sets 0xF4C8 to 0x12 and 0xF4C9 to 0x34; a later "0F4C9: 56" replaces only the
// second. Lines without a colon are skipped.
std::map<uint32_t, uint8_t> LastRegisterWrites(const std::string& text) {
  std::map<uint32_t, uint8_t> last;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    uint32_t reg = static_cast<uint32_t>(std::strtoul(line.substr(0, colon).c_str(), nullptr, 16));
    std::istringstream bytes(line.substr(colon + 1));
    for (std::string b; bytes >> b;) last[reg++] = static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16));
  }
  return last;
}

bool WaitForFileText(const fs::path& file, const std::string& text, DWORD timeoutMs) {
  const auto end = Deadline(timeoutMs);
  do {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    Pause();
  } while (Clock::now() < end);
  return false;
}

std::string ScriptLine(const Json::Value& msg) {
  std::string text = NqsWriteText(msg);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Json::Value WorkedExampleEyeData(int faceNum) {
  Json::Value m = NqsNewMessage(NQS_MSG_EYE_DATA, CLIENT_TYPE_EYETRACK_MODULE);
  m[NQS_KEY_EYETRACKID] = 1;
  m[NQS_KEY_FACENUM] = faceNum;
  const double eyes[6] = {-30, 10, 600, 30, 10, 600};
  const char* keys[6] = {NQS_KEY_LX, NQS_KEY_LY, NQS_KEY_LZ, NQS_KEY_RX, NQS_KEY_RY, NQS_KEY_RZ};
  // Without a face all six positions become 99.5, a value that none of the real positions has, so
  // a receiver that uses them anyway stands out.
  for (int i = 0; i < 6; ++i) m[keys[i]] = faceNum > 0 ? eyes[i] : 99.5;
  m[NQS_KEY_FX] = -12;
  m[NQS_KEY_FY] = 40;
  m[NQS_KEY_FW] = 100;
  m[NQS_KEY_FH] = 110;
  return m;
}

// The service goes first, since it could start the module again. It belongs to the installation,
// so this object must be destroyed before the installation is.
ModuleReaper::~ModuleReaper() {
  StopService(service_);
  for (platform::ProcessId pid : platform::FindProcessesByImage("NOVIQVaru.exe")) {
    std::error_code ec;
    if (fs::equivalent(platform::ProcessProgramPath(pid).parent_path(), inst_.Dir(), ec)) {
      platform::TerminateProcessById(pid, 9);
    }
  }
}

}  // namespace systest
