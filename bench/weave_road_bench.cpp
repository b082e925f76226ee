// The eye-data road under load: one module client sends eye data, 20 application
// clients (10 of type 1, 5 of type 2, 5 of type 3) receive the weave broadcast
// of NOVIQService over loopback. Beside it, in the same run, a plain loopback
// relay forwards the same bytes to the same number of receivers.
//
// Prints the latency from eye-data send to broadcast receipt (median and 99th
// percentile) at 1 kHz for both, their ratio, the CPU time each spends per
// sample, the samples no receiver got, and the highest eye-data rate each
// sustains with nothing dropped.
//
//   noviq_bench_weave_road [--smoke]  starts NOVIQService in a temporary installation
//                                     and runs the measuring part from there; --smoke
//                                     sends a few hundred samples only (figures unread)
//   noviq_bench_weave_road --measure <port> <result file> [--smoke]
//                                     the measuring part. It runs as the module
//                                     program of the installation (the service
//                                     checks a module client's program and starts
//                                     that program itself); started without
//                                     arguments it reads them from NOVIQVaru.args.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "harness.h"
#include "platform/clock.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RECEIVERS = 20;
constexpr int SAMPLE_SLOTS = 1 << 18;  // samples per phase at most
constexpr int LATENCY_RATE = 1000;
int g_latencySamples = 3000;
int g_warmUpSamples = 200;
int g_rateSteps = 1000;  // steps of the rate search at most
constexpr const char* MODULE_PROGRAM = "NOVIQVaru";
// Set-up answers: generous, so that sanitizer builds on a loaded machine get there.
constexpr int SETUP_WAIT_MS = 15000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sample index and phase travel in the face box's FY (copied to the broadcast).
constexpr int PHASE_STRIDE = 1 << 20;

std::string EyeDataFrame(int phase, int index) {
  Json::Value m = NqsNewMessage(NQS_MSG_EYE_DATA, CLIENT_TYPE_EYETRACK_MODULE);
  m[NQS_KEY_EYETRACKID] = 1;
  m[NQS_KEY_FACENUM] = 1;
  m[NQS_KEY_LX] = -30.0;
  m[NQS_KEY_LY] = 10.0;
  m[NQS_KEY_LZ] = 600.0;
  m[NQS_KEY_RX] = 30.0;
  m[NQS_KEY_RY] = 10.0;
  m[NQS_KEY_RZ] = 600.0;
  m[NQS_KEY_FX] = 320;
  m[NQS_KEY_FY] = phase * PHASE_STRIDE + index;
  m[NQS_KEY_FW] = 100;
  m[NQS_KEY_FH] = 110;
  return NqsFrameMessage(m);
}

// A connection with its de-framer, for the set-up exchanges.
struct Conn {
  std::unique_ptr<platform::TcpConnection> tcp;
  NqsDeframer deframer;
  std::vector<Json::Value> pending;

  bool Send(const Json::Value& m) {
    const std::string f = NqsFrameMessage(m);
    return tcp->Send(f.data(), f.size()) == static_cast<long>(f.size());
  }
  bool Await(int number, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)[NQS_KEY_SERVER_MSG].asInt() == number) {
          pending.erase(it);
          return true;
        }
      }
      if (tcp->WaitReadable(20) != 1) continue;
      char buf[4096];
      const long n = tcp->Receive(buf, sizeof buf);
      if (n <= 0) return false;
      for (Json::Value& m : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) pending.push_back(std::move(m));
    }
    return false;
  }
};

std::unique_ptr<Conn> Connect(uint16_t port) {
  auto c = std::make_unique<Conn>();
  c->tcp = platform::ConnectTcp("127.0.0.1", port, nullptr, 3000);
  if (!c->tcp) return nullptr;
  return c;
}

// A receiver thread: records the first receipt time of each sample of the
// current phase.
class Receiver {
 public:
  explicit Receiver(std::unique_ptr<platform::TcpConnection> tcp, std::vector<Json::Value> early = {})
      : tcp_(std::move(tcp)), times_(SAMPLE_SLOTS) {
    for (const Json::Value& m : early) Record(m, NowNs());
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    tcp_->Shutdown();
    thread_.join();
  }

  void StartPhase(int phase, int samples) {
    phase_ = -1;
    for (int i = 0; i < samples; ++i) times_[i].store(0, std::memory_order_relaxed);
    got_ = 0;
    phase_ = phase;
  }
  int Got() const { return got_.load(); }
  int64_t TimeOf(int i) const { return times_[i].load(std::memory_order_relaxed); }

