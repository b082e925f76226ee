// TCP and UDP sockets on the loopback interface (and client connections to
// configured hosts). Errors are Winsock numbers (WSAECONNRESET ...).
//
// Every connection carries an id that is unique for the life of the process
// and never reused: key tables on Id(), never on descriptor numbers.
// One thread may Receive while others Send; each Send goes out whole,
// never interleaved with another thread's Send on the same connection.
// Shutdown() and Close() may be called from any thread and wake a blocked
// Receive; the descriptor is released once no call uses it. Destruction
// must not race other calls on the same object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

typedef uint64_t ConnectionId;

class TcpConnection {
public:
    ~TcpConnection();   // closes
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    ConnectionId Id() const;   // never 0
    // Sends all len bytes (never raises SIGPIPE). Returns the number of bytes
    // sent: len on success; less (possibly 0) when the send failed or the
    // send time-out passed part way, *error then WSAETIMEDOUT,
    // WSAECONNRESET, ... (a partial send is reported as such).
    long Send(const void* data, std::size_t len, int* error = nullptr);
    // Sends what the socket takes now, never waiting for room: the number of
    // bytes sent, from 0 when its buffers are full up to len; -1 when nothing
    // went out because the send failed (*error).
    long TrySend(const void* data, std::size_t len, int* error = nullptr);
    // Time-out for a whole Send; 0 or INFINITE: none (the default).
    void SetSendTimeout(DWORD ms);
    // Receives up to len bytes: > 0 bytes read, 0 when the peer closed or
    // the connection was shut down, -1 on error (*error; WSAETIMEDOUT when
    // the receive time-out passed).
    long Receive(void* buf, std::size_t len, int* error = nullptr);
    // Time-out for each Receive; 0 or INFINITE: none (the default).
    void SetReceiveTimeout(DWORD ms);
    // select() for reading: 1 readable (data, end or error waiting),
    // 0 time-out, -1 error.
    int WaitReadable(DWORD timeoutMs);
    // shutdown(SD_BOTH): a Receive blocked in another thread returns 0.
    void Shutdown();
    // closesocket: later calls fail with WSAENOTCONN.
    void Close();
    bool IsOpen() const;

    uint16_t LocalPort() const;
    uint16_t PeerPort() const;
    std::string PeerAddress() const;   // dotted IPv4 text

    struct Impl;
    explicit TcpConnection(std::unique_ptr<Impl> impl);
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

class TcpListener {
public:
    // Listens on 127.0.0.1:port (0: a port the system picks), SO_REUSEADDR
    // set so a restarted program gets its port back. nullptr on failure
    // (*error WSAEADDRINUSE ...).
    static std::unique_ptr<TcpListener> Listen(uint16_t port, int backlog, int* error = nullptr);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    uint16_t Port() const;
    // Blocks for the next connection; nullptr on error or after Shutdown().
    std::unique_ptr<TcpConnection> Accept(int* error = nullptr);
    // 1 a connection is waiting, 0 time-out, -1 error.
    int WaitAcceptable(DWORD timeoutMs);
    // Wakes a blocked Accept; later Accepts fail.
    void Shutdown();

    struct Impl;
    explicit TcpListener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Connects to host:port ("127.0.0.1", "localhost" or a name), waiting at
// most timeoutMs. nullptr on failure (*error WSAECONNREFUSED, WSAETIMEDOUT,
// WSAHOST_NOT_FOUND ...).
std::unique_ptr<TcpConnection> ConnectTcp(const std::string& host, uint16_t port,
                                          int* error = nullptr, DWORD timeoutMs = INFINITE);

// Every IPv4 address of a host name (or dotted text) as dotted text, in the
// resolver's order; false when the name is not resolved.
bool ResolveIPv4(const std::string& host, std::vector<std::string>* addresses);

// One UDP datagram to host:port ("127.0.0.1" or "localhost").
bool SendUdp(const std::string& host, uint16_t port, const void* data, std::size_t len,
             int* error = nullptr);

// A UDP socket bound to 127.0.0.1:port (0: any free port).
class UdpReceiver {
public:
    static std::unique_ptr<UdpReceiver> Bind(uint16_t port, int* error = nullptr);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    uint16_t Port() const;
    // One datagram (truncated to len): its length, or -1 on time-out
    // (*error WSAETIMEDOUT) or error.
    long Receive(void* buf, std::size_t len, DWORD timeoutMs, int* error = nullptr);

    struct Impl;
    explicit UdpReceiver(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
