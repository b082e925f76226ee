/*
 * Gives TCP connections, a loopback listener and UDP send and receive over IPv4 sockets, with
 * errors reported as Winsock codes through optional pointers. ConnectTcp and Accept both end in
 * MakeConnection, which numbers the connection and hands over the descriptor. Each call on a
 * connection borrows that descriptor through FdUse, so that Close may run in another thread while
 * calls are blocked. Waits with a time-out go through PollFd. The listener and the UDP receiver do
 * no such counting: their descriptors are closed by the destructor, so calls on them must have
 * returned by then.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace platform {
namespace {

// Starts at 1, so the 0 that a fresh Impl holds is not given out as an id at the start.
std::atomic<ConnectionId> g_nextConnectionId{1};

void SetError(int* error, int value) {
    if (error) *error = value;
}

// Reads errno, so it must run before a close or another call that could overwrite it.
int LastWsa() { return posix::WsaErrorFromErrno(errno); }

// 1 ready, 0 time-out, -1 error (errno).
int PollFd(int fd, short events, DWORD timeoutMs) {
    // The start is taken once, outside the loop, so a signal that interrupts the poll does not
    // restart the time-out. A hang-up or socket error also counts as ready; the call that follows
    // then reports it.
    unsigned long long start = posix::SteadyMs();
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, posix::PollTimeout(timeoutMs, start));
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

bool Resolve(const std::string& host, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // A dotted address is taken as it is, without a lookup. Other hosts go to the resolver, and
    // only its first IPv4 result is used.
    if (::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port in host byte order, or 0 when the socket has no such end or the query fails.
uint16_t PortOf(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return r == 0 ? ntohs(a.sin_port) : 0;
}

}  // namespace

// The descriptor is released only when no call uses it any more, so a
// Close() from another thread can never make a blocked call act on a
// reused descriptor number.
struct TcpConnection::Impl {
    std::mutex stateMutex;
    int fd = -1;
    // Set once by Close and not cleared. From then on Enter refuses new calls, while those counted
    // in inFlight may still hold the descriptor.
    bool closed = false;
    int inFlight = 0;
    std::mutex sendMutex;   // one Send at a time: messages never interleave
    ConnectionId id = 0;
    std::atomic<DWORD> sendTimeout{INFINITE};
    std::atomic<DWORD> receiveTimeout{INFINITE};

    // Checking closed and counting the call happen under one lock, so Close either sees this call
    // in inFlight or makes it fail. A result of -1 was not counted when the connection is closed,
    // and needs no Leave.
    int Enter() {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) return -1;
        ++inFlight;
        return fd;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The last call out closes the descriptor if Close came in the meantime. With two calls
        // blocked at Close, inFlight goes from 2 to 1 and the descriptor stays; at 0 it is
        // released.
        if (--inFlight == 0 && closed && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

namespace {

// Holds the descriptor of a connection for the length of one call.
class FdUse {
public:
    // The descriptor is fetched once and kept, so one call works on the same number throughout,
    // even if Close runs meanwhile.
    explicit FdUse(TcpConnection::Impl* impl) : impl_(impl), fd_(impl->Enter()) {}
    ~FdUse() {
        if (fd_ >= 0) impl_->Leave();
    }
    FdUse(const FdUse&) = delete;
    FdUse& operator=(const FdUse&) = delete;
    int fd() const { return fd_; }

private:
    TcpConnection::Impl* impl_;
    int fd_;
};

std::unique_ptr<TcpConnection> MakeConnection(int fd) {
    auto impl = std::make_unique<TcpConnection::Impl>();
    impl->fd = fd;
    impl->id = g_nextConnectionId.fetch_add(1);
    // Turns off Nagle's algorithm, so small messages go out without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpConnection>(std::move(impl));
}

}  // namespace

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close does not wait for running calls, so the owner must see that they have returned before
// destroying the connection.
TcpConnection::~TcpConnection() { Close(); }

ConnectionId TcpConnection::Id() const { return impl_->id; }

namespace {

// Sends what it can of data. With `wait` it waits for room up to the send
// time-out; without, it stops at the first full buffer. The bytes sent; -1 only
// without `wait`, when nothing went out and the send failed.
long SendSome(TcpConnection::Impl* impl, const void* data, std::size_t len, bool wait, int* error) {
    FdUse use(impl);
    int fd = use.fd();
    if (fd < 0) {
        SetError(error, WSAENOTCONN);
        // With wait, a closed connection gives 0 bytes and an error code, so callers compare the
        // result with len instead of looking for a negative value.
        return wait ? 0 : -1;
    }
    // Taken after the descriptor is borrowed, so a sender waiting for its turn already counts as
    // in flight. The time-out below starts only once the lock is held.
    std::lock_guard<std::mutex> sending(impl->sendMutex);
    DWORD timeout = impl->sendTimeout;
    unsigned long long start = posix::SteadyMs();
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < len) {
        // MSG_DONTWAIT makes a full buffer show as EAGAIN although the socket itself is blocking,
        // which leaves the waiting to PollFd. MSG_NOSIGNAL turns a broken connection into an error
        // instead of a SIGPIPE.
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait) break;
            // What is left of one time-out for the whole message, not for each piece. With 1000 ms
            // allowed and 700 already used, this wait gets 300; a negative value means no limit,
            // and 0 ends the send without polling.
            int left = posix::PollTimeout(timeout, start);
            int r = left == 0 ? 0 : PollFd(fd, POLLOUT, left < 0 ? INFINITE : static_cast<DWORD>(left));
            if (r > 0) continue;
            SetError(error, r == 0 ? WSAETIMEDOUT : LastWsa());
            // The caller learns how much went out before the time-out, since those bytes cannot be
            // taken back.
            return static_cast<long>(sent);
        }
        SetError(error, LastWsa());
        return wait || sent > 0 ? static_cast<long>(sent) : -1;
    }
    // Also reached when a send without wait meets a full buffer: error 0 with fewer bytes than
    // len, possibly 0, means try the rest later.
    SetError(error, 0);
    return static_cast<long>(sent);
}

}  // namespace

long TcpConnection::Send(const void* data, std::size_t len, int* error) {
    return SendSome(impl_.get(), data, len, true, error);
}

long TcpConnection::TrySend(const void* data, std::size_t len, int* error) {
    return SendSome(impl_.get(), data, len, false, error);
}

// As with the Winsock options, 0 means no time-out. A call reads the value when it starts, so a
// change does not affect one already waiting.
void TcpConnection::SetSendTimeout(DWORD ms) { impl_->sendTimeout = ms == 0 ? INFINITE : ms; }
void TcpConnection::SetReceiveTimeout(DWORD ms) { impl_->receiveTimeout = ms == 0 ? INFINITE : ms; }

long TcpConnection::Receive(void* buf, std::size_t len, int* error) {
    FdUse use(impl_.get());
    int fd = use.fd();
    if (fd < 0) {
        SetError(error, WSAENOTCONN);
        return -1;
    }
    DWORD timeout = impl_->receiveTimeout;
    for (;;) {
        // Without a time-out the poll is skipped and recv itself blocks, which relies on the
        // descriptor being in blocking mode.
        if (timeout != INFINITE) {
            int r = PollFd(fd, POLLIN, timeout);
            if (r == 0) {
                SetError(error, WSAETIMEDOUT);
                return -1;
            }
            if (r < 0) {
                SetError(error, LastWsa());
                return -1;
            }
        }
        ssize_t n = ::recv(fd, buf, len, 0);
        // For a buffer that is not empty, 0 means the peer has ended its side; it comes with error
        // 0, so callers must tell it from data by the count.
        if (n >= 0) {
            SetError(error, 0);
            return static_cast<long>(n);
        }
        if (errno == EINTR) continue;
        SetError(error, LastWsa());
        return -1;
    }
}

// Ready also covers the end of the stream, so a Receive after 1 may return 0 bytes. A closed
// connection gives -1 like a failed poll.
int TcpConnection::WaitReadable(DWORD timeoutMs) {
    FdUse use(impl_.get());
    return use.fd() < 0 ? -1 : PollFd(use.fd(), POLLIN, timeoutMs);
}

// Ends both directions and wakes blocked calls, but leaves the connection open in the sense of
// IsOpen; the descriptor stays until Close.
void TcpConnection::Shutdown() {
    FdUse use(impl_.get());
    if (use.fd() >= 0) ::shutdown(use.fd(), SHUT_RDWR);
}

void TcpConnection::Close() {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->fd < 0) return;
    ::shutdown(impl_->fd, SHUT_RDWR);   // wakes calls blocked on it
    // With calls still in flight the descriptor is left to the last Leave. Closing it here would
    // free its number for a new socket while those calls still use it.
    if (impl_->inFlight == 0) {
        ::close(impl_->fd);
        impl_->fd = -1;
    }
}

bool TcpConnection::IsOpen() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    return !impl_->closed;
}

uint16_t TcpConnection::LocalPort() const {
    FdUse use(impl_.get());
    return use.fd() < 0 ? 0 : PortOf(use.fd(), false);
}

uint16_t TcpConnection::PeerPort() const {
    FdUse use(impl_.get());
    return use.fd() < 0 ? 0 : PortOf(use.fd(), true);
}

std::string TcpConnection::PeerAddress() const {
    FdUse use(impl_.get());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (use.fd() < 0 || ::getpeername(use.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Both addresses are valid only on true; on false, self may already have been filled.
bool posix::SocketEnds(const TcpConnection& connection, sockaddr_in* self, sockaddr_in* peer) {
    FdUse use(connection.impl());
    if (use.fd() < 0) return false;
    socklen_t len = sizeof *self;
    if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(self), &len) != 0) return false;
    len = sizeof *peer;
    return ::getpeername(use.fd(), reinterpret_cast<sockaddr*>(peer), &len) == 0;
}

struct TcpListener::Impl {
    int fd = -1;
    uint16_t port = 0;
    // Atomic because Shutdown sets it from another thread while Accept is blocked.
    std::atomic<bool> shut{false};
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<TcpListener> TcpListener::Listen(uint16_t port, int backlog, int* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, LastWsa());
        return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Binds to the loopback address only, so other machines cannot connect.
    sockaddr_in addr = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0) {
        SetError(error, LastWsa());
        ::close(fd);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    // Asked from the socket, not copied from the argument: with port 0 the kernel picks a free
    // one, and this is how the caller learns it.
    impl->port = PortOf(fd, false);
    SetError(error, 0);
    return std::make_unique<TcpListener>(std::move(impl));
}

uint16_t TcpListener::Port() const { return impl_->port; }

std::unique_ptr<TcpConnection> TcpListener::Accept(int* error) {
    for (;;) {
        if (impl_->shut) {
            SetError(error, WSAEINTR);
            return nullptr;
        }
        int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // A connection may arrive just as the listener is shut. It is dropped, and the next
            // round returns WSAEINTR.
            if (impl_->shut) {
                ::close(fd);
                continue;
            }
            SetError(error, 0);
            return MakeConnection(fd);
        }
        // ECONNABORTED concerns one client that gave up before it was accepted, so the listener
        // goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        SetError(error, impl_->shut ? WSAEINTR : LastWsa());
        return nullptr;
    }
}

int TcpListener::WaitAcceptable(DWORD timeoutMs) {
    if (impl_->shut) return -1;
    return PollFd(impl_->fd, POLLIN, timeoutMs);
}

void TcpListener::Shutdown() {
    // The flag goes first, so an Accept woken by the shutdown below finds it set and reports
    // WSAEINTR instead of a socket error.
    impl_->shut = true;
    ::shutdown(impl_->fd, SHUT_RDWR);
}

bool ResolveIPv4(const std::string& host, std::vector<std::string>* addresses) {
    addresses->clear();
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type is asked for because the resolver otherwise lists the same address once per
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const in_addr& ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        if (::inet_ntop(AF_INET, &ip, text, sizeof text) != nullptr) addresses->push_back(text);
    }
    ::freeaddrinfo(res);
    return !addresses->empty();
}

std::unique_ptr<TcpConnection> ConnectTcp(const std::string& host, uint16_t port, int* error,
                                          DWORD timeoutMs) {
    sockaddr_in addr{};
    if (!Resolve(host, port, &addr)) {
        SetError(error, WSAHOST_NOT_FOUND);
        return nullptr;
    }
    // Non-blocking only for the connect, so that PollFd can limit it. The time-out does not cover
    // the name lookup above.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(error, LastWsa());
        return nullptr;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        int r = PollFd(fd, POLLOUT, timeoutMs);
        if (r <= 0) {
            SetError(error, r == 0 ? WSAETIMEDOUT : LastWsa());
            ::close(fd);
            return nullptr;
        }
        // Writable means only that the attempt has ended. SO_ERROR tells how, and its value is put
        // into errno so that the common failure path below can translate it.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            errno = soError;
            rc = -1;
        } else {
            rc = 0;
        }
    }
    if (rc != 0) {
        SetError(error, LastWsa());
        ::close(fd);
        return nullptr;
    }
    // Back to blocking mode, which Receive needs when it has no time-out.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetError(error, 0);
    return MakeConnection(fd);
}

bool SendUdp(const std::string& host, uint16_t port, const void* data, std::size_t len, int* error) {
    sockaddr_in addr{};
    if (!Resolve(host, port, &addr)) {
        SetError(error, WSAHOST_NOT_FOUND);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, LastWsa());
        return false;
    }
    ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A datagram goes out whole or not at all for the caller: a short count is reported as
    // WSAEMSGSIZE.
    bool ok = n == static_cast<ssize_t>(len);
    SetError(error, ok ? 0 : (n < 0 ? LastWsa() : WSAEMSGSIZE));
    ::close(fd);
    return ok;
}

struct UdpReceiver::Impl {
    int fd = -1;
    uint16_t port = 0;
};

UdpReceiver::UdpReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpReceiver::~UdpReceiver() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<UdpReceiver> UdpReceiver::Bind(uint16_t port, int* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, LastWsa());
        return nullptr;
    }
    sockaddr_in addr = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetError(error, LastWsa());
        ::close(fd);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->port = PortOf(fd, false);
    SetError(error, 0);
    return std::make_unique<UdpReceiver>(std::move(impl));
}

uint16_t UdpReceiver::Port() const { return impl_->port; }

long UdpReceiver::Receive(void* buf, std::size_t len, DWORD timeoutMs, int* error) {
    for (;;) {
        int r = PollFd(impl_->fd, POLLIN, timeoutMs);
        if (r <= 0) {
            SetError(error, r == 0 ? WSAETIMEDOUT : LastWsa());
            return -1;
        }
        // A datagram seen by poll can be gone by now, for example after a bad checksum.
        // MSG_DONTWAIT then gives EAGAIN instead of blocking past the time-out, and the loop waits
        // again with a new time-out.
        ssize_t n = ::recv(impl_->fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) {
            SetError(error, 0);
            // A datagram longer than len is cut to fit and its rest is lost; an empty one gives 0,
            // which is not an error.
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        SetError(error, LastWsa());
        return -1;
    }
}

}  // namespace platform
