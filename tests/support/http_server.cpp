/*
 * Takes connections one after another on a single thread, reads one HTTP request from each,
 * records it and sends back a scripted or computed reply. Start runs the accept loop, which hands
 * each connection and its running index to Serve. Serve moves bytes only through the Io that Wrap
 * returns, so a subclass can change the transport and keep the HTTP part. The recorded requests
 * are shared with the test's thread under lock_. Stop shuts the listener down and then joins the
 * thread.
 */
#include "testsupport/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace testsupport {

namespace {

// Long enough for a loaded sanitizer build; a client that keeps a connection
// open longer than this is ended by the server.
constexpr DWORD kIoTimeoutMs = 20000;

class PlainIo : public HttpTestServer::Io {
 public:
  explicit PlainIo(platform::TcpConnection& tcp) : tcp_(tcp) {}
  bool Send(const std::string& bytes) override {
    return tcp_.Send(bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  long Receive(char* buf, std::size_t len, DWORD timeoutMs) override {
    if (tcp_.WaitReadable(timeoutMs) != 1) return -1;
    return tcp_.Receive(buf, len);
  }

 private:
  platform::TcpConnection& tcp_;
};

// The request is whole once its header and stated body arrived.
bool RequestComplete(const std::string& text) {
  // The body counts from behind the blank line: with the header ending at 40 and "Content-Length:
  // 5", the request is whole at 40 + 4 + 5 = 49 bytes. Without that field it is whole at the blank
  // line.
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string header = text.substr(0, end);
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = header.find("content-length:");
  if (at == std::string::npos) return true;
  return text.size() >= end + 4 + std::strtoul(header.c_str() + at + 15, nullptr, 10);
}

}  // namespace

std::string HttpReply(const std::string& body, const std::string& status) {
  return status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

HttpTestServer::HttpTestServer(std::vector<HttpAnswer> answers)
    : answers_(std::move(answers)), listener_(platform::TcpListener::Listen(0, 16)) {}

HttpTestServer::HttpTestServer(std::function<HttpAnswer(const std::string& request)> answer)
    : answer_(std::move(answer)), listener_(platform::TcpListener::Listen(0, 16)) {}

HttpTestServer::~HttpTestServer() { Stop(); }

void HttpTestServer::Start() {
  thread_ = std::thread([this] {
    for (std::size_t index = 0;; ++index) {
      std::unique_ptr<platform::TcpConnection> tcp = listener_->Accept();
      if (!tcp) return;
      Serve(*tcp, index);
    }
  });
}

void HttpTestServer::Stop() {
  // The shutdown comes first because the thread may sit in Accept, and the join would then wait
  // for a connection that never comes.
  if (listener_) listener_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::unique_ptr<HttpTestServer::Io> HttpTestServer::Wrap(platform::TcpConnection& tcp) {
  return std::make_unique<PlainIo>(tcp);
}

void HttpTestServer::Serve(platform::TcpConnection& tcp, std::size_t index) {
  std::unique_ptr<Io> io = Wrap(tcp);
  if (!io) return;
  std::string request;
  char buf[4096];
  while (!RequestComplete(request)) {
    const long n = io->Receive(buf, sizeof buf, kIoTimeoutMs);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the reply goes out, so a client that holds its answer finds its request in
    // Requests(). A request cut short is recorded as far as it came.
    requests_.push_back(request);
  }
  if (answers_.empty() && !answer_) return;
  // The function wins over the list. With two answers, connections 0, 1 and 2 get answers 0, 1 and
  // 1.
  const HttpAnswer answer = answer_ ? answer_(request) : answers_[std::min(index, answers_.size() - 1)];
  if (answer.split > 0 && answer.split < answer.bytes.size()) {
    io->Send(answer.bytes.substr(0, answer.split));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io->Send(answer.bytes.substr(answer.split));
  } else if (!answer.bytes.empty()) {
    io->Send(answer.bytes);
  }
  if (!answer.close) {
    // What the client still sends is thrown away. Connections are served in turn, so the next one
    // waits until this loop ends.
    while (io->Receive(buf, sizeof buf, kIoTimeoutMs) > 0) {
    }
  }
}

}  // namespace testsupport
