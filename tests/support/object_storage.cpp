/*
 * Writes an nginx configuration into a temporary prefix, runs nginx on it as a child process and
 * reads back its access log. Start picks a port and polls until a connection succeeds. Stop ends
 * the child but keeps the port, the objects and the log, so a later Start carries on with the same
 * storage. Put writes straight to the disk and needs no running nginx. AccessLogWith and Gets poll
 * the log through WaitForLog.
 */
#include "testsupport/object_storage.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// Port 0 lets the system choose. The listener closes on return, which frees the port for nginx; 0
// means that none was found.
unsigned FreePort() {
  std::unique_ptr<platform::TcpListener> l = platform::TcpListener::Listen(0, 1);
  return l ? l->Port() : 0;
}

// A line lags its answer by moments; the bound leaves room for sanitizer
// builds on loaded cores.
constexpr int kLogWaitMs = 5000;

int Count(const std::string& log, const std::string& needle) {
  int n = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

template <class Done>
std::string WaitForLog(const ObjectStorage& storage, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogWaitMs);
  // The log is tested before the first sleep, so a condition that already holds costs no wait.
  // After a time-out the last log is returned, and the caller must judge it.
  std::string log = storage.AccessLog();
  while (!done(log) && std::chrono::steady_clock::now() < end) {
    platform::SleepMs(5);
    log = storage.AccessLog();
  }
  return log;
}

}  // namespace

ObjectStorage::ObjectStorage() {
  const std::string made = platform::MakeTempFolder("noviq_oss_");
  if (made.empty()) throw std::runtime_error("cannot create the storage folder");
  prefix_ = made;
  fs::create_directories(root());
  // nginx makes the last folder of its temp paths, such as tmp/body, but not the parent.
  fs::create_directories(prefix_ / "tmp");
}

ObjectStorage::~ObjectStorage() {
  Stop();
  std::error_code ec;
  fs::remove_all(prefix_, ec);
}

fs::path ObjectStorage::root() const { return prefix_ / "www" / "bucket"; }

std::string ObjectStorage::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bucket"; }

void ObjectStorage::Put(const std::string& key, const std::string& content) const {
  // The key must be relative: an absolute path on the right of "/" would replace root().
  const fs::path file = root() / key;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string ObjectStorage::AccessLog() const {
  std::ifstream in(prefix_ / "access.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ObjectStorage::AccessLogWith(const std::string& text) const {
  return WaitForLog(*this, [&](const std::string& log) { return log.find(text) != std::string::npos; });
}

int ObjectStorage::Gets(const std::string& key, int awaited) const {
  // The closing space ends the key, so "A/b.ini" matches 'GET /bucket/A/b.ini "-" 200' but not a
  // request for "A/b.ini.bak".
  const std::string needle = "GET /bucket/" + key + " ";
  return Count(WaitForLog(*this, [&](const std::string& log) { return Count(log, needle) >= awaited; }), needle);
}

bool ObjectStorage::Start(unsigned rateBytesPerSecond) {
  Stop();
  // Another test may take a free port between the look-up and nginx's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt keeps an earlier port, so an endpoint handed out before a restart stays
    // valid. Later attempts take a new one, so read Endpoint() after Start.
    if (port_ == 0 || attempt > 0) port_ = FreePort();
    const std::string p = prefix_.string();
    std::ofstream conf(prefix_ / "nginx.conf", std::ios::trunc);
    // Without a daemon or master process, the started child is the server itself, and Stop ends
    // exactly that process.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format brief '$request_method $uri \"$http_range\" $status';\n"
         << "  access_log " << p << "/access.log brief;\n"
         << "  client_body_temp_path " << p << "/tmp/body;\n  proxy_temp_path " << p << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << p << "/tmp/fcgi;\n  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << p << "/tmp/scgi;\n"
         << "  client_max_body_size 64m;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << p << "/www;\n"
         << "    location /bucket/ {\n      dav_methods PUT;\n      create_full_put_path on;\n"
         << "      dav_access user:rw group:r all:r;\n"
         << (rateBytesPerSecond ? "      limit_rate " + std::to_string(rateBytesPerSecond) + ";\n" : std::string())
         << "    }\n  }\n}\n";
    // Flushes the configuration before nginx reads it.
    conf.close();
    nginx_ = platform::StartProcess(kNginx, {"-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"}, prefix_);
    if (!nginx_) return false;
    // Ends early once nginx has exited, as it does when it cannot bind its port.
    for (int i = 0; i < 100 && nginx_->IsRunning(); ++i) {
      if (platform::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port_), nullptr, 200)) return true;
      platform::SleepMs(50);
    }
    Stop();
  }
  return false;
}

void ObjectStorage::Stop() {
  if (!nginx_) return;
  nginx_->Terminate(1);
  nginx_->Wait(5000);
  nginx_.reset();
}

}  // namespace testsupport
