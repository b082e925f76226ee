/*
 * Runs a dbus-daemon and a dbusmock process as children and drives the mock through the gdbus
 * command line. The constructor writes the bus configuration, points the environment at the new
 * socket, starts the daemon, waits until it answers, then starts the mock and waits until it owns
 * the logind name. After that, AddSession, SetActiveSession and Emit build on Call, which passes a
 * full argument list to Gdbus. StopBus ends both children, and the destructor then restores the
 * environment.
 */
#include "testsupport/logind_mock.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kAddressEnv = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr DWORD kCallMs = 20000;   // one gdbus call, with room for a loaded sanitizer run

// Anyone may own any name and talk to anyone: the bus is the test's alone.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>noviq-test</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

// The verdict comes from the text too: the output must not be empty, and no line of it may begin
// with "Error". *output is filled before that verdict, so a caller can read the error text of a
// refused call; it stays untouched when the program run itself fails.
bool Gdbus(const std::vector<std::string>& args, std::string* output) {
    std::string out;
    if (!platform::RunProgramForOutput("/usr/bin/gdbus", args, {}, 65536, kCallMs, &out)) return false;
    if (output != nullptr) *output = out;
    return out.rfind("Error", 0) != 0 && out.find("\nError") == std::string::npos && !out.empty();
}

}  // namespace

// The pointer is null afterwards, so a second call does nothing.
void StopProgram(std::unique_ptr<platform::ChildProcess>& p) {
    if (!p) return;
    if (p->IsRunning()) p->Terminate(1);
    p->Wait(10000);
    p.reset();
}

std::string NoBusAddress(const std::filesystem::path& folder) { return "unix:path=" + (folder / "no-bus").string(); }

LogindMock::LogindMock() : dir_("noviq-logind-") {
    const std::filesystem::path socket = dir_.path() / "system_bus_socket";
    std::string config = kBusConfig;
    // 8 is the length of "@SOCKET@".
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(dir_.path() / "bus.conf") << config;
    address_ = "unix:path=" + socket.string();

    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    // hadAddress_ tells an unset variable from an empty one, so that the destructor can put back
    // either state.
    const char* old = std::getenv(kAddressEnv);
    hadAddress_ = old != nullptr;
    if (old != nullptr) oldAddress_ = old;
    ::setenv(kAddressEnv, address_.c_str(), 1);

    daemon_ = platform::StartProcess("/usr/bin/dbus-daemon",
                                     {"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                      "--nopidfile"},
                                     dir_.path());
    // One deadline covers both waits below. It is checked between probes, so a slow last probe can
    // run past it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallMs);
    // A probe has three outcomes: "(true,)", "(false,)", or neither while the bus does not answer.
    // ownerIs(false) therefore means that the bus is up and the name is free, which is more than
    // !ownerIs(true) says.
    auto ownerIs = [this](bool want) {
        std::string out;
        Gdbus({"call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.login1"},
              &out);
        return out.find(want ? "(true,)" : "(false,)") != std::string::npos;
    };
    // The mock connects to the bus as it starts, so the daemon has to answer first.
    while (daemon_ && daemon_->IsRunning() && !ownerIs(false) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (daemon_ && daemon_->IsRunning()) {
        mock_ = platform::StartProcess("/usr/bin/python3", {"-m", "dbusmock", "--template", "logind", "--system"},
                                       dir_.path());
    }
    while (mock_ && mock_->IsRunning() && !ownerIs(true) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Decides for both waits, whether they ended by success, by the deadline or by a child's exit.
    // The destructor does not run for a constructor that throws, so the children are ended here.
    if (!mock_ || !mock_->IsRunning() || !ownerIs(true)) {
        StopProgram(mock_);
        StopProgram(daemon_);
        throw std::runtime_error("the private system bus with logind did not come up");
    }
}

LogindMock::~LogindMock() {
    StopBus();
    if (hadAddress_) ::setenv(kAddressEnv, oldAddress_.c_str(), 1);
    else ::unsetenv(kAddressEnv);
}

void LogindMock::StopBus() {
    // The mock goes first, as it is a client of the daemon.
    StopProgram(mock_);
    StopProgram(daemon_);
}

bool LogindMock::Call(const std::string& path, const std::string& method, const std::vector<std::string>& args,
                      std::string* output) {
    std::vector<std::string> all = {"call",          "--address", address_, "--dest", "org.freedesktop.login1",
                                    "--object-path", path,        "--method", method};
    all.insert(all.end(), args.begin(), args.end());
    return Gdbus(all, output);
}

// The values are pasted between single quotes into GVariant text, so they must hold no quote or
// backslash. A false return may leave the session half made, since earlier steps are not undone.
bool LogindMock::AddSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                            const std::string& display, const std::string& type, const std::string& sessionClass) {
    // The template makes a new session its seat's active one at once: it is
    // made on a seat nobody watches, given its properties, then moved.
    if (!Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
              {id, "noviqpending", std::to_string(uid), user, "true"}))
        return false;
    // A D-Bus object path cannot be empty, so "/" stands for no seat. Seat "seat0" gives ('seat0',
    // objectpath '/org/freedesktop/login1/seat/seat0').
    const std::string seatPath = seat.empty() ? "/" : "/org/freedesktop/login1/seat/" + seat;
    // The mock's UpdateProperties takes no structures: the seat goes through Set.
    if (!Call(SessionPath(id), "org.freedesktop.DBus.Mock.UpdateProperties",
              {"org.freedesktop.login1.Session", "{'Display': <'" + display + "'>, 'Type': <'" + type +
                                                     "'>, 'Class': <'" + sessionClass + "'>, 'Remote': <" +
                                                     (seat.empty() ? "true" : "false") + ">}"}) ||
        !Call(SessionPath(id), "org.freedesktop.DBus.Properties.Set",
              {"org.freedesktop.login1.Session", "Seat", "<('" + seat + "', objectpath '" + seatPath + "')>"}))
        return false;
    if (seat.empty()) return true;
    std::string out;
    // A second session on the same seat makes AddSeat fail with SeatExists, which counts as
    // success here. This relies on Gdbus filling `out` for a refused call.
    if (!Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSeat", {seat}, &out) &&
        out.find("SeatExists") == std::string::npos)
        return false;
    // Comes last: whoever follows the seat's ActiveSession to the session finds its properties
    // already set.
    return Call(seatPath, "org.freedesktop.DBus.Properties.Set",
                {"org.freedesktop.login1.Seat", "ActiveSession",
                 "<('" + id + "', objectpath '" + SessionPath(id) + "')>"});
}

bool LogindMock::SetActiveSession(const std::string& id) {
    // "c2" gives ('c2', objectpath '/org/freedesktop/login1/session/c2'), and "" gives ('',
    // objectpath '/').
    const std::string path = id.empty() ? "/" : SessionPath(id);
    return Call("/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties.Set",
                {"org.freedesktop.login1.Seat", "ActiveSession", "<('" + id + "', objectpath '" + path + "')>"});
}

bool LogindMock::Emit(const std::string& path, const std::string& interface, const std::string& member,
                      const std::string& signature, const std::string& args) {
    // The mock sends the signal itself, so it comes from the connection that owns the logind name.
    return Call(path, "org.freedesktop.DBus.Mock.EmitSignal", {interface, member, signature, args});
}

}  // namespace testsupport
