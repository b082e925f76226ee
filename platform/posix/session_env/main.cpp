// noviq-session-env FOLDER bus|nobus TIMEOUT_MS
//
// Run as a session's user (never as root): tells whether FOLDER, the user's
// runtime folder, is a folder of the account's own and, with "bus", which of
// the session's names the user's systemd manager on FOLDER/bus has in its
// Environment. Writes the records of session_env.h to standard output.
// Whatever the user's side does, only this process waits for it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "session_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::posix::IsSessionEnvName;
using platform::posix::kSessionEnvMaxBytes;

void Record(std::string* out, const std::string& text) {
    out->append(text);
    out->push_back('\0');
}

bool WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long long MsLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

struct BusCloser {
    // Closed without a flush: a bus that reads nothing would hold it up.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct Reply {
    std::string* records = nullptr;
    bool done = false;
    bool ok = false;
};

// The session's names only, one string at a time: a reader of the whole
// array takes time that grows with the square of its length.
int OnEnvironment(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* reply = static_cast<Reply*>(userdata);
    reply->done = true;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_enter_container(m, 'v', "as") <= 0 ||
        sd_bus_message_enter_container(m, 'a', "s") <= 0)
        return 0;
    std::string records;
    const char* entry = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read_basic(m, 's', &entry)) > 0) {
        const char* eq = std::strchr(entry, '=');
        // A value with a line feed is not taken: it could pass for two entries.
        if (eq == nullptr || std::strchr(eq, '\n') != nullptr ||
            !IsSessionEnvName(std::string_view(entry, static_cast<std::size_t>(eq - entry))))
            continue;
        Record(&records, std::string("env:") + entry);
        if (records.size() > kSessionEnvMaxBytes) return 0;
    }
    if (r < 0) return 0;
    *reply->records += records;
    reply->ok = true;
    return 0;
}

// Asks the manager over the connected socket `fd` (owned from here on).
bool AskManager(int fd, Clock::time_point deadline, std::string* records) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    if (sd_bus_set_fd(raw, fd, fd) < 0) {
        ::close(fd);
        return false;
    }
    if (sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) return false;
    Reply reply;
    reply.records = records;
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(raw, &rawCall, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.DBus.Properties", "Get") < 0)
        return false;
    std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
    sd_bus_slot* rawSlot = nullptr;
    // Only a manager that runs counts: nothing is started on the user's bus for us.
    if (sd_bus_message_append(rawCall, "ss", "org.freedesktop.systemd1.Manager", "Environment") < 0 ||
        sd_bus_message_set_auto_start(rawCall, 0) < 0 ||
        sd_bus_call_async(raw, &rawSlot, rawCall, OnEnvironment, &reply, 0) < 0)
        return false;
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
    while (!reply.done) {
        const long long left = MsLeft(deadline);
        if (left <= 0) break;
        int r = sd_bus_process(raw, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        r = sd_bus_wait(raw, static_cast<uint64_t>(left) * 1000u);
        if (r < 0 && r != -EINTR) break;
    }
    return reply.ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string folder = argv[1];
    const bool askManager = std::strcmp(argv[2], "bus") == 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::strtoul(argv[3], nullptr, 10));

    std::string out;
    struct stat st {};
    const bool own = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    Record(&out, own ? "folder=1" : "folder=0");
    if (!WriteAll(out)) return 1;
    if (!askManager || !own) return 0;

    const std::string busPath = folder + "/bus";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (busPath.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, busPath.c_str(), busPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    std::string records;
    if (!AskManager(fd, deadline, &records)) return 0;
    Record(&records, "end");
    return WriteAll(records) ? 0 : 1;
}
