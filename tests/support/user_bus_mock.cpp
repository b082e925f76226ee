/*
 * Brings up a message bus socket in a temporary folder under another account's ids and, for one
 * kind, a mocked systemd manager on that bus. The constructor works in a fixed order: it hands the
 * folder over, starts the socket's server, waits for the socket file, then starts the mock and
 * gives it an empty Environment property, and it throws if a step fails. The later calls run short
 * client programs as the same account through RunAsAccount, which judges them by their printed
 * text. The destructor stops the mock before the bus it is connected to.
 */
#include "testsupport/user_bus_mock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "testsupport/logind_mock.h"

namespace testsupport {

namespace {

constexpr DWORD kCallMs = 20000;   // one program run, with room for a loaded sanitizer run
// kFloodEnvironment spells out the same name, path and interface inside its Python text, so a
// change here has to be made there too.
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

// Listens at argv[1]; answers every client's authentication with OK and a
// descriptor that cannot be closed at once: a TCP socket whose peer reads
// nothing, its send queue full, lingering for 30 s on close. The client's
// copy is the only one left, so its close is the one that waits.
constexpr const char* kPassesSocketBus =
    "import array, socket, struct, sys, time\n"
    "sink = socket.socket()\n"
    "sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
    "sink.bind(('127.0.0.1', 0))\n"
    "sink.listen(64)\n"
    "def lingering():\n"
    "    held = socket.socket()\n"
    "    held.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)\n"
    "    held.connect(sink.getsockname())\n"
    "    held.setblocking(False)\n"
    "    for _ in range(20):\n"
    "        try:\n"
    "            while True:\n"
    "                held.send(b'x' * 65536)\n"
    "        except BlockingIOError:\n"
    "            time.sleep(0.01)\n"
    "    held.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 30))\n"
    "    return held\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen(16)\n"
    "clients = []\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    clients.append(c)\n"
    "    c.recv(4096)\n"
    "    held = lingering()\n"
    "    c.sendmsg([b'OK 0123456789abcdef0123456789abcdef\\r\\nAGREE_UNIX_FD\\r\\n'],\n"
    "              [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [held.fileno()]))])\n"
    "    held.close()\n";

// Sets the manager's Environment to argv[2] empty strings over the bus at argv[1].
constexpr const char* kFloodEnvironment =
    "import dbus, sys\n"
    "bus = dbus.bus.BusConnection(sys.argv[1])\n"
    "manager = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')\n"
    "manager.Set('org.freedesktop.systemd1.Manager', 'Environment', dbus.Array([''] * int(sys.argv[2]), 's'),\n"
    "            dbus_interface='org.freedesktop.DBus.Properties', timeout=60)\n"
    "print('set')\n";

}  // namespace

// Builds the text form of a string array that gdbus parses. The "@as " prefix fixes the type,
// without which an empty list could not be typed: {} gives @as [], and {"A=1", "B=it's"} gives @as
// ['A=1', 'B=it\'s'].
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
    // These options open every setpriv command line here. setpriv wants a decision on
    // supplementary groups when the group id changes, and clearing them leaves the program with
    // only the account's own rights.
    asAccount_ = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    // The account's own runtime folder, closed to everyone else.
    std::string out;
    // The folder belongs to the caller until now, and the server, running as the account, could
    // not create its socket in it.
    if (!platform::RunProgramForOutput("/bin/chown", {std::to_string(uid) + ":" + std::to_string(gid),
                                                      dir_.path().string()},
                                       {}, 4096, kCallMs, &out))
        throw std::runtime_error("cannot give the runtime folder to the account");
    // This replaces the wider mode that TempDir set with 0700.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);

    const std::string socket = (dir_.path() / "bus").string();
    std::vector<std::string> args = asAccount_;
    if (kind == Kind::kSilent || kind == Kind::kPassesSocket) {
        args.insert(args.end(), {"/usr/bin/python3", "-c", kind == Kind::kSilent ? kSilentBus : kPassesSocketBus,
                                 socket});
        daemon_ = platform::StartProcess("/usr/bin/setpriv", args, dir_.path());
    } else {
        // With --nofork the started process is the bus itself, so IsRunning and StopProgram act on
        // the bus and not on a parent that has already exited.
        args.insert(args.end(), {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                 "--address=" + Address(), "--nofork", "--nopidfile"});
        daemon_ = platform::StartProcess("/usr/bin/setpriv", args, dir_.path());
    }
    // Both waiting loops below share this one deadline, and it is looked at only between probes.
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
        // Asks the bus whether the manager's name has an owner yet. Before that, a call to the
        // mock would have nobody to answer it.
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
        // Adding the property is also the proof that the mock answers. On failure the mock is
        // stopped, and the final check recognises that by a null mock_.
        if (!mock_ || !mock_->IsRunning() ||
            !RunAsAccount({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", kManagerName,
                           "--object-path", kManagerPath, "--method", "org.freedesktop.DBus.Mock.AddProperty",
                           kManagerInterface, "Environment", "<@as []>"},
                          &out))
            StopProgram(mock_);
    }
    if (!daemon_ || !daemon_->IsRunning() || !std::filesystem::exists(socket, ec) ||
        (kind == Kind::kManager && !mock_)) {
        // A constructor that throws gets no destructor call, so both programs are stopped here
        // first.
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
    // The text is handed over before it is judged, so a caller also sees the output of a program
    // that ran and reported an error. If the program could not be run, output stays untouched.
    if (output != nullptr) *output = out;
    // gdbus prints "()" even for a call without a result, so empty output counts as failure, as
    // does a line that begins with "Error".
    return !out.empty() && out.rfind("Error", 0) != 0 && out.find("\nError") == std::string::npos;
}

// Returns false when there is no mock, as with the other kinds. The angle brackets make the array
// a variant, which Properties.Set takes as its value.
bool UserBusMock::SetEnvironment(const std::vector<std::string>& environment) {
    return mock_ && RunAsAccount({"/usr/bin/gdbus", "call", "--address", Address(), "--dest", kManagerName,
                                  "--object-path", kManagerPath, "--method", "org.freedesktop.DBus.Properties.Set",
                                  kManagerInterface, "Environment", "<" + GVariantStrings(environment) + ">"},
                                 nullptr);
}

// Only the count goes on the command line and the Python program builds the array itself, so the
// size is not bound by the argument length limit that SetEnvironment's text meets.
bool UserBusMock::FloodEnvironment(std::size_t count) {
    std::string out;
    return mock_ &&
           RunAsAccount({"/usr/bin/python3", "-c", kFloodEnvironment, Address(), std::to_string(count)}, &out) &&
           out == "set\n";
}

}  // namespace testsupport
