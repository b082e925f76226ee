/*
 * Runs NQClientLoop on its own thread against fake servers on loopback sockets and checks how it
 * connects, registers, sends its requests and recovers. A test lets the client past the 30000 ms
 * start delay with Step and then uses WaitAsked to learn that it has reached its next long wait.
 * Messages may still be on their way at that point, which is what WaitCount is for. The recorded
 * waits tell the outcomes apart: 50000 follows a successful registration, another 30000 a failed
 * attempt or a lost connection.
 */
#include "core/et_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;

// A stand-in for the service on 127.0.0.1: greets each connection, answers each
// registration (3) with the next of its ACTION_STATUS values (none: no answer;
// -3 then closes, as the service does), and records what it receives.
class FakeServer {
 public:
  explicit FakeServer(std::vector<int> statuses = {1}) : statuses_(std::move(statuses)) {
    // Port 0 lets the system pick a free port. The thread starts in the body, once the members
    // declared after accepter_, such as lock_, exist.
    listener_ = platform::TcpListener::Listen(0, 8);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeServer() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
      // Ends the readers' blocking Receive calls. From here on AcceptLoop sees stop_ and adds no
      // further connection, so no reader is left without a shutdown.
      for (auto& c : conns_) c->Shutdown();
    }
    listener_->Shutdown();
    // Joined before the readers, because AcceptLoop appends to readers_. lock_ must be free here,
    // since the reader threads take it on their way out.
    accepter_.join();
    for (auto& t : readers_) t.join();
  }
  uint16_t Port() const { return listener_->Port(); }

  std::vector<Json::Value> Received() {
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
  }
  std::size_t Count(int serverMsg) {
    std::size_t n = 0;
    for (const auto& m : Received()) n += m[NQS_KEY_SERVER_MSG].asInt() == serverMsg ? 1 : 0;
    return n;
  }
  // False after 10 s. The counting is done inline because Count() would lock lock_ a second time.
  bool WaitCount(int serverMsg, std::size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, 10s, [&] {
      std::size_t k = 0;
      for (const auto& m : received_) k += m[NQS_KEY_SERVER_MSG].asInt() == serverMsg ? 1 : 0;
      return k >= n;
    });
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(lock_);
    // Closed connections stay in conns_, so this is the number accepted so far.
    return static_cast<int>(conns_.size());
  }
  // True once the client closed the latest connection.
  bool WaitClientClosed() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return closedByPeer_ > 0; });
  }
  void SendRaw(const std::string& bytes) {
    std::shared_ptr<platform::TcpConnection> c;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Needs a connection: back() on an empty vector is undefined. The send itself runs outside
      // lock_, so that it cannot hold up a ReadLoop that needs the lock.
      c = conns_.back();
    }
    c->Send(bytes.data(), bytes.size());
  }
  void DropLatest() {
    std::lock_guard<std::mutex> lock(lock_);
    conns_.back()->Shutdown();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      std::unique_ptr<platform::TcpConnection> c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<platform::TcpConnection> conn(std::move(c));
      std::lock_guard<std::mutex> lock(lock_);
      if (stop_) return;
      conns_.push_back(conn);
      readers_.emplace_back([this, conn] { ReadLoop(conn); });
    }
  }
  void ReadLoop(std::shared_ptr<platform::TcpConnection> conn) {
    const std::string_view greeting = NqsGreetingFrame();
    conn->Send(greeting.data(), greeting.size());
    // Kept for the whole connection, since TCP may split a frame over two reads.
    NqsDeframer deframer;
    char buf[4096];
    for (;;) {
      const long n = conn->Receive(buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(lock_);
        // Connections ended by the destructor are not counted, as it sets stop_ before shutting
        // them down.
        if (!stop_) ++closedByPeer_;
        changed_.notify_all();
        return;
      }
      for (const Json::Value& m : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) {
        int status = 0;
        bool answer = false;
        {
          std::lock_guard<std::mutex> lock(lock_);
          // Recorded before the answer goes out, so by the time the client acts on the
          // acknowledgement its registration is already in received_.
          received_.push_back(m);
          if (m[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_NOTICE_CLIENT_TYPE && !statuses_.empty()) {
            answer = true;
            // answered_ runs on across connections and the last status repeats: with {-3, 1} the
            // first registration gets -3, the second 1, and a third uses index min(2, 1) = 1, so 1
            // again.
            status = statuses_[std::min(answered_++, statuses_.size() - 1)];
          }
        }
        changed_.notify_all();
        if (answer) {
          Json::Value ack = NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, CLIENT_TYPE_ETCLIENT);
          ack[NQS_KEY_ACTION_STATUS] = status;
          const std::string bytes = NqsFrameMessage(ack);
          conn->Send(bytes.data(), bytes.size());
          if (status == -3) conn->Shutdown();
        }
      }
    }
  }

  std::vector<int> statuses_;
  std::size_t answered_ = 0;
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread accepter_;
  // Guards stop_, answered_, closedByPeer_, conns_, received_ and, while the accept thread runs,
  // readers_.
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  int closedByPeer_ = 0;
  std::vector<std::shared_ptr<platform::TcpConnection>> conns_;
  std::vector<std::thread> readers_;
  std::vector<Json::Value> received_;
};

