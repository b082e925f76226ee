// A protocol client that system tests copy into an installation under the name of
// the program it plays (the tray, a module ...).
//
//   noviq_systest_client <port> <client type> <result file> [hold ms]
//
// Connects to the service, registers as the given type (SERVER_MSG 3, and 2 on
// the greeting) and writes to the result file "ACK <ACTION_STATUS>" when the
// answer 4 comes, then "CLOSED" when the service closes the connection or "OPEN"
// when it is still open after the hold time (default 3000 ms).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/protocol.h"
#include "platform/socket.h"

namespace {

void Report(const std::string& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <client type> <result file> [hold ms]\n", argv[0]);
    std::_Exit(2);
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int type = std::atoi(argv[2]);
  const std::string result = argv[3];
  const long holdMs = argc > 4 ? std::atol(argv[4]) : 3000;

  auto tcp = platform::ConnectTcp("127.0.0.1", port, nullptr, 3000);
  if (!tcp) {
    Report(result, "NOCONNECT");
    std::_Exit(1);
  }
  const std::string reg = NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, type));
  tcp->Send(reg.data(), reg.size());

  NqsDeframer deframer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    if (tcp->WaitReadable(100) != 1) continue;
    char buf[2048];
    const long n = tcp->Receive(buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      break;
    }
    for (const Json::Value& msg : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) {
      const int number = msg[NQS_KEY_SERVER_MSG].asInt();
      if (number == NQS_MSG_GET_CLIENT_TYPE) {
        const std::string answer = NqsFrameMessage(NqsNewMessage(NQS_MSG_CLIENT_TYPE, type));
        tcp->Send(answer.data(), answer.size());
      } else if (number == NQS_MSG_CLIENT_TYPE_ACK) {
        Report(result, "ACK " + std::to_string(msg[NQS_KEY_ACTION_STATUS].asInt()));
      } else if (number == NQS_MSG_KEEP_ALIVE) {
        const std::string answer = NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, type));
        tcp->Send(answer.data(), answer.size());
      }
    }
  }
  Report(result, closed ? "CLOSED" : "OPEN");
  std::_Exit(0);
}
