/*
 * Gives a process a hidden window in the manner of Windows: a Unix datagram socket in the run
 * folder, named after the window's title, that other processes post messages to. A sender packs a
 * message with Encode and SendTo delivers it; the window's reader thread takes it from the socket,
 * checks it with Decode and queues it for Receive. Post puts a message straight into the same
 * queue, without the socket. The queue is guarded by one mutex with two conditions, one for
 * arrived messages and one for free room. A title counts as taken while a live socket answers at
 * its path, so a file left by a dead process does not block it.
 */
#include "platform/window.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr uint32_t kMagic = 0x4D57514E;   // "NQWM"
// Magic, message, wParam, lParam and data length at offsets 0, 4, 8, 16 and 24, so the data starts
// at 28. The numbers are in the machine's own byte order, as both ends run on one host.
constexpr std::size_t kHeader = 4 + 4 + 8 + 8 + 4;

// Creating, posting and probing all get the path from here, so a title leads to the same file in
// each process that shares the run folder.
std::filesystem::path WindowPath(const std::filesystem::path& runDir, const std::string& title) {
    return runDir / ("wnd_" + posix::SafeFileName(title));
}

// A Unix socket address for `path`. A path longer than sun_path is reached
// through /proc/self/fd/<dir>, with the folder held open in *dirFd.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un* addr, socklen_t* len, int* dirFd) {
    *dirFd = -1;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr->sun_path) {
        *dirFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*dirFd < 0) return false;
        // The short path works only while *dirFd is open, so the caller must keep it until bind,
        // connect or sendto has run, and then close it.
        p = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + path.filename().string();
        if (p.size() >= sizeof addr->sun_path) {
            ::close(*dirFd);
            *dirFd = -1;
            // Set after the close, so that a caller turning errno into a status sees this reason.
            errno = ENAMETOOLONG;
            return false;
        }
    }
    // The terminating zero comes from the memset above; the length counts it.
    std::memcpy(addr->sun_path, p.data(), p.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
}

// The caller must have limited dataLen to kMaxWindowMsgData, since Decode refuses anything longer.
std::vector<uint8_t> Encode(UINT message, WPARAM wParam, LPARAM lParam, const void* data,
                            std::size_t dataLen) {
    std::vector<uint8_t> out(kHeader + dataLen);
    uint32_t magic = kMagic, msg = message, len = static_cast<uint32_t>(dataLen);
    uint64_t w = wParam;
    int64_t l = lParam;
    std::memcpy(&out[0], &magic, 4);
    std::memcpy(&out[4], &msg, 4);
    std::memcpy(&out[8], &w, 8);
    std::memcpy(&out[16], &l, 8);
    std::memcpy(&out[24], &len, 4);
    // With no data the pointer may be null, and the index would lie one past the end of the
    // vector.
    if (dataLen) std::memcpy(&out[kHeader], data, dataLen);
    return out;
}

// Unpacks one datagram; *msg is written only when every check has passed.
bool Decode(const uint8_t* buf, std::size_t n, WindowMsg* msg) {
    if (n < kHeader) return false;
    uint32_t magic, m, len;
    uint64_t w;
    int64_t l;
    std::memcpy(&magic, buf, 4);
    std::memcpy(&m, buf + 4, 4);
    std::memcpy(&w, buf + 8, 8);
    std::memcpy(&l, buf + 16, 8);
    std::memcpy(&len, buf + 24, 4);
    // The size must match exactly: a length field of 10 needs a datagram of 38 bytes. This refuses
    // both cut-off and padded packets.
    if (magic != kMagic || len > kMaxWindowMsgData || n != kHeader + len) return false;
    msg->message = m;
    msg->wParam = static_cast<WPARAM>(w);
    msg->lParam = static_cast<LPARAM>(l);
    msg->data.assign(buf + kHeader, buf + n);
    return true;
}

// Sends one message to the endpoint at path. ERROR_SUCCESS or a status.
DWORD SendTo(const std::filesystem::path& path, const std::vector<uint8_t>& packet) {
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (!MakeAddress(path, &addr, &len, &dirFd)) return ERROR_INVALID_WINDOW_HANDLE;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    DWORD status = ERROR_SUCCESS;
    if (fd < 0) {
        status = posix::WinErrorFromErrno(errno);
    } else {
        // The reader of a busy window drains its socket at once; only a full
        // window queue makes the send wait out the time-out.
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ssize_t n = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&addr), len);
        if (n != static_cast<ssize_t>(packet.size())) {
            // A short send sets no errno, so it is treated as EIO and ends as a general failure.
            switch (n < 0 ? errno : EIO) {
            // This group means there is no window: the name does not exist, its process is gone,
            // or something other than such a socket is there.
            case ENOENT:
            case ECONNREFUSED:
            case ENOTDIR:
            case ENOTSOCK:
            case EPROTOTYPE: status = ERROR_INVALID_WINDOW_HANDLE; break;
            // EAGAIN is how the kernel reports that the send time-out ran out. It becomes the
            // error that Windows gives for a full message queue.
            case EAGAIN:
            case ETIMEDOUT: status = ERROR_NOT_ENOUGH_QUOTA; break;
            case EACCES:
            case EPERM: status = ERROR_ACCESS_DENIED; break;
            default: status = ERROR_GEN_FAILURE; break;
            }
        }
        ::close(fd);
    }
    if (dirFd >= 0) ::close(dirFd);
    return status;
}

