#include "testsupport/user_bus_mock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "testsupport/logind_mock.h"

namespace testsupport {

namespace {

constexpr DWORD kCallMs = 20000;   // one program run, with room for a loaded sanitizer run
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// Listens at argv[1] and never accepts: connections wait in the backlog.
constexpr const char* kSilentBus =
    "import socket, sys, time\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen(16)\n"
    "time.sleep(3600)\n";

}  // namespace

std::string GVariantStrings(const std::vector<std::string>& values) {
    std::string text = "@as [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += '\'';
        for (char c : values[i]) {
            if (c == '\\' || c == '\'') text += '\\';
            if (c == '\n') {
                text += "\\n";
                continue;
            }
            text += c;
        }
        text += '\'';
    }
    return text + "]";
}

UserBusMock::UserBusMock(uint32_t uid, uint32_t gid, Kind kind)
    : dir_("noviq-userbus-") {
    asAccount_ = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    // The account's own runtime folder, closed to everyone else.
    std::string out;
    if (!platform::RunProgramForOutput("/bin/chown", {std::to_string(uid) + ":" + std::to_string(gid),
                                                      dir_.path().string()},
                                       {}, 4096, kCallMs, &out))
        throw std::runtime_error("cannot give the runtime folder to the account");
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);

    const std::string socket = (dir_.path() / "bus").string();
    std::vector<std::string> args = asAccount_;
    if (kind == Kind::kSilent) {
        args.insert(args.end(), {"/usr/bin/python3", "-c", kSilentBus, socket});
        daemon_ = platform::StartProcess("/usr/bin/setpriv", args, dir_.path());
    } else {
        args.insert(args.end(), {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                 "--address=" + Address(), "--nofork", "--nopidfile"});
        daemon_ = platform::StartProcess("/usr/bin/setpriv", args, dir_.path());
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallMs);
    std::error_code ec;
    while (daemon_ && daemon_->IsRunning() && !std::filesystem::exists(socket, ec) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kind == Kind::kManager && daemon_ && daemon_->IsRunning()) {
        args = asAccount_;
        args.insert(args.end(), {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + Address(), "/usr/bin/python3", "-m",
                                 "dbusmock", kManagerName, kManagerPath, kManagerInterface});
        mock_ = platform::StartProcess("/usr/bin/setpriv", args, dir_.path());
        auto up = [this] {
            std::string answer;
            return RunAsAccount({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", kManagerName},
                                &answer) &&
                   answer.find("(true,)") != std::string::npos;
        };
        while (mock_ && mock_->IsRunning() && !up() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!mock_ || !mock_->IsRunning() ||
            !RunAsAccount({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", kManagerName,
                           "--object-path", kManagerPath, "--method", "org.freedesktop.DBus.Mock.AddProperty",
                           kManagerInterface, "Environment", "<@as []>"},
                          &out))
            StopProgram(mock_);
    }
    if (!daemon_ || !daemon_->IsRunning() || !std::filesystem::exists(socket, ec) ||
        (kind == Kind::kManager && !mock_)) {
        StopProgram(mock_);
        StopProgram(daemon_);
        throw std::runtime_error("the user's bus did not come up");
    }
}

UserBusMock::~UserBusMock() {
    StopProgram(mock_);
    StopProgram(daemon_);
}

bool UserBusMock::RunAsAccount(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> all = asAccount_;
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    if (!platform::RunProgramForOutput("/usr/bin/setpriv", all, {}, 65536, kCallMs, &out)) return false;
    if (output != nullptr) *output = out;
    return !out.empty() && out.rfind("Error", 0) != 0 && out.find("\nError") == std::string::npos;
}

bool UserBusMock::SetEnvironment(const std::vector<std::string>& environment) {
    return mock_ && RunAsAccount({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", kManagerName,
                                  "--object-path", kManagerPath, "--method", "org.freedesktop.DBus.Properties.Set",
                                  kManagerInterface, "Environment", "<" + GVariantStrings(environment) + ">"},
                                 nullptr);
}

}  // namespace testsupport
