// A scripted HTTP server on 127.0.0.1 for tests of the programs' outside
// endpoints: it records each request and answers the n-th connection with the
// n-th answer (the last one again once they run out), or as a function chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace testsupport {

struct HttpAnswer {
  std::string bytes;     // the reply; empty with close: a lost reply
  bool close = true;     // false: keep the connection open until the client ends it
  std::size_t split = 0; // > 0: send this many bytes, pause, then the rest
};

// A complete reply with the given status line and body (Content-Length stated).
std::string HttpReply(const std::string& body, const std::string& status = "HTTP/1.1 200 OK");

class HttpTestServer {
 public:
  // The byte stream of one connection (plain unless a test wraps it in TLS).
  class Io {
   public:
    virtual ~Io() = default;
    virtual bool Send(const std::string& bytes) = 0;
    // > 0 bytes, 0 end, -1 error or time-out.
    virtual long Receive(char* buf, std::size_t len, DWORD timeoutMs) = 0;
  };

  explicit HttpTestServer(std::vector<HttpAnswer> answers);
  // Answers each request as the function chooses (called on the server's thread).
  explicit HttpTestServer(std::function<HttpAnswer(const std::string& request)> answer);
  virtual ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Starts accepting (call once, after construction).
  void Start();
  uint16_t Port() const { return listener_->Port(); }
  std::vector<std::string> Requests() const;
  std::size_t RequestCount() const { return Requests().size(); }
  // Ends accepting; later connections are refused.
  void Stop();

 protected:
  virtual std::unique_ptr<Io> Wrap(platform::TcpConnection& tcp);

 private:
  void Serve(platform::TcpConnection& tcp, std::size_t index);

  std::vector<HttpAnswer> answers_;
  std::function<HttpAnswer(const std::string&)> answer_;
  std::unique_ptr<platform::TcpListener> listener_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testsupport