// True when a live endpoint is bound at path.
bool Alive(const std::filesystem::path& path) {
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    if (!MakeAddress(path, &addr, &len, &dirFd)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a datagram socket sends nothing, so the probe leaves no message in the window's
    // queue. The kernel refuses the connection when a socket file has no open socket behind it.
    bool alive = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (fd >= 0) ::close(fd);
    if (dirFd >= 0) ::close(dirFd);
    return alive;
}

}  // namespace

// The kernel holds only a few datagrams per socket, so a reader thread moves
// them into the window's own queue, which holds kMaxWindowQueue messages as
// a Windows message queue does. When that is full the reader stops taking
// datagrams, senders wait briefly and then fail.
struct HiddenWindow::Impl {
    std::string title;
    std::filesystem::path path;
    int fd = -1;
    int wake[2] = {-1, -1};   // written to stop the reader
    // With device, identifies the socket file this window made, so that the destructor does not
    // remove a successor's.
    ino_t inode = 0;
    dev_t device = 0;

    std::mutex mutex;
    std::condition_variable arrived;   // a message was queued
    std::condition_variable room;      // a message was taken
    std::deque<WindowMsg> queue;
    bool stopping = false;
    std::thread reader;

    // Body of the reader thread. It holds the mutex only to look at or fill the queue, never while
    // it waits on the socket.
    void Read() {
        // One byte more than the largest valid packet: a longer datagram is cut to this size,
        // which no length field can match, so Decode refuses it instead of taking its first part.
        uint8_t buf[kHeader + kMaxWindowMsgData + 1];
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Waiting here leaves datagrams in the kernel's buffer, and that is what makes
                // senders block.
                room.wait(lock, [this] { return stopping || queue.size() < kMaxWindowQueue; });
                if (stopping) return;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the socket, so a stop request wins over datagrams that are still
            // waiting.
            if (p[1].revents != 0) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;
            }
            WindowMsg msg;
            if (!Decode(buf, static_cast<std::size_t>(n), &msg)) continue;   // not one of ours
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(std::move(msg));
            }
            arrived.notify_one();
        }
    }
};

HiddenWindow::HiddenWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Makes the window and starts its reader, or returns null with the reason in *error. On success
// *error is set to ERROR_SUCCESS.
std::unique_ptr<HiddenWindow> HiddenWindow::Create(const std::string& title, DWORD* error) {
    auto fail = [error](DWORD e) -> std::unique_ptr<HiddenWindow> {
        if (error) *error = e;
        return nullptr;
    };
    if (title.empty()) return fail(ERROR_INVALID_PARAMETER);
    std::error_code ec;
    std::filesystem::path runDir = posix::EnsureRunDir(&ec);
    if (runDir.empty()) return fail(ERROR_PATH_NOT_FOUND);
    std::filesystem::path path = WindowPath(runDir, title);

    // This check must come before the unlink: removing a live window's name would leave it running
    // but out of reach.
    if (Alive(path)) return fail(ERROR_ALREADY_EXISTS);
    ::unlink(path.c_str());   // left behind by a process that died

    // Bind in a private folder, restrict the socket to its owner, then link
    // it into place: nobody can reach it before its mode is 0600.
    std::string tmpl = (runDir / ".wnd.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(posix::WinErrorFromErrno(errno));
    std::filesystem::path tmpDir = tmpl;
    std::filesystem::path tmpPath = tmpDir / "s";

    auto impl = std::make_unique<Impl>();
    impl->title = title;
    impl->path = path;
    DWORD status = ERROR_SUCCESS;
    impl->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    struct stat st{};
    // Each step runs only if those before it succeeded, and each branch reads errno before any
    // cleanup call can change it.
    if (impl->fd < 0 || ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        status = posix::WinErrorFromErrno(errno);
    } else if (!MakeAddress(tmpPath, &addr, &len, &dirFd) ||
               ::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
               ::chmod(tmpPath.c_str(), 0600) != 0 || ::lstat(tmpPath.c_str(), &st) != 0) {
        status = posix::WinErrorFromErrno(errno);
    } else if (::link(tmpPath.c_str(), path.c_str()) != 0) {
        // Unlike a rename, link does not replace an existing name, so a window that took the title
        // after the unlink above is reported and not overwritten.
        status = errno == EEXIST ? ERROR_ALREADY_EXISTS : posix::WinErrorFromErrno(errno);
    }
    // The folder was needed only for the bind. Removing the temporary name leaves the socket file
    // in place under its linked name.
    if (dirFd >= 0) ::close(dirFd);
    ::unlink(tmpPath.c_str());
    ::rmdir(tmpDir.c_str());
    if (status != ERROR_SUCCESS) {
        for (int fd : {impl->fd, impl->wake[0], impl->wake[1]})
            if (fd >= 0) ::close(fd);
        return fail(status);
    }
    // Read through the temporary name, but a hard link shares its inode, so the numbers hold for
    // the final path too.
    impl->inode = st.st_ino;
    impl->device = st.st_dev;
    // Moving the unique_ptr does not move the Impl, so the pointer stays good; the destructor
    // joins the thread before the Impl is freed.
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] { raw->Read(); });
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<HiddenWindow>(std::move(impl));
}