 private:
  void Record(const Json::Value& m, int64_t now) {
    if (!m.isObject() || !m.isMember(NQS_KEY_FY)) return;
    const int64_t fy = m[NQS_KEY_FY].asInt64();
    const int phase = static_cast<int>(fy / PHASE_STRIDE);
    const int index = static_cast<int>(fy % PHASE_STRIDE);
    if (phase != phase_.load() || index < 0 || index >= SAMPLE_SLOTS) return;
    int64_t expected = 0;
    if (times_[index].compare_exchange_strong(expected, now, std::memory_order_relaxed)) ++got_;
  }
  void Run() {
    NqsDeframer deframer;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const long n = tcp_->Receive(buf.data(), buf.size());
      if (n <= 0) return;
      const int64_t now = NowNs();
      for (const Json::Value& m : deframer.Feed(buf.data(), static_cast<std::size_t>(n)).messages) Record(m, now);
    }
  }

  std::unique_ptr<platform::TcpConnection> tcp_;
  std::vector<std::atomic<int64_t>> times_;
  std::atomic<int> phase_{-1};
  std::atomic<int> got_{0};
  std::thread thread_;
};

struct Road {
  std::function<bool(const std::string&)> send;
  std::vector<std::unique_ptr<Receiver>>* receivers;
};

struct PhaseResult {
  std::vector<int64_t> latencies;  // ns
  bool complete = false;           // every receiver got every sample
  int64_t lagNs = 0;               // last receipt after the last send
  int unseen = 0;                  // samples that no receiver got
};

// A rate is sustained when nothing is dropped and the road keeps up with it:
// the last receipt comes at most this long after the last send.
constexpr int64_t KEEP_UP_NS = 100 * 1000000LL;
constexpr int STEP_MS = 500;
const int RATES[] = {250, 500, 750, 1000, 1250, 1500, 2000, 2500, 3000, 4000, 5000,
                     6000, 8000, 10000, 12000, 16000, 20000, 25000, 32000};

int g_phase = 0;

