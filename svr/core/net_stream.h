// Byte streams of the statistics worker's HTTP exchanges: a plain TCP
// connection, or TLS over one (OpenSSL on memory buffers, so that every byte
// still goes through the platform's connection).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/wintypes.h"

class NetStream {
 public:
  virtual ~NetStream() = default;
  // Sends all bytes before the deadline (a TickCount64 value); false otherwise.
  virtual bool SendAll(const std::string& bytes, ULONGLONG deadline) = 0;
  // > 0 bytes read, 0 the peer ended the stream, -1 error or deadline passed.
  virtual long Receive(char* buf, std::size_t len, ULONGLONG deadline) = 0;
};

// The plain connection (not owned).
std::unique_ptr<NetStream> PlainStream(platform::TcpConnection& tcp);

// TLS client over tcp (not owned): the server's chain is verified against caFile
// (PEM), or the system's CAs when caFile is empty, and its certificate must name
// host (a DNS name or a dotted IPv4 address). nullptr when the handshake fails.
std::unique_ptr<NetStream> TlsClientStream(platform::TcpConnection& tcp, const std::string& host,
                                           const std::string& caFile, ULONGLONG deadline);

// TLS server over tcp with a PEM certificate chain and key (the tests' services).
std::unique_ptr<NetStream> TlsServerStream(platform::TcpConnection& tcp, const std::string& certPem,
                                           const std::string& keyPem, ULONGLONG deadline);