HiddenWindow::~HiddenWindow() {
    // Remove the name only if it is still ours.
    struct stat st{};
    if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode &&
        st.st_dev == impl_->device)
        ::unlink(impl_->path.c_str());
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex, or the reader could test the flag, miss the notification and then
        // wait for good.
        impl_->stopping = true;
    }
    // The reader may be waiting for room or inside poll, so both the condition and the pipe are
    // signalled.
    impl_->room.notify_all();
    const char stop = 1;
    while (::write(impl_->wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join; otherwise the reader could poll a number
    // that has since been given to another file.
    impl_->reader.join();
    ::close(impl_->fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

const std::string& HiddenWindow::Title() const { return impl_->title; }

// Takes the oldest message. A time-out of 0 only looks, returning WAIT_TIMEOUT at once if the
// queue is empty.
DWORD HiddenWindow::Receive(WindowMsg* msg, DWORD timeoutMs) {
    if (msg == nullptr) return WAIT_FAILED;
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto ready = [this] { return !impl_->queue.empty(); };
    // INFINITE needs its own branch: as a number of milliseconds it would run out after about 49.7
    // days.
    if (timeoutMs == INFINITE) {
        impl_->arrived.wait(lock, ready);
    } else if (!impl_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return WAIT_TIMEOUT;
    }
    *msg = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    lock.unlock();
    // Lets a reader that stopped at a full queue take datagrams again.
    impl_->room.notify_one();
    return WAIT_OBJECT_0;
}

bool HiddenWindow::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    return Post(message, wParam, lParam, {});
}

bool HiddenWindow::Post(UINT message, WPARAM wParam, LPARAM lParam, std::vector<uint8_t> data) {
    if (data.size() > kMaxWindowMsgData) return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // A full queue fails at once here, whereas a sender in SendTo waits up to a second for
        // room.
        if (impl_->queue.size() >= kMaxWindowQueue) return false;
        WindowMsg msg;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        msg.data = std::move(data);
        impl_->queue.push_back(std::move(msg));
    }
    impl_->arrived.notify_one();
    return true;
}

// True means that the window's socket took the message, not that Receive has returned it. *error
// is written in either case.
bool PostWindowMessage(const std::string& title, UINT message, WPARAM wParam, LPARAM lParam,
                       const void* data, std::size_t dataLen, DWORD* error) {
    DWORD status = ERROR_SUCCESS;
    if (title.empty()) {
        status = ERROR_INVALID_WINDOW_HANDLE;
    } else if (dataLen > kMaxWindowMsgData || (dataLen > 0 && data == nullptr)) {
        status = ERROR_INVALID_PARAMETER;
    } else {
        status = SendTo(WindowPath(RunDir(), title), Encode(message, wParam, lParam, data, dataLen));
    }
    if (error) *error = status;
    return status == ERROR_SUCCESS;
}

bool WindowExists(const std::string& title) {
    return !title.empty() && Alive(WindowPath(RunDir(), title));
}

// Layout: the device type as 4 bytes, little endian, then the name bytes.
std::vector<uint8_t> MakeDeviceBroadcast(DWORD deviceType, const std::string& name) {
    std::vector<uint8_t> data;
    // Type 5 is stored as 05 00 00 00, whatever the machine's byte order.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(deviceType >> (8 * i)));
    // A long name is cut so that type and name together stay within the limit for a message's
    // data.
    std::size_t len = std::min(name.size(), kMaxWindowMsgData - 4);
    data.insert(data.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(len));
    return data;
}

bool ParseDeviceBroadcast(const std::vector<uint8_t>& data, DWORD* deviceType, std::string* name) {
    // Four bytes alone are valid and give an empty name. Anything shorter fails and leaves both
    // outputs alone.
    if (data.size() < 4) return false;
    DWORD type = 0;
    for (int i = 0; i < 4; ++i) type |= static_cast<DWORD>(data[i]) << (8 * i);
    if (deviceType) *deviceType = type;
    if (name) name->assign(data.begin() + 4, data.end());
    return true;
}

}  // namespace platform
