// A user's own bus for tests: a folder standing for the user's runtime folder
// (/run/user/<uid>), owned by that account, with a bus at <folder>/bus that is
// run as the account and so lets in only the account, as a real user bus
// does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class UserBusMock {
public:
    enum class Kind {
        kManager,   // a session dbus-daemon with python3-dbusmock's systemd manager on it
        kEmptyBus,  // the dbus-daemon alone: no manager answers
        kSilent,    // a socket that takes connections and never answers
        kPassesSocket,   // a socket that answers the authentication with a descriptor attached: a TCP
                         // socket with a full send queue and a lingering close
    };
    // The manager's Environment starts empty. Throws std::runtime_error when
    // the bus does not come up.
    UserBusMock(uint32_t uid, uint32_t gid, Kind kind = Kind::kManager);
    ~UserBusMock();
    UserBusMock(const UserBusMock&) = delete;
    UserBusMock& operator=(const UserBusMock&) = delete;

    const std::filesystem::path& RuntimeDir() const { return dir_.path(); }
    std::string Address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

    // The manager's Environment ("NAME=value" entries) from now on.
    bool SetEnvironment(const std::vector<std::string>& environment);
    // The manager's Environment: `count` empty strings.
    bool FloodEnvironment(std::size_t count);

private:
    // Runs a program as the account; its output when it ended with 0.
    bool RunAsAccount(const std::vector<std::string>& args, std::string* output);

    TempDir dir_;
    std::vector<std::string> asAccount_;   // the setpriv prefix
    std::unique_ptr<platform::ChildProcess> daemon_;
    std::unique_ptr<platform::ChildProcess> mock_;
};

// A GVariant text of a string array (as gdbus takes it): any byte of a value,
// quotes, backslashes and line feeds included, arrives unchanged.
std::string GVariantStrings(const std::vector<std::string>& values);

}  // namespace testsupport