// A port with nobody listening.
uint16_t ClosedPort() {
  // The listener is gone on return, so its port refuses connections.
  auto l = platform::TcpListener::Listen(0, 1);
  return l->Port();
}

// The client's clock: short pauses pass at once; the long waits (start delay,
// request period) are recorded and pass only when the test steps, or when the
// client's wake event fires.
class StepClock {
 public:
  // True means go on, false means the clock was stopped. A wake event also gives true, but uses up
  // no permit.
  bool Wait(DWORD ms, platform::Event* wake) {
    std::unique_lock<std::mutex> lock(lock_);
    if (ms < 1000) return !stop_;
    asked_.push_back(ms);
    changed_.notify_all();
    for (;;) {
      if (stop_) return false;
      if (permits_ > 0) {
        --permits_;
        return true;
      }
      if (wake != nullptr) {
        // Released so that Step, Stop and WaitAsked can get in. The wait is cut into slices of 5
        // because a permit or a stop does not fire the wake event.
        lock.unlock();
        const bool woken = wake->Wait(5) == WAIT_OBJECT_0;
        lock.lock();
        if (woken) return true;
      } else {
        changed_.wait_for(lock, 5ms);
      }
    }
  }
  void Step() {
    std::lock_guard<std::mutex> lock(lock_);
    ++permits_;
    changed_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
    changed_.notify_all();
  }
  // Waits until the client asked for its n-th long wait; the waits asked so far.
  std::vector<DWORD> WaitAsked(std::size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, 20s, [&] { return asked_.size() >= n; });
    return asked_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<DWORD> asked_;
  int permits_ = 0;
  bool stop_ = false;
};

class ETClientTest : public ::testing::Test {
 protected:
  // The callbacks reach clock_ and moduleRunning_ through the fixture, so clock_ may be replaced
  // only while no client thread runs, and moduleRunning_ has to be set beforehand when the first
  // round depends on it.
  void Start(std::array<uint16_t, NQS_PORT_COUNT> ports, DWORD ackWaitMs = 5000) {
    ETClientSettings s;
    s.ports = ports;
    s.ackWaitMs = ackWaitMs;
    s.wait = [this](DWORD ms, platform::Event* wake) { return clock_->Wait(ms, wake); };
    s.moduleRunning = [this] { return moduleRunning_.load(); };
    client_ = std::make_unique<ETClientState>(std::move(s));
    thread_ = std::thread([this] { NQClientLoop(*client_); });
  }
  // Stopping the clock makes a pending long wait return false, which lets the loop end. The join
  // must come before the reset, because the thread uses *client_ by reference. It can run before
  // Start and more than once, which the refusal test relies on.
  void TearDown() override {
    clock_->Stop();
    if (thread_.joinable()) thread_.join();
    client_.reset();
  }
  // The client's 27 requests: all carry type 8 and ON_OFF_OPTION 1.
  static std::size_t Requests(FakeServer& server) {
    std::size_t n = 0;
    for (const Json::Value& m : server.Received()) {
      if (m[NQS_KEY_SERVER_MSG].asInt() != NQS_MSG_TURN_EYETRACK) continue;
      EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_ETCLIENT);
      EXPECT_EQ(m[NQS_KEY_ON_OFF_OPTION].asInt(), 1);
      ++n;
    }
    return n;
  }

  std::unique_ptr<StepClock> clock_ = std::make_unique<StepClock>();
  std::atomic<bool> moduleRunning_{false};
  std::unique_ptr<ETClientState> client_;
  std::thread thread_;
};