PhaseResult RunPhase(Road& road, int rate, int samples) {
  const int phase = ++g_phase;
  for (auto& r : *road.receivers) r->StartPhase(phase, samples);
  std::vector<int64_t> sent(samples);
  std::vector<std::string> frames(samples);
  for (int i = 0; i < samples; ++i) frames[i] = EyeDataFrame(phase, i);
  const int64_t periodNs = 1000000000LL / rate;
  const int64_t t0 = NowNs() + 1000000;
  for (int i = 0; i < samples; ++i) {
    const int64_t target = t0 + i * periodNs;
    for (int64_t now = NowNs(); now < target; now = NowNs()) {
      if (target - now > 300000) std::this_thread::sleep_for(std::chrono::nanoseconds(target - now - 200000));
    }
    sent[i] = NowNs();
    if (!road.send(frames[i])) break;
  }
  // Drain: until every receiver has every sample, or nothing moves for 500 ms.
  int64_t lastTotal = -1;
  auto lastMove = Clock::now();
  for (;;) {
    int64_t total = 0;
    for (auto& r : *road.receivers) total += r->Got();
    if (total == static_cast<int64_t>(samples) * static_cast<int64_t>(road.receivers->size())) break;
    if (total != lastTotal) {
      lastTotal = total;
      lastMove = Clock::now();
    } else if (Clock::now() - lastMove > std::chrono::milliseconds(500)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PhaseResult res;
  res.complete = true;
  int64_t lastReceipt = 0;
  std::vector<bool> seen(samples, false);
  for (auto& r : *road.receivers) {
    if (r->Got() != samples) res.complete = false;
    for (int i = 0; i < samples; ++i) {
      const int64_t t = r->TimeOf(i);
      if (t != 0) {
        res.latencies.push_back(t - sent[i]);
        seen[i] = true;
      }
      lastReceipt = std::max(lastReceipt, t);
    }
  }
  res.unseen = static_cast<int>(std::count(seen.begin(), seen.end(), false));
  res.lagNs = lastReceipt - sent[samples - 1];
  return res;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[k]) / 1000.0;  // microseconds
}

int HighestRate(Road& road, int* unseen) {
  int best = 0;
  int steps = 0;
  for (int rate : RATES) {
    if (++steps > g_rateSteps) break;
    const PhaseResult r = RunPhase(road, rate, rate * STEP_MS / 1000);
    *unseen += r.unseen;
    if (!r.complete || r.lagNs > KEEP_UP_NS) break;
    best = rate;
  }
  return best;
}

// ---- the plain relay ----

class Relay {
 public:
  bool Start() {
    listener_ = platform::TcpListener::Listen(0, 64);
    if (!listener_) return false;
    sender_ = platform::ConnectTcp("127.0.0.1", listener_->Port(), nullptr, 3000);
    in_ = listener_->Accept();
    if (!sender_ || !in_) return false;
    for (int i = 0; i < RECEIVERS; ++i) {
      auto client = platform::ConnectTcp("127.0.0.1", listener_->Port(), nullptr, 3000);
      auto out = listener_->Accept();
      if (!client || !out) return false;
      outs_.push_back(std::move(out));
      receivers_.push_back(std::make_unique<Receiver>(std::move(client)));
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~Relay() {
    if (sender_) sender_->Shutdown();
    if (in_) in_->Shutdown();
    if (thread_.joinable()) thread_.join();
    receivers_.clear();
  }
  platform::TcpConnection& Sender() { return *sender_; }
  // CPU time of the relay's thread so far.
  double CpuMs() const { return cpuMs_.load(); }
  std::vector<std::unique_ptr<Receiver>>& Receivers() { return receivers_; }

 private:
  // Forwards each NUL-terminated message, byte for byte, to every receiver.
  void Run() {
    std::string pending;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const long n = in_->Receive(buf.data(), buf.size());
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nul; (nul = pending.find('\0', start)) != std::string::npos; start = nul + 1) {
        for (auto& out : outs_) out->Send(pending.data() + start, nul + 1 - start);
      }
      pending.erase(0, start);
      cpuMs_ = platform::CurrentThreadCpuMs();
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::unique_ptr<platform::TcpConnection> sender_, in_;
  std::vector<std::unique_ptr<platform::TcpConnection>> outs_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::atomic<double> cpuMs_{0};
  std::thread thread_;
};

// CPU time (user + system) of a process so far; 0 when unknown.
double ProcessCpuMs(platform::ProcessId pid) {
  double user = 0, kernel = 0;
  if (pid == 0 || !platform::ProcessCpuTimes(pid, &user, &kernel)) return 0;
  return user + kernel;
}

// ---- the measuring part ----

int Measure(uint16_t port, const std::string& resultFile) {
  std::ostringstream out;
  auto fail = [&](const std::string& why) {
    std::ofstream(resultFile, std::ios::app) << "weave road benchmark: " << why << "\nDONE\n";
    return 1;
  };

  std::unique_ptr<Conn> module = Connect(port);
  if (!module) return fail("no connection to the service");
  module->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_EYETRACK_MODULE));
  if (!module->Await(NQS_MSG_CLIENT_TYPE_ACK, SETUP_WAIT_MS)) return fail("the module client was not registered");
  Json::Value camera = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;  // the camera runs
  module->Send(camera);
  // The module answers keep-alives and takes whatever else comes.
  struct ModuleReader {
    platform::TcpConnection& tcp;
    std::thread thread;
    explicit ModuleReader(platform::TcpConnection& t) : tcp(t) {
      thread = std::thread([this] {
        NqsDeframer d;
        char buf[4096];
        for (;;) {
          const long n = tcp.Receive(buf, sizeof buf);
          if (n <= 0) return;
          for (const Json::Value& m : d.Feed(buf, static_cast<std::size_t>(n)).messages) {
            if (m[NQS_KEY_SERVER_MSG].asInt() != NQS_MSG_KEEP_ALIVE) continue;
            const std::string a =
                NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, CLIENT_TYPE_EYETRACK_MODULE));
            tcp.Send(a.data(), a.size());
          }
        }
      });
    }
    ~ModuleReader() {
      tcp.Shutdown();
      thread.join();
    }
  } moduleReader(*module->tcp);

  std::vector<std::unique_ptr<Receiver>> apps;
  const int types[RECEIVERS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
  for (int type : types) {
    std::unique_ptr<Conn> c = Connect(port);
    if (!c) return fail("no connection for an application client");
    c->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, type));
    if (!c->Await(NQS_MSG_CLIENT_TYPE_ACK, SETUP_WAIT_MS)) return fail("an application client was not registered");
    Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, type);
    ask[NQS_KEY_ON_OFF_OPTION] = 1;
    c->Send(ask);
    if (!c->Await(NQS_MSG_TURN_EYETRACK_ACK, SETUP_WAIT_MS)) {
      return fail("this service does not take eye-tracking requests (SERVER_MSG 27) yet: no broadcast to measure");
    }
    apps.push_back(std::make_unique<Receiver>(std::move(c->tcp), std::move(c->pending)));
  }

  // The launcher may withdraw the eye-tracking request that started this program.
  std::ofstream(std::filesystem::path(resultFile).parent_path() / "apps.ready") << "1\n";

  Relay relay;
  if (!relay.Start()) return fail("the relay could not be set up");

  Road service{[&](const std::string& f) { return module->tcp->Send(f.data(), f.size()) == static_cast<long>(f.size()); },
               &apps};
  Road plain{[&](const std::string& f) { return relay.Sender().Send(f.data(), f.size()) == static_cast<long>(f.size()); },
             &relay.Receivers()};

  // The service is the process at the other end of the module's connection.
  platform::PeerProcess servicePeer;
  const platform::ProcessId servicePid =
      platform::FindPeerProcess(*module->tcp, &servicePeer) ? servicePeer.pid : 0;

  // Warm-up, then the latency at 1 kHz, alternating so both see the same machine.
  RunPhase(service, LATENCY_RATE, g_warmUpSamples);
  RunPhase(plain, LATENCY_RATE, g_warmUpSamples);
  const double sCpu0 = ProcessCpuMs(servicePid);
  const PhaseResult sLat = RunPhase(service, LATENCY_RATE, g_latencySamples);
  const double sCpu = ProcessCpuMs(servicePid) - sCpu0;
  const double pCpu0 = relay.CpuMs();
  const PhaseResult pLat = RunPhase(plain, LATENCY_RATE, g_latencySamples);
  const double pCpu = relay.CpuMs() - pCpu0;
  int sRateUnseen = 0, pRateUnseen = 0;
  const int sRate = HighestRate(service, &sRateUnseen);
  const int pRate = HighestRate(plain, &pRateUnseen);

  const double sMed = Percentile(sLat.latencies, 0.5), sP99 = Percentile(sLat.latencies, 0.99);
  const double pMed = Percentile(pLat.latencies, 0.5), pP99 = Percentile(pLat.latencies, 0.99);
  char line[256];
  out << "weave road: 1 module client, " << RECEIVERS
      << " application clients (10 of type 1, 5 of type 2, 5 of type 3), loopback\n";
  std::snprintf(line, sizeof line, "latency at %d Hz, %d samples (receipts: service %zu, relay %zu of %d)\n",
                LATENCY_RATE, g_latencySamples, sLat.latencies.size(), pLat.latencies.size(),
                g_latencySamples * RECEIVERS);
  out << line;
  std::snprintf(line, sizeof line, "  service: median %8.1f us  p99 %8.1f us\n", sMed, sP99);
  out << line;
  std::snprintf(line, sizeof line, "  relay  : median %8.1f us  p99 %8.1f us\n", pMed, pP99);
  out << line;
  std::snprintf(line, sizeof line, "  ratio service/relay: median %.2f  p99 %.2f (goal: median <= 1.5, p99 <= 2)\n",
                pMed > 0 ? sMed / pMed : 0.0, pP99 > 0 ? sP99 / pP99 : 0.0);
  out << line;
  const int handled = g_latencySamples - sLat.unseen;
  std::snprintf(line, sizeof line,
                "CPU time per sample at %d Hz (user + system): service %.1f us (whole process, %d samples "
                "handled), relay %.1f us (its thread)\n",
                LATENCY_RATE, handled > 0 ? sCpu * 1000.0 / handled : 0.0, handled,
                pCpu * 1000.0 / g_latencySamples);
  out << line;
  std::snprintf(line, sizeof line,
                "samples no receiver got: service %d at %d Hz, %d in the rate search; relay %d, %d\n",
                sLat.unseen, LATENCY_RATE, sRateUnseen, pLat.unseen, pRateUnseen);
  out << line;
  out << "highest eye-data rate sustained with nothing dropped (" << STEP_MS
      << " ms per step, last receipt within 100 ms of the last send)\n";
  std::snprintf(line, sizeof line, "  service: %d Hz\n  relay  : %d Hz\n  ratio service/relay: %.2f (goal: >= 0.5)\n",
                sRate, pRate, pRate > 0 ? static_cast<double>(sRate) / pRate : 0.0);
  out << line;
  std::ofstream(resultFile, std::ios::app) << out.str() << "DONE\n";

  return 0;
}

