// A protocol client that system tests copy into an installation under the name of
// the program it plays (the tray, a module ...).
//
//   noviq_systest_client <port> <client type> <result file> [hold ms] [script file]
//
// Connects to the service, registers as the given type (SERVER_MSG 3, and 2 on
// the greeting) and writes to the result file "ACK <ACTION_STATUS>" when the
// answer 4 comes, then "CLOSED" when the service closes the connection or "OPEN"
// when it is still open after the hold time (default 3000 ms).
//
// With a script, once the answer 4 came it runs the script's lines in order:
//   SEND <json>    sends the message
//   SLEEP <ms>     waits
//   AWAIT <file>   waits until the file exists
// and writes "MSG <SERVER_MSG>" for every other message the service sends it.
//
// Started without arguments (as the service starts a module program), it reads
// them, one a line, from "<its program name>.args" in its working folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "platform/socket.h"

namespace {

void Report(const std::string& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// The script of the client: its lines, run one after the other between reads.
class Script {
 public:
  explicit Script(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines_.push_back(line);
    }
  }
  // Runs what can run now; the commands go out through send.
  template <typename Send>
  void Step(Send send) {
    const auto now = std::chrono::steady_clock::now();
    while (next_ < lines_.size()) {
      if (now < resume_) return;
      const std::string& line = lines_[next_];
      const std::size_t blank = line.find(' ');
      const std::string word = line.substr(0, blank);
      const std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (word == "AWAIT") {
        if (!std::filesystem::exists(arg)) return;
      } else if (word == "SLEEP") {
        ++next_;
        resume_ = now + std::chrono::milliseconds(std::atol(arg.c_str()));
        continue;
      } else if (word == "SEND") {
        std::string text = arg;
        text.push_back('\0');
        send(text);
      }
      ++next_;
    }
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point resume_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> fileArgs;
  std::vector<char*> fileArgv;
  if (argc == 1) {
    std::ifstream in(std::filesystem::path(argv[0]).filename().string() + ".args");
    fileArgs.push_back(argv[0]);
    for (std::string line; std::getline(in, line);) fileArgs.push_back(line);
    for (std::string& a : fileArgs) fileArgv.push_back(a.data());
    argc = static_cast<int>(fileArgv.size());
    argv = fileArgv.data();
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <client type> <result file> [hold ms] [script file]\n", argv[0]);
    std::_Exit(2);
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int type = std::atoi(argv[2]);
  const std::string result = argv[3];
  const long holdMs = argc > 4 ? std::atol(argv[4]) : 3000;
  std::unique_ptr<Script> script;
  if (argc > 5) script = std::make_unique<Script>(argv[5]);
  bool acknowledged = false;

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
    if (script && acknowledged) {
      script->Step([&](const std::string& bytes) { tcp->Send(bytes.data(), bytes.size()); });
    }
    if (tcp->WaitReadable(script ? 5 : 100) != 1) continue;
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
        acknowledged = true;
      } else if (number == NQS_MSG_KEEP_ALIVE) {
        const std::string answer = NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, type));
        tcp->Send(answer.data(), answer.size());
      } else if (script) {
        Report(result, "MSG " + std::to_string(number));
      }
    }
  }
  Report(result, closed ? "CLOSED" : "OPEN");
  std::_Exit(0);
}
