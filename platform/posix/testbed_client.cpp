// The simulators' side of udevbed's control socket, and the SIGUSR1 watch.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/testbed.h"

namespace platform {

// The connection stands for the device: it stays open from a successful Request until the
// destructor, and later commands for that device go over it.
struct TestbedDevice::Impl {
    int fd = -1;
};

namespace {

// A stream socket may take only part of the line, so the rest is sent in further rounds.
bool SendLine(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadLine(int fd, std::string* line) {
    line->clear();
    for (;;) {
        // Read byte by byte so that nothing after the line feed is taken from the socket; there is
        // no buffer to keep it for the next call.
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        // Bounds what a peer that sends no line feed can make this store: 1025 characters still
        // fit, and one more fails.
        if (line->size() > 1024) return false;
        line->push_back(c);
    }
}

// Connects, sends one line and hands the open connection to the new device if the answer is
// exactly ok. Impl does not close its descriptor, so the failures after socket() do it here.
std::unique_ptr<TestbedDevice> Request(const std::string& line, std::string* error) {
    auto fail = [error](const std::string& text) -> std::unique_ptr<TestbedDevice> {
        if (error) *error = text;
        return nullptr;
    };
    const char* path = std::getenv(kDeviceTestbedEnv);
    if (path == nullptr || *path == '\0') return fail("no device testbed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must leave room for the terminating null, which the strcpy below writes too.
    if (std::strlen(path) >= sizeof addr.sun_path) return fail("testbed path too long");
    std::strcpy(addr.sun_path, path);
    auto impl = std::make_unique<TestbedDevice::Impl>();
    impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) return fail(std::strerror(errno));
    if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Copied before close, which may change errno.
        const std::string text = std::strerror(errno);
        ::close(impl->fd);
        return fail("cannot reach the testbed: " + text);
    }
    std::string answer;
    if (!SendLine(impl->fd, line + "\n") || !ReadLine(impl->fd, &answer) || answer != "ok") {
        ::close(impl->fd);
        return fail(answer.empty() ? "no answer from the testbed" : answer);
    }
    return std::make_unique<TestbedDevice>(std::move(impl));
}

}  // namespace

bool DeviceTestbedAvailable() {
    const char* path = std::getenv(kDeviceTestbedEnv);
    return path != nullptr && *path != '\0';
}

TestbedDevice::TestbedDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestbedDevice::~TestbedDevice() {
    // Waits for the answer, or for the end of the connection, before closing. Its text is not
    // looked at, as a destructor has no way to report it.
    std::string answer;
    if (SendLine(impl_->fd, "remove\n")) ReadLine(impl_->fd, &answer);
    ::close(impl_->fd);
}

bool TestbedDevice::SetDpms(const std::string& state, std::string* error) {
    std::string answer;
    // A line feed would make two commands out of one, and the second answer would then be read as
    // the reply to a later call.
    if (state.find('\n') != std::string::npos) {
        if (error) *error = "bad dpms state";
        return false;
    }
    if (SendLine(impl_->fd, "dpms " + state + "\n") && ReadLine(impl_->fd, &answer) && answer == "ok") return true;
    if (error) *error = answer.empty() ? "no answer from the testbed" : answer;
    return false;
}

bool TestbedDevice::SetEnabled(bool enabled, std::string* error) {
    std::string answer;
    if (SendLine(impl_->fd, enabled ? "enabled enabled\n" : "enabled disabled\n") && ReadLine(impl_->fd, &answer) &&
        answer == "ok")
        return true;
    if (error) *error = answer.empty() ? "no answer from the testbed" : answer;
    return false;
}

std::unique_ptr<TestbedDevice> TestbedDevice::AddUsb(unsigned vendor, unsigned product, const std::string& serial,
                                                     std::string* error) {
    char ids[32];
    // Masked to 16 bits, so each id is exactly four digits: 0x46D becomes 046d. The text takes 14
    // characters and fits the buffer.
    std::snprintf(ids, sizeof ids, "usb %04x %04x ", vendor & 0xFFFF, product & 0xFFFF);
    return Request(ids + serial, error);
}

std::unique_ptr<TestbedDevice> TestbedDevice::AddConnector(const std::string& connector,
                                                           const std::filesystem::path& edidFile,
                                                           std::string* error) {
    return Request("drm " + connector + " " + edidFile.string(), error);
}

bool WatchUserSignal(void (*onSignal)()) {
    if (onSignal == nullptr) return false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Blocked so that the signal stays pending for sigwait instead of ending the process. Threads
    // inherit the mask of their creator, so this must be called before other threads start; one
    // that has SIGUSR1 unblocked could receive it first.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    // The thread runs until the process ends, so onSignal must stay valid that long. It is called
    // from ordinary thread context, not a signal handler, and is therefore not limited to
    // async-signal-safe functions.
    std::thread([set, onSignal] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0 && sig == SIGUSR1) onSignal();
        }
    }).detach();
    return true;
}

}  // namespace platform