TEST_F(ETClientTest, ConnectsOnTheNextPortRegistersAndAsksWhileNoModuleRuns) {
  FakeServer server;
  Start({ClosedPort(), server.Port(), ClosedPort()});
  EXPECT_EQ(clock_->WaitAsked(1), (std::vector<DWORD>{30000}));
  EXPECT_EQ(server.Connections(), 0);
  clock_->Step();
  // Connected on the second port, registered, and asked at once.
  EXPECT_EQ(clock_->WaitAsked(2), (std::vector<DWORD>{30000, 50000}));
  EXPECT_EQ(client_->portIndex, 1);
  ASSERT_TRUE(server.WaitCount(NQS_MSG_TURN_EYETRACK, 1));
  std::vector<int> order;
  for (const Json::Value& m : server.Received()) {
    order.push_back(m[NQS_KEY_SERVER_MSG].asInt());
    EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_ETCLIENT);
  }
  // The order of the greeting's answer and the registration is left open; just the request's place
  // at the end is checked.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), NQS_MSG_TURN_EYETRACK);  // after the acknowledgement
  EXPECT_EQ(server.Count(NQS_MSG_CLIENT_TYPE), 1u);
  EXPECT_EQ(server.Count(NQS_MSG_NOTICE_CLIENT_TYPE), 1u);
  EXPECT_EQ(Requests(server), 1u);

  // While a module runs, nothing is sent; once it stopped, the next wake asks again.
  moduleRunning_ = true;
  clock_->Step();
  // The third wait marks the end of that round; before it, a missing request would prove nothing.
  clock_->WaitAsked(3);
  EXPECT_EQ(Requests(server), 1u);
  moduleRunning_ = false;
  clock_->Step();
  clock_->WaitAsked(4);
  ASSERT_TRUE(server.WaitCount(NQS_MSG_TURN_EYETRACK, 2));
  EXPECT_EQ(Requests(server), 2u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ETClientTest, AnswersGreetingAndKeepAliveOfItsTypeEveryMessageOfARead) {
  FakeServer server;
  // A running module keeps the client from sending its request, which would disturb the message
  // counts below.
  moduleRunning_ = true;
  Start({server.Port(), ClosedPort(), ClosedPort()});
  clock_->Step();
  clock_->WaitAsked(2);
  // Both registration messages must be in before counting, or a late one looks like an answer.
  ASSERT_TRUE(server.WaitCount(NQS_MSG_CLIENT_TYPE, 1));
  ASSERT_TRUE(server.WaitCount(NQS_MSG_NOTICE_CLIENT_TYPE, 1));
  const std::size_t before = server.Received().size();
  ASSERT_EQ(before, 2u);
  std::string bytes;
  // Five frames go out in one send. The first three call for no answer and must not stop the
  // client from handling the two behind them, so exactly two answers are expected, in the order of
  // the frames.
  Json::Value weave = NqsNewMessage(NQS_MSG_WEAVE_BROADCAST, CLIENT_TYPE_BROADCAST);
  bytes += NqsFrameMessage(weave);
  bytes += NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE, CLIENT_TYPE_TRAY));  // not for it
  Json::Value bad = NqsNewMessage(NQS_MSG_KEEP_ALIVE, CLIENT_TYPE_ETCLIENT);
  bad[NQS_KEY_CLIENT_TYPE] = "eight";  // malformed: dropped
  bytes += NqsFrameMessage(bad);
  bytes += NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE, CLIENT_TYPE_ETCLIENT));
  bytes += NqsFrameMessage(NqsNewMessage(NQS_MSG_GET_CLIENT_TYPE, CLIENT_TYPE_UNKNOWN));
  server.SendRaw(bytes);
  ASSERT_TRUE(server.WaitCount(NQS_MSG_CLIENT_TYPE, 2));
  ASSERT_TRUE(server.WaitCount(NQS_MSG_KEEP_ALIVE_ACK, 1));
  std::this_thread::sleep_for(100ms);  // room for a wrong extra answer
  const std::vector<Json::Value> all = server.Received();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_KEEP_ALIVE_ACK);
  EXPECT_EQ(all[before + 1][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_CLIENT_TYPE);
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_ETCLIENT);
}

