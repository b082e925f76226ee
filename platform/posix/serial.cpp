/*
 * Gives serial lines Windows-style COM names on top of POSIX terminals. A name is normalised and
 * looked up among mappings that come from a file in the run folder and from the environment, then
 * its device is opened raw, non-blocking and under an exclusive lock. Reads and writes try the
 * descriptor first and poll only when it has nothing to give or take, with one time-out covering
 * the whole call. The pseudo device is the other end of such a line: it reads and writes the
 * master while programs open the slave's path.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// "COM3", "com3" or "\\.\COM3" -> "COM3"; empty when not a COM name.
std::string NormalizeName(std::string name) {
    // Only the prefix is dropped and letters are upper-cased, so leading zeros stay: "com03"
    // becomes COM03, a different key from COM3.
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return {};
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return {};
    return name;
}

int PortNumber(const std::string& name) { return std::atoi(name.c_str() + 3); }

// Writes to a non-blocking descriptor until all is out, the time-out passes or
// the line fails; the bytes written.
long WriteWithTimeout(int fd, const void* data, std::size_t len, DWORD timeoutMs) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    // Taken once before the loop, so partial writes do not extend the time-out: with 1000 ms and a
    // chunk accepted after 700, about 300 remain.
    unsigned long long start = posix::SteadyMs();
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the output queue is full and leads to the poll below. Other errors end the
        // call with the count so far, so a result below len covers both failure and time-out.
        if (n < 0 && errno != EAGAIN) break;
        int left = posix::PollTimeout(timeoutMs, start);
        if (left == 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, left) < 0 && errno != EINTR) break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // a hung-up line would spin
    }
    return static_cast<long>(done);
}

// Every mapping: the file's lines, overridden by the environment.
std::map<std::string, std::string> AllMappings() {
    std::map<std::string, std::string> map;
    std::string text;
    if (posix::ReadSmallFile(RunDir() / kComPortFileName, &text)) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            // For a blank key find_first_not_of returns npos, and erase then empties the string
            // instead of failing.
            key.erase(0, key.find_first_not_of(" \t"));
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            std::string value = line.substr(eq + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            std::string name = NormalizeName(key);
            // A later line replaces an earlier one for the same port: " com3 = /dev/ttyS0" is
            // stored as COM3 with /dev/ttyS0.
            if (!name.empty() && !value.empty()) map[name] = value;
        }
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string prefix = kComPortEnvPrefix;
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // The variable's name goes through the same normalising, so a lower-case port suffix also
        // counts; an empty value leaves the file's mapping in place.
        std::string name = NormalizeName(entry.substr(prefix.size(), eq - prefix.size()));
        std::string value = entry.substr(eq + 1);
        if (!name.empty() && !value.empty()) map[name] = value;
    }
    return map;
}

// Zero stands for a rate not in the table; Open rejects it before touching the device.
speed_t BaudConstant(DWORD baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

}  // namespace

std::string ComPortDevice(const std::string& comName) {
    std::string name = NormalizeName(comName);
    if (name.empty()) return {};
    // The exact upper-case variable is tried first and spares reading the file. It also decides
    // when the environment holds two spellings of one port. If it is unset or empty, the merged
    // map is used.
    const char* env = std::getenv((kComPortEnvPrefix + name).c_str());
    if (env != nullptr && *env != '\0') return env;
    auto map = AllMappings();
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second;
}

std::vector<std::string> ListComPorts() {
    std::vector<std::string> names;
    for (const auto& [name, device] : AllMappings())
        if (::access(device.c_str(), F_OK) == 0) names.push_back(name);
    // The map iterates in text order, which puts COM10 before COM2; sorting by number gives COM2,
    // COM10.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return PortNumber(a) < PortNumber(b); });
    return names;
}

struct SerialPort::Impl {
    int fd = -1;
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing also gives up the flock that Open took, so the port can be opened again.
SerialPort::~SerialPort() { ::close(impl_->fd); }

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& comName, DWORD baud, DWORD* error) {
    auto fail = [error](DWORD e) -> std::unique_ptr<SerialPort> {
        if (error) *error = e;
        return nullptr;
    };
    speed_t speed = BaudConstant(baud);
    if (speed == 0) return fail(ERROR_INVALID_PARAMETER);
    std::string device = ComPortDevice(comName);
    if (device.empty()) return fail(ERROR_FILE_NOT_FOUND);
    // O_NOCTTY keeps the line from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier and gives the read and write loops their EAGAIN.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(posix::WinErrorFromErrno(errno));
    // No sharing, as CreateFile with share mode 0.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e == ENOTTY ? ERROR_INVALID_HANDLE : posix::WinErrorFromErrno(e));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at zero a read returns at once, with 0 when nothing has arrived; that is why Read
    // takes 0 as no data yet and not as end of file.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int e = errno;
        ::close(fd);
        return fail(posix::WinErrorFromErrno(e));
    }
    ::tcflush(fd, TCIOFLUSH);
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<SerialPort>(std::move(impl));
}

long SerialPort::Write(const void* data, std::size_t len, DWORD timeoutMs) {
    return WriteWithTimeout(impl_->fd, data, len, timeoutMs);
}

// Tries to fill all of len and returns fewer bytes only at time-out or failure. -1 means the line
// failed with nothing read; if 5 of 8 bytes came before a hang-up, this call returns 5 and the
// loss is left for a later call to report.
long SerialPort::Read(void* buf, std::size_t len, DWORD timeoutMs) {
    char* p = static_cast<char*>(buf);
    std::size_t done = 0;
    unsigned long long start = posix::SteadyMs();
    while (done < len) {
        ssize_t n = ::read(impl_->fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return done > 0 ? static_cast<long>(done) : -1;
        int left = posix::PollTimeout(timeoutMs, start);
        if (left == 0) break;
        pollfd pfd{impl_->fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno != EINTR) return done > 0 ? static_cast<long>(done) : -1;
        if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            // Hung up: take what is still buffered, then report the loss.
            ssize_t m = ::read(impl_->fd, p + done, len - done);
            if (m > 0) {
                done += static_cast<std::size_t>(m);
                continue;
            }
            return done > 0 ? static_cast<long>(done) : -1;
        }
    }
    return static_cast<long>(done);
}

void SerialPort::Purge() { ::tcflush(impl_->fd, TCIOFLUSH); }

struct PseudoSerialDevice::Impl {
    int master = -1;
    int slave = -1;   // held open so the line stays up between program opens
    std::string path;
};

PseudoSerialDevice::PseudoSerialDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PseudoSerialDevice::~PseudoSerialDevice() {
    ::close(impl_->master);
    ::close(impl_->slave);
}

std::unique_ptr<PseudoSerialDevice> PseudoSerialDevice::Create(DWORD* error) {
    auto impl = std::make_unique<Impl>();
    char name[256] = {};
    if (::openpty(&impl->master, &impl->slave, name, nullptr, nullptr) != 0) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return nullptr;
    }
    for (int fd : {impl->master, impl->slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(impl->master, F_SETFL, ::fcntl(impl->master, F_GETFL) | O_NONBLOCK);
    termios tio{};
    // A new pty starts in line mode with echo, which would send the master's bytes back to it and
    // hold input until a newline.
    if (::tcgetattr(impl->slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(impl->slave, TCSANOW, &tio);
    }
    impl->path = name;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<PseudoSerialDevice>(std::move(impl));
}

const std::string& PseudoSerialDevice::DevicePath() const { return impl_->path; }

long PseudoSerialDevice::Write(const void* data, std::size_t len, DWORD timeoutMs) {
    return WriteWithTimeout(impl_->master, data, len, timeoutMs);
}

// Unlike SerialPort::Read, this returns with the first bytes that arrive; 0 means time-out and -1
// a failure.
long PseudoSerialDevice::ReadSome(void* buf, std::size_t len, DWORD timeoutMs) {
    unsigned long long start = posix::SteadyMs();
    for (;;) {
        ssize_t n = ::read(impl_->master, buf, len);
        if (n > 0) return static_cast<long>(n);
        // Because Impl holds the slave open, the master does not get EIO when a program closes its
        // own end.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        int left = posix::PollTimeout(timeoutMs, start);
        if (left == 0) return 0;
        pollfd pfd{impl_->master, POLLIN, 0};
        if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace platform
