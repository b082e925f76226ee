// A fake service on 127.0.0.1 ports the system picks, a recording host, and a
// private installation folder and registry for each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "platform/socket.h"
#include "test_support.h"
#include "tray/download.h"
#include "tray/host.h"
#include "tray/main_dlg.h"
#include "tray/tcp_client.h"

namespace traytest {

// Sanitizer builds on loaded cores: generous.
constexpr int kWaitMs = 10000;

// An installation folder with its own registry store.
class TrayTest : public InstallDirTest {
 protected:
  void SetUp() override {
    InstallDirTest::SetUp();
    setenv(platform::kRegistryPathEnv, (dir_ / "registry.db").c_str(), 1);
  }
  void TearDown() override {
    tray::StopDownloadThread();
    unsetenv(platform::kRegistryPathEnv);
    InstallDirTest::TearDown();
  }
};

// One listener that plays the service: greets, acknowledges a tray's
// registration (when told to) and records every message it receives.
class FakeService {
 public:
  explicit FakeService(bool acknowledge = true) : acknowledge_(acknowledge) {
    listener_ = platform::TcpListener::Listen(0, 8);
    port_ = listener_->Port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeService() {
    stop_ = true;
    listener_->Shutdown();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) c->Shutdown();
    }
    thread_.join();
    for (auto& t : readers_) t.join();
  }
  uint16_t port() const { return port_; }
  // Where this listener's first accept stands among all listeners' firsts.
  int FirstAcceptSeq() {
    std::lock_guard<std::mutex> lock(mu_);
    return firstSeq_;
  }
  static std::atomic<int>& AcceptSequence() {
    static std::atomic<int> seq{0};
    return seq;
  }
  int Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(conns_.size());
  }
  // Sends raw bytes on the newest connection.
  bool SendRaw(const std::string& bytes) {
    std::shared_ptr<platform::TcpConnection> c = Newest();
    return c && c->Send(bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  bool Send(const Json::Value& msg) { return SendRaw(NqsFrameMessage(msg)); }
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Shutdown();
  }
  // Waits for a message with this number; removes and returns it.
  bool Take(int number, Json::Value* out, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    bool found = cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (auto it = got_.begin(); it != got_.end(); ++it) {
        if ((*it)[NQS_KEY_SERVER_MSG].asInt() == number) {
          if (out) *out = *it;
          got_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The numbers received so far, in order (registration left out).
  std::vector<int> Numbers() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> n;
    for (auto& m : got_) {
      int v = m[NQS_KEY_SERVER_MSG].asInt();
      if (v != NQS_MSG_NOTICE_CLIENT_TYPE && v != NQS_MSG_CLIENT_TYPE) n.push_back(v);
    }
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    got_.clear();
  }

 private:
  std::shared_ptr<platform::TcpConnection> Newest() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.empty() ? nullptr : conns_.back();
  }
  void AcceptLoop() {
    while (!stop_) {
      std::unique_ptr<platform::TcpConnection> c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<platform::TcpConnection> conn = std::move(c);
      std::lock_guard<std::mutex> lock(mu_);
      if (firstSeq_ < 0) firstSeq_ = AcceptSequence()++;
      conns_.push_back(conn);
      readers_.emplace_back([this, conn] { ReadLoop(conn); });
    }
  }
  void ReadLoop(std::shared_ptr<platform::TcpConnection> conn) {
    if (acknowledge_) {
      std::string_view g = NqsGreetingFrame();
      conn->Send(g.data(), g.size());
    }
    NqsDeframer deframer;
    char buf[4096];
    for (;;) {
      long n = conn->Receive(buf, sizeof buf);
      if (n <= 0) return;
      for (Json::Value& m : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) {
        if (acknowledge_ && m[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_NOTICE_CLIENT_TYPE) {
          Json::Value ack = NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, m[NQS_KEY_CLIENT_TYPE].asInt());
          ack[NQS_KEY_ACTION_STATUS] = 0;
          std::string f = NqsFrameMessage(ack);
          conn->Send(f.data(), f.size());
        }
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(m);
        cv_.notify_all();
      }
    }
  }

  bool acknowledge_;
  std::unique_ptr<platform::TcpListener> listener_;
  uint16_t port_ = 0;
  int firstSeq_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<platform::TcpConnection>> conns_;
  std::vector<std::thread> readers_;
  std::deque<Json::Value> got_;
};

// Records what the tray asks of its UI; posted messages wait in a queue that
// the test pumps on its own thread, as the UI thread would.
class FakeHost : public tray::TrayHost {
 public:
  std::map<unsigned, unsigned> timers;  // running timers: id -> period
  std::vector<std::pair<unsigned, unsigned>> timerLog;  // every SetTimer
  bool iconOk = true;
  bool hotkeyOk = true;
  int iconAdds = 0, iconRemoves = 0;
  std::vector<std::pair<unsigned, unsigned>> registered;  // RegisterHotKey calls
  int unregisters = 0;
  std::vector<std::pair<std::string, std::string>> boxes;
  std::vector<tray::Page> pages;
  std::vector<std::string> hidden;
  std::vector<std::string> existing;  // titles WindowExists answers true for
  std::vector<std::vector<tray::MenuItem>> menus;
  int foreground = 0, restarts = 0, destroyed = 0;

  void SetTimer(unsigned id, unsigned ms) override {
    timers[id] = ms;
    timerLog.emplace_back(id, ms);
  }
  void KillTimer(unsigned id) override { timers.erase(id); }
  void PostToMain(unsigned message) override {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(message);
    cv_.notify_all();
  }
  bool AddIcon(const std::string&) override {
    ++iconAdds;
    return iconOk;
  }
  void RemoveIcon() override { ++iconRemoves; }
  bool RegisterHotKey(unsigned m, unsigned k) override {
    registered.emplace_back(m, k);
    return hotkeyOk;
  }
  void UnregisterHotKey() override { ++unregisters; }
  void MessageBox(const std::string& text, const std::string& caption, unsigned) override {
    boxes.emplace_back(text, caption);
  }
  bool confirmAnswer = true;
  std::vector<std::pair<std::string, unsigned>> confirms;
  bool Confirm(const std::string& text, const std::string&, unsigned lang) override {
    confirms.emplace_back(text, lang);
    return confirmAnswer;
  }
  void RunPage(tray::Page p) override { pages.push_back(p); }
  void HideWindow(const std::string& t) override { hidden.push_back(t); }
  bool WindowExists(const std::string& t) override {
    for (auto& e : existing)
      if (e == t) return true;
    return false;
  }
  void TrackMenu(const std::vector<tray::MenuItem>& items) override { menus.push_back(items); }
  void BringToForeground() override { ++foreground; }
  bool StartOwnProgram() override {
    ++restarts;
    return true;
  }
  void DestroyMainWindow() override { ++destroyed; }

  // Posted messages not yet handled, in order.
  std::vector<unsigned> TakePosted() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<unsigned> v(posted_.begin(), posted_.end());
    posted_.clear();
    return v;
  }
  // Waits until `message` was posted; hands every message before it (and it)
  // to the main dialog, as the UI thread's loop would.
  bool PumpUntil(tray::CVantSVRtrayDlg& dlg, unsigned message, int ms = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      unsigned m = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, end, [&] { return !posted_.empty(); })) return false;
        m = posted_.front();
        posted_.pop_front();
      }
      dlg.OnMessage(m);
      if (m == message) return true;
    }
  }
  // Hands every message queued now to the dialog.
  void Pump(tray::CVantSVRtrayDlg& dlg) {
    for (unsigned m : TakePosted()) dlg.OnMessage(m);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<unsigned> posted_;
};

// Polls for up to kWaitMs.
template <class Cond>
bool Eventually(Cond cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace traytest
