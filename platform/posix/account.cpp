#include "account.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace posix {

bool LookUpAccount(const std::string& name, Account* account) {
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
    account->uid = pw.pw_uid;
    account->gid = pw.pw_gid;
    // initgroups' list, taken here: the child may only make plain system calls.
    int count = 16;
    for (int tries = 0; tries < 8; ++tries) {
        account->groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(name.c_str(), account->gid, account->groups.data(), &n) >= 0) {
            account->groups.resize(static_cast<std::size_t>(n));
            return true;
        }
        count = std::max(n, count * 2);
    }
    return false;
}

void ResetChildSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int BecomeAccount(const Account& account) {
    if (::geteuid() != 0) return account.uid == ::geteuid() ? 0 : EPERM;
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0)
        return errno;
    if (account.uid != 0 && ::setuid(0) == 0) return EPERM;   // the old rights must be gone for good
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemdService = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

// In the forked child: only async-signal-safe calls. Connects to the bus as
// the account, so that the bus sees the account's credentials on the socket,
// and hands the socket back over `channel`.
[[noreturn]] void ConnectAsAccount(const Account& account, const sockaddr_un& address, int channel) {
    ResetChildSignals();
    // None of the caller's open files reaches the account's process.
    if (channel > 3) ::close_range(3, static_cast<unsigned>(channel) - 1, 0);
    ::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0);
    if (BecomeAccount(account) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (::sendmsg(channel, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

long long MsLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// The descriptor the child sends, or -1 when none came by the deadline.
int ReceiveDescriptor(int channel, Clock::time_point deadline) {
    for (;;) {
        const long long left = MsLeft(deadline);
        if (left <= 0) return -1;
        pollfd p{channel, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r == 0 || errno != EINTR) return -1;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    return fd;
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
    std::vector<std::string>* entries = nullptr;
    bool done = false;
    bool ok = false;
};

int OnEnvironment(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* reply = static_cast<Reply*>(userdata);
    reply->done = true;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_enter_container(m, 'v', "as") < 0) return 0;
    char** list = nullptr;
    if (sd_bus_message_read_strv(m, &list) < 0) return 0;
    for (char** e = list; e != nullptr && *e != nullptr; ++e) {
        reply->entries->push_back(*e);
        std::free(*e);
    }
    std::free(list);
    reply->ok = true;
    return 0;
}

// Asks the manager on the connected socket `fd` (owned from here on).
bool AskManager(int fd, Clock::time_point deadline, std::vector<std::string>* entries) {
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
    // Queued until the authentication and Hello are through; every wait below
    // is bounded by the deadline, whatever sd-bus's own time-outs are.
    Reply reply;
    reply.entries = entries;
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(raw, &rawCall, kSystemdService, kSystemdPath,
                                       "org.freedesktop.DBus.Properties", "Get") < 0)
        return false;
    std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
    sd_bus_slot* rawSlot = nullptr;
    // Only a manager that runs counts: nothing is started on the user's bus for us.
    if (sd_bus_message_append(rawCall, "ss", kSystemdManager, "Environment") < 0 ||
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
    if (!reply.ok) entries->clear();
    return reply.ok;
}

}  // namespace

bool ReadUserManagerEnvironment(const Account& account, const std::string& busPath, DWORD timeoutMs,
                                std::vector<std::string>* entries) {
    entries->clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (busPath.empty() || busPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, busPath.c_str(), busPath.size() + 1);
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) ConnectAsAccount(account, address, channel[1]);
    ::close(channel[1]);
    const int fd = pid > 0 ? ReceiveDescriptor(channel[0], deadline) : -1;
    ::close(channel[0]);
    if (pid > 0) {
        // Done, or stuck in its connect (a bus that takes no more): it goes now.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd < 0) return false;
    return AskManager(fd, deadline, entries);
}

}  // namespace posix
}  // namespace platform
