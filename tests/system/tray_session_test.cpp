// The real service starts the real NOVIQTray as the console session's user
// with what the desktop gave that user's systemd manager: an X server that
// lets in only holders of its cookie (a file outside the account's home)
// shows the tray's icon in its notification area, for an X11 session that
// logind knows the display of and for a Wayland session whose display only
// the manager names (an Xvfb stands in for Xwayland).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/registry.h"
#include "harness.h"
#include "notification_area.h"
#include "platform/process.h"
#include "testsupport/logind_mock.h"
#include "testsupport/user_bus_mock.h"

namespace {

using namespace systest;

// The tray launcher's countdown runs out after at most 4 actions at least 2 s apart.
constexpr DWORD kTrayStartMs = After(5 * 2000);
constexpr uint32_t kNobody = 65534;

// Sets a variable of this process (and so of the service) for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::make_unique<std::string>(old);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::unique_ptr<std::string> old_;
};

// An Xvfb that requires the cookie in its authority file (readable by anyone).
class CookieXServer {
 public:
  CookieXServer() : dir_("noviq-xauth-") {
    cookie_ = dir_.path() / "Xauthority";
    std::random_device random;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
      static const char digits[] = "0123456789abcdef";
      const unsigned byte = random() & 0xFFu;
      hex += digits[byte >> 4];
      hex += digits[byte & 0xFu];
    }
    // A number at random: tests in process namespaces of their own share /tmp.
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      const int number = 1000 + static_cast<int>(random() % 50000u);
      const std::string display = ":" + std::to_string(number);
      const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (fs::exists(lock)) continue;
      std::string out;
      fs::remove(cookie_);
      if (!platform::RunProgramForOutput("/usr/bin/xauth", {"-f", cookie_.string(), "add", display, ".", hex}, {},
                                         4096, kStepMs, &out) ||
          !fs::exists(cookie_))
        continue;
      fs::permissions(cookie_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
      auto server = platform::StartProcess(
          "/usr/bin/Xvfb", {display, "-auth", cookie_.string(), "-nolisten", "tcp", "-screen", "0", "640x480x24"},
          dir_.path());
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      // The display is ours once the lock names our server and it listens.
      auto ours = [&] {
        std::string pid = ReadFile(lock);
        return std::strtoul(pid.c_str(), nullptr, 10) == server->Id() && fs::exists(socket);
      };
      if (server && WaitFor([&] { return ours() || !server->IsRunning(); }, kStepMs) && server->IsRunning() &&
          ours()) {
        server_ = std::move(server);
        display_ = display;
      } else if (server) {
        server->Terminate(1);
        server->Wait(kStepMs);
      }
    }
  }
  ~CookieXServer() {
    if (server_) {
      server_->Terminate(1);
      server_->Wait(kStepMs);
    }
  }
  bool ok() const { return server_ != nullptr; }
  const std::string& Display() const { return display_; }
  const fs::path& Cookie() const { return cookie_; }

 private:
  testsupport::TempDir dir_;
  fs::path cookie_;
  std::string display_;
  std::unique_ptr<platform::ChildProcess> server_;
};

struct Shape {
  const char* name;
  bool wayland;   // logind has no Display; the manager names Xwayland's and the Wayland display
};
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class TraySessionSystem : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    x_ = std::make_unique<CookieXServer>();
    ASSERT_TRUE(x_->ok()) << "no Xvfb came up";
    {
      // Without its cookie nobody gets in.
      ScopedEnv noCookie("XAUTHORITY", "/nonexistent/Xauthority");
      EXPECT_FALSE(NotificationArea(x_->Display().c_str()).ok());
      ScopedEnv cookie("XAUTHORITY", x_->Cookie().string());
      area_ = std::make_unique<NotificationArea>(x_->Display().c_str());
    }
    ASSERT_TRUE(area_->ok());

    ASSERT_NO_THROW(userBus_ = std::make_unique<testsupport::UserBusMock>(kNobody, kNobody));
    std::vector<std::string> environment = {"DISPLAY=" + x_->Display(), "XAUTHORITY=" + x_->Cookie().string()};
    if (GetParam().wayland) {
      environment.insert(environment.end(), {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
                                             "DBUS_SESSION_BUS_ADDRESS=" + userBus_->Address()});
    }
    ASSERT_TRUE(userBus_->SetEnvironment(environment));
    ASSERT_TRUE(logind_.AddSession("2", "seat0", kNobody, "nobody", GetParam().wayland ? "" : x_->Display(),
                                   GetParam().wayland ? "wayland" : "x11"));
    ASSERT_TRUE(logind_.Call("/org/freedesktop/login1/user/65534", "org.freedesktop.DBus.Mock.UpdateProperties",
                             {"org.freedesktop.login1.User",
                              "{'RuntimePath': <'" + userBus_->RuntimeDir().string() + "'>}"}));

    // The installation as the account reads it; its logs, reports and
    // single-instance lock it writes.
    inst_.SetSystemBus(logind_.Address());
    inst_.SetConsoleSession("1 root");   // logind's answer stands over the setting
    for (const char* name : {"NQSERVER", "NOVIQTRAY"})
      RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", name, "1", 1);
    fs::permissions(inst_.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* folder : {"log", "sanitizer", "run"})
      fs::permissions(inst_.Dir() / folder, fs::perms::all | fs::perms::sticky_bit);
    inst_.AddProgram("NOVIQTray");
  }

  // The service's own display and cookie: never the tray's.
  ScopedEnv serviceDisplay_{"DISPLAY", ":99999"};
  ScopedEnv serviceCookie_{"XAUTHORITY", "/nonexistent/service-Xauthority"};
  // The buses and the display outlive the installation: the service and the
  // tray end first.
  testsupport::LogindMock logind_;
  std::unique_ptr<CookieXServer> x_;
  std::unique_ptr<NotificationArea> area_;
  std::unique_ptr<testsupport::UserBusMock> userBus_;
  Installation inst_;
};

TEST_P(TraySessionSystem, TheTrayOfTheSessionsUserShowsItsIcon) {
  ASSERT_TRUE(inst_.StartService()) << inst_.ReadLogs();
  EXPECT_TRUE(area_->WaitForIcon(static_cast<int>(kTrayStartMs))) << inst_.ReadLogs();
  const std::vector<platform::ProcessId> pids = inst_.Pids("NOVIQTray.exe");
  ASSERT_EQ(pids.size(), 1u) << inst_.ReadLogs();
  EXPECT_EQ(platform::ProcessUserName(pids[0]), "nobody");
  EXPECT_EQ(inst_.ReadLogs().find("Cannot open display"), std::string::npos) << inst_.ReadLogs();
}

INSTANTIATE_TEST_SUITE_P(Shapes, TraySessionSystem, ::testing::Values(Shape{"X11", false}, Shape{"Wayland", true}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
