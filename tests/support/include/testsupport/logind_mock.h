// logind for tests: a private system bus (a dbus-daemon of its own, in a
// temporary folder) with python3-dbusmock's logind template on it. While it
// lives, DBUS_SYSTEM_BUS_ADDRESS of this process, and so of every program it
// starts, names that bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// Ends a program a test started (at once) and waits for its end.
void StopProgram(std::unique_ptr<platform::ChildProcess>& program);

// An address where no bus answers (in `folder`): for tests that rely on the
// session setting, so that they never reach the machine's own logind.
std::string NoBusAddress(const std::filesystem::path& folder);

class LogindMock {
public:
    // Throws std::runtime_error when the bus or the mock does not come up.
    LogindMock();
    // Ends the mock and the bus; DBUS_SYSTEM_BUS_ADDRESS gets its old value.
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    const std::string& Address() const { return address_; }
    static std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

    // A method call on an object of the mock, arguments in GVariant text as
    // gdbus takes them. false when the call failed; *output its answer.
    bool Call(const std::string& path, const std::string& method, const std::vector<std::string>& args,
              std::string* output = nullptr);
    // The mock's AddSession (the seat and the user made when missing; it also
    // makes the session the seat's active one), with the session's display,
    // type and class in place before the seat shows it. An empty seat gives a
    // session on no seat (an ssh login), which no seat shows. Emits nothing on
    // the manager: see Emit.
    bool AddSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                    const std::string& display = "", const std::string& type = "x11",
                    const std::string& sessionClass = "user");
    // seat0's ActiveSession := id ("" for none), announced as logind does.
    bool SetActiveSession(const std::string& id);
    // A signal of the object at `path`: interface, member, signature and the
    // arguments as one GVariant "av" text ("[<true>]").
    bool Emit(const std::string& path, const std::string& interface, const std::string& member,
              const std::string& signature, const std::string& args);
    bool EmitManager(const std::string& member, const std::string& signature, const std::string& args) {
        return Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, signature, args);
    }
    // Ends the bus at once (the mock with it).
    void StopBus();

private:
    TempDir dir_;
    std::string address_;
    std::string oldAddress_;
    bool hadAddress_ = false;
    std::unique_ptr<platform::ChildProcess> daemon_;
    std::unique_ptr<platform::ChildProcess> mock_;
};

}  // namespace testsupport