TEST_F(ETClientTest, WithoutAcknowledgementTriesTheNextPort) {
  // With an empty list the registration is not answered, so the client gives up after ackWaitMs,
  // cut to 300 below to keep the test short.
  FakeServer silent(std::vector<int>{});
  FakeServer server;
  Start({silent.Port(), server.Port(), ClosedPort()}, 300);
  clock_->Step();
  // There is no second 30000: the next port is tried without another start delay.
  EXPECT_EQ(clock_->WaitAsked(2), (std::vector<DWORD>{30000, 50000}));
  EXPECT_EQ(client_->portIndex, 1);
  EXPECT_EQ(silent.Count(NQS_MSG_NOTICE_CLIENT_TYPE), 1u);
  EXPECT_TRUE(silent.WaitClientClosed());
  EXPECT_EQ(Requests(silent), 0u);
  ASSERT_TRUE(server.WaitCount(NQS_MSG_TURN_EYETRACK, 1));
  EXPECT_EQ(Requests(server), 1u);
}

TEST_F(ETClientTest, RefusedRegistrationStartsOverAfterTheDelay) {
  // With -3 the fake server closes the connection itself; with -1 it stays open and the client has
  // to close it.
  for (int refusal : {-3, -1}) {
    SCOPED_TRACE(refusal);
    // Ends the previous pass's client before its clock is replaced. A stopped StepClock stays
    // stopped, so each pass needs a new one.
    TearDown();
    clock_ = std::make_unique<StepClock>();
    FakeServer server({refusal, 1});
    Start({server.Port(), ClosedPort(), ClosedPort()});
    clock_->Step();
    // Refused: no request, the client waits the start delay and registers again.
    EXPECT_EQ(clock_->WaitAsked(2), (std::vector<DWORD>{30000, 30000}));
    EXPECT_EQ(Requests(server), 0u);
    EXPECT_TRUE(server.WaitClientClosed());
    clock_->Step();
    EXPECT_EQ(clock_->WaitAsked(3), (std::vector<DWORD>{30000, 30000, 50000}));
    ASSERT_TRUE(server.WaitCount(NQS_MSG_TURN_EYETRACK, 1));
    EXPECT_EQ(server.Count(NQS_MSG_NOTICE_CLIENT_TYPE), 2u);
    EXPECT_EQ(Requests(server), 1u);
  }
}

TEST_F(ETClientTest, LostConnectionReconnectsAndAsksAgainAtOnce) {
  FakeServer server;
  moduleRunning_ = true;  // a module runs: only the re-init asks regardless
  Start({server.Port(), ClosedPort(), ClosedPort()});
  clock_->Step();
  clock_->WaitAsked(2);
  EXPECT_EQ(Requests(server), 0u);
  server.DropLatest();
  // The receive side notices, the period wait ends, and the start delay follows.
  EXPECT_EQ(clock_->WaitAsked(3), (std::vector<DWORD>{30000, 50000, 30000}));
  clock_->Step();
  EXPECT_EQ(clock_->WaitAsked(4), (std::vector<DWORD>{30000, 50000, 30000, 50000}));
  EXPECT_EQ(server.Connections(), 2);
  ASSERT_TRUE(server.WaitCount(NQS_MSG_TURN_EYETRACK, 1));
  EXPECT_EQ(Requests(server), 1u);
  // Later wakes ask only while no module runs.
  clock_->Step();
  clock_->WaitAsked(5);
  EXPECT_EQ(Requests(server), 1u);
}

TEST_F(ETClientTest, NoServiceMeansNoConnectionAndAnotherTryAfterTheDelay) {
  Start({ClosedPort(), ClosedPort(), ClosedPort()});
  clock_->Step();
  // No 50000 appears, since that wait comes after a successful registration.
  EXPECT_EQ(clock_->WaitAsked(2), (std::vector<DWORD>{30000, 30000}));
  EXPECT_FALSE(client_->conn);
}

}  // namespace
