// The simulator process listens on 127.0.0.1 and writes its port, in decimal,
// to run/y6sim.port of the installation folder.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ch341_link.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "y6sim/y6sim.h"

namespace ch341link {

struct Link {
  std::unique_ptr<platform::TcpConnection> conn;
};

namespace {

constexpr DWORD kConnectMs = 1000;
constexpr DWORD kAnswerMs = 2000;

bool ReceiveAll(platform::TcpConnection& c, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const long r = c.Receive(p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Link* Connect() {
  std::ifstream in(platform::RunDir() / "y6sim.port");
  unsigned long port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return nullptr;
  auto conn = platform::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), nullptr, kConnectMs);
  if (!conn) return nullptr;
  conn->SetReceiveTimeout(kAnswerMs);
  conn->SetSendTimeout(kAnswerMs);
  return new Link{std::move(conn)};
}

void Close(Link* link) { delete link; }

bool Transfer(Link* link, const uint8_t* w, size_t wn, uint8_t* r, size_t rn) {
  if (link == nullptr || !link->conn || wn > y6sim::kMaxTransfer || rn > y6sim::kMaxTransfer) return false;
  const auto req = y6sim::EncodeRequest(w, wn, rn);
  uint8_t ack = 0;
  if (link->conn->Send(req.data(), req.size()) != static_cast<long>(req.size()) ||
      !ReceiveAll(*link->conn, &ack, 1) || (ack == 1 && rn > 0 && !ReceiveAll(*link->conn, r, rn))) {
    // The simulator went away or the stream lost its place: the bridge is gone.
    link->conn.reset();
    return false;
  }
  return ack == 1;
}

}  // namespace ch341link