int RunBenchmark(bool smoke) {
  int rc = 1;
  {
    systest::Installation inst;
    // The simulated Y6 controller: nothing is broadcast while the device is not ready.
    inst.AddProgram("y6sim");
    const systest::fs::path fixture = systest::fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini";
    inst.Start("y6sim", {"--writes", (inst.Dir() / "y6writes.txt").string(), "--fixture", fixture.string()});
    for (int i = 0; i < 1000 && !systest::fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!inst.StartService()) {
      std::cout << "weave road benchmark: NOVIQService did not start\n";
      return 1;
    }
    const uint16_t port = inst.WaitServicePort(5000);
    if (!inst.WaitForLog("ready=1", 40000)) {
      std::cout << "weave road benchmark: the simulated Y6 device did not get ready\n";
      return 1;
    }
    const systest::fs::path result = inst.Dir() / "bench.txt";
    std::ofstream(inst.Dir() / "NOVIQVaru.args") << "--measure\n" << port << "\n" << result.string() << "\n"
                                                 << (smoke ? "--smoke\n" : "");
    inst.AddProgram("noviq_bench_weave_road", MODULE_PROGRAM);
    // The service starts its module program for the first eye-tracking request:
    // a client of the launcher asks, until the measuring part's clients have asked.
    std::unique_ptr<Conn> starter = Connect(port);
    if (!starter) return 1;
    starter->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_DEBUG_TOOL));
    Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_DEBUG_TOOL);
    ask[NQS_KEY_ON_OFF_OPTION] = 1;
    if (!starter->Await(NQS_MSG_CLIENT_TYPE_ACK, SETUP_WAIT_MS) || !starter->Send(ask) ||
        !starter->Await(NQS_MSG_TURN_EYETRACK_ACK, SETUP_WAIT_MS)) {
      std::cout << "weave road benchmark: this service does not take eye-tracking requests (SERVER_MSG 27) yet\n";
      return 1;
    }
    bool withdrawn = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    const auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool startedHere = false;
    while (std::chrono::steady_clock::now() < end && systest::ReadFile(result).find("DONE") == std::string::npos) {
      starter->pending.clear();
      starter->Await(-1, 100);  // takes what comes
      if (!startedHere && std::chrono::steady_clock::now() > startBy && !systest::fs::exists(inst.Dir() / "apps.ready") &&
          systest::ReadFile(result).empty() && inst.ReadLogs().find("NOVIQVaru") == std::string::npos) {
        inst.Start(MODULE_PROGRAM);  // a service without the module lifecycle
        startedHere = true;
      }
      if (!withdrawn && systest::fs::exists(inst.Dir() / "apps.ready")) {
        ask[NQS_KEY_ON_OFF_OPTION] = 0;
        starter->Send(ask);
        withdrawn = true;
      }
    }
    rc = systest::ReadFile(result).find("ratio") != std::string::npos ? 0 : 1;
    std::string text = systest::ReadFile(result);
    if (text.size() >= 5 && text.compare(text.size() - 5, 5, "DONE\n") == 0) text.resize(text.size() - 5);
    std::cout << text;
    // The service's own count, from its last once-a-minute line.
    const std::string logs = inst.ReadLogs();
    const std::string mark = "Weave broadcast fell behind: ";
    const std::size_t at = logs.rfind(mark);
    std::cout << "samples the service skipped (its log): "
              << (at == std::string::npos ? std::string("none logged")
                                          : logs.substr(at + mark.size(), logs.find(' ', at + mark.size()) - at - mark.size()))
              << "\n"
              << std::flush;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> fileArgs;
  std::vector<char*> fileArgv;
  if (argc == 1 && std::filesystem::path(argv[0]).filename() == MODULE_PROGRAM) {
    std::ifstream in(std::string(MODULE_PROGRAM) + ".args");
    fileArgs.push_back(argv[0]);
    for (std::string line; std::getline(in, line);) fileArgs.push_back(line);
    for (std::string& a : fileArgs) fileArgv.push_back(a.data());
    argc = static_cast<int>(fileArgv.size());
    argv = fileArgv.data();
  }
  int rc;
  const bool smoke = std::string(argv[argc - 1]) == "--smoke";
  if (smoke) {
    g_latencySamples = 300;
    g_warmUpSamples = 50;
    g_rateSteps = 1;
  }
  if (argc >= 4 && std::string(argv[1]) == "--measure") {
    rc = Measure(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);
  } else {
    rc = RunBenchmark(smoke);
  }
  std::cout << std::flush;
  std::_Exit(rc);
}
