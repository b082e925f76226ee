// A long run of the real service: the simulated display controller, one module
// client sending eye data at 120 Hz, and 20 application clients (10 of type 1,
// 5 of type 2, 5 of type 3) that each, again and again, join, ask for eye
// tracking, read the weave broadcast for a random while and leave; about one
// visit in five stops reading a while before it leaves.
//
// Every 10 s it prints the service's resident memory, open descriptors and
// threads; at the end each client's visits and the samples it lost while it
// read (a sample is lost when the broadcasts a reading client got skip its
// number). It fails (exit code 1) only when the service's descriptors or
// threads do not come back to their counts before the clients started.
//
//   noviq_soak [SECONDS]     default 3600
//
// Run as the module program of its installation (the service starts that
// program for the first eye-tracking request), it sends the eye data.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "harness.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* MODULE_PROGRAM = "NOVIQVaru";
constexpr int SAMPLE_RATE_HZ = 120;
constexpr int CLIENT_TYPES[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
constexpr int REPORT_EVERY_S = 10;
// A visit reads for 1 to 30 s; one in STOP_READING_ONE_IN stops reading for 1 to
// 5 s before it leaves.
constexpr int VISIT_MIN_MS = 1000, VISIT_MAX_MS = 30000;
constexpr int STOP_READING_ONE_IN = 5;
constexpr int STALL_MIN_MS = 1000, STALL_MAX_MS = 5000;
// Time the service gets to close what the last clients left.
constexpr int SETTLE_MS = 30000;

// A connection with its de-framer.
struct Conn {
  std::unique_ptr<platform::TcpConnection> tcp;
  NqsDeframer deframer;
  std::vector<Json::Value> pending;

  static std::unique_ptr<Conn> Open(uint16_t port) {
    auto c = std::make_unique<Conn>();
    c->tcp = platform::ConnectTcp("127.0.0.1", port, nullptr, 3000);
    return c->tcp ? std::move(c) : nullptr;
  }
  bool Send(const Json::Value& m) {
    const std::string f = NqsFrameMessage(m);
    return tcp->Send(f.data(), f.size()) == static_cast<long>(f.size());
  }
  // Reads what is there within waitMs into pending; false when the service closed.
  bool Pump(int waitMs) {
    if (tcp->WaitReadable(waitMs) != 1) return true;
    char buf[8192];
    const long n = tcp->Receive(buf, sizeof buf);
    if (n <= 0) return false;
    for (Json::Value& m : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) pending.push_back(std::move(m));
    return true;
  }
  // The next message of this number within timeoutMs (others stay pending).
  bool Await(int number, int timeoutMs, Json::Value* out = nullptr) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)[NQS_KEY_SERVER_MSG].asInt() != number) continue;
        if (out) *out = *it;
        pending.erase(it);
        return true;
      }
      if (Clock::now() >= end || !Pump(20)) return false;
    }
  }
};

// ---- the module part ----

int RunModule(uint16_t port, const fs::path& stopFile) {
  std::unique_ptr<Conn> c = Conn::Open(port);
  if (!c) return 1;
  c->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_EYETRACK_MODULE));
  if (!c->Await(NQS_MSG_CLIENT_TYPE_ACK, 5000)) return 1;
  Json::Value camera = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  c->Send(camera);

  const auto period = std::chrono::nanoseconds(1000000000LL / SAMPLE_RATE_HZ);
  auto next = Clock::now();
  for (uint32_t seq = 1;; ++seq) {
    // The sample's number travels in the face box's FY, which the broadcast copies.
    Json::Value m = NqsNewMessage(NQS_MSG_EYE_DATA, CLIENT_TYPE_EYETRACK_MODULE);
    m[NQS_KEY_EYETRACKID] = 1;
    m[NQS_KEY_FACENUM] = 1;
    m[NQS_KEY_LX] = -31.0 + (seq % 200) * 0.1;
    m[NQS_KEY_LY] = 10.0;
    m[NQS_KEY_LZ] = 600.0;
    m[NQS_KEY_RX] = 31.0 + (seq % 200) * 0.1;
    m[NQS_KEY_RY] = 10.0;
    m[NQS_KEY_RZ] = 600.0;
    m[NQS_KEY_FX] = 320;
    m[NQS_KEY_FY] = seq;
    m[NQS_KEY_FW] = 100;
    m[NQS_KEY_FH] = 110;
    if (!c->Send(m)) return 0;
    // Keep-alives are answered; everything else is taken and dropped.
    next += period;
    while (Clock::now() < next) {
      if (!c->Pump(1)) return 0;
      for (const Json::Value& in : c->pending) {
        if (in[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_KEEP_ALIVE) {
          c->Send(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, CLIENT_TYPE_EYETRACK_MODULE));
        }
      }
      c->pending.clear();
    }
    if (seq % SAMPLE_RATE_HZ == 0 && fs::exists(stopFile)) return 0;
  }
}

// ---- the application clients ----

struct ClientFigures {
  int type = 0;
  int visits = 0;
  int stalledVisits = 0;   // visits that stopped reading before leaving
  int refusals = 0;        // registrations refused (the previous visit's place not free yet)
  uint64_t received = 0;   // broadcasts taken
  uint64_t lost = 0;       // samples skipped while reading
};

// One client's visits until `stop`.
void RunClient(uint16_t port, int type, unsigned seed, const std::atomic<bool>& stop, ClientFigures* figures) {
  std::mt19937 rng(seed);
  figures->type = type;
  while (!stop.load()) {
    std::unique_ptr<Conn> c = Conn::Open(port);
    if (!c) {
      std::this_thread::sleep_for(milliseconds(200));
      continue;
    }
    c->Send(NqsNewMessage(NQS_MSG_CLIENT_TYPE, type));
    c->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, type));
    Json::Value ack;
    if (!c->Await(NQS_MSG_CLIENT_TYPE_ACK, 5000, &ack) || ack[NQS_KEY_ACTION_STATUS].asInt() < 0) {
      ++figures->refusals;
      std::this_thread::sleep_for(milliseconds(200));
      continue;
    }
    Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, type);
    ask[NQS_KEY_ON_OFF_OPTION] = 1;
    c->Send(ask);
    ++figures->visits;

    const auto leave = Clock::now() + milliseconds(std::uniform_int_distribution<int>(VISIT_MIN_MS, VISIT_MAX_MS)(rng));
    const bool stall = std::uniform_int_distribution<int>(1, STOP_READING_ONE_IN)(rng) == 1;
    const auto stopReading =
        stall ? leave - milliseconds(std::uniform_int_distribution<int>(STALL_MIN_MS, STALL_MAX_MS)(rng)) : leave;
    int64_t lastSample = -1;
    while (Clock::now() < std::min(stopReading, leave) && !stop.load()) {
      if (!c->Pump(50)) break;
      for (const Json::Value& m : c->pending) {
        if (m[NQS_KEY_SERVER_MSG].asInt() != NQS_MSG_WEAVE_BROADCAST) continue;
        ++figures->received;
        const int64_t sample = m[NQS_KEY_FY].asInt64();
        if (lastSample >= 0 && sample > lastSample + 1) figures->lost += static_cast<uint64_t>(sample - lastSample - 1);
        lastSample = std::max(lastSample, sample);
      }
      c->pending.clear();
    }
    if (stall) {
      ++figures->stalledVisits;
      while (Clock::now() < leave && !stop.load()) std::this_thread::sleep_for(milliseconds(50));
    } else {
      ask[NQS_KEY_ON_OFF_OPTION] = 0;
      c->Send(ask);
    }
    // Leaving: the connection closes here.
  }
}

// ---- the launcher ----

bool Counters(platform::ProcessId pid, platform::ProcessCounters* out) {
  return platform::ReadProcessCounters(pid, out);
}

void PrintCounters(double seconds, const platform::ProcessCounters& c) {
  std::printf("%7.0f s  memory %8.1f MiB  descriptors %4zu  threads %3zu\n", seconds,
              static_cast<double>(c.residentBytes) / (1024.0 * 1024.0), c.handles, c.threads);
  std::fflush(stdout);
}

int RunSoak(int seconds) {
  systest::Installation inst;
  inst.AddProgram("y6sim");
  const fs::path fixture = fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini";
  inst.Start("y6sim", {"--fixture", fixture.string()});
  for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  platform::ChildProcess* service = inst.StartService();
  if (service == nullptr) {
    std::printf("soak: NOVIQService did not start\n");
    return 1;
  }
  const uint16_t port = inst.WaitServicePort(5000);
  if (!inst.WaitForLog("ready=1", 60000)) {
    std::printf("soak: the simulated display controller did not get ready\n");
    return 1;
  }

  // The module: this program under the module's name, started by the service for
  // the first eye-tracking request, which one more client (type 3, not one of the
  // 20) keeps up, reading, for the whole run.
  const fs::path stopFile = inst.Dir() / "soak.stop";
  std::ofstream(inst.Dir() / (std::string(MODULE_PROGRAM) + ".args")) << port << "\n" << stopFile.string() << "\n";
  inst.AddProgram("noviq_soak", MODULE_PROGRAM);
  std::unique_ptr<Conn> keeper = Conn::Open(port);
  if (!keeper) return 1;
  keeper->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP3));
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP3);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  if (!keeper->Await(NQS_MSG_CLIENT_TYPE_ACK, 5000) || !keeper->Send(ask) ||
      !keeper->Await(NQS_MSG_TURN_EYETRACK_ACK, 5000)) {
    std::printf("soak: the service did not take the eye-tracking request\n");
    return 1;
  }
  bool flowing = false;
  for (auto end = Clock::now() + milliseconds(60000); !flowing && Clock::now() < end;) {
    flowing = keeper->Await(NQS_MSG_WEAVE_BROADCAST, 1000);
  }
  if (!flowing) {
    std::printf("soak: no weave broadcast within a minute of the eye-tracking request\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread keeperReader([&] {
    while (!stop.load() && keeper->Pump(100)) keeper->pending.clear();
  });

  const platform::ProcessId pid = service->Id();
  platform::ProcessCounters start;
  if (!Counters(pid, &start)) return 1;
  std::printf("soak: %d s, 1 module client at %d Hz, %zu application clients; service pid %lu\n", seconds,
              SAMPLE_RATE_HZ, std::size(CLIENT_TYPES), static_cast<unsigned long>(pid));
  std::printf("before the clients:\n");
  PrintCounters(0, start);

  std::vector<ClientFigures> figures(std::size(CLIENT_TYPES));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(CLIENT_TYPES); ++i) {
    clients.emplace_back(RunClient, port, CLIENT_TYPES[i], static_cast<unsigned>(1000 + i), std::cref(stop),
                         &figures[i]);
  }
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  uint64_t peakMemory = 0;
  for (auto next = t0 + std::chrono::seconds(REPORT_EVERY_S); next <= end; next += std::chrono::seconds(REPORT_EVERY_S)) {
    std::this_thread::sleep_until(next);
    platform::ProcessCounters c;
    if (!Counters(pid, &c)) {
      std::printf("soak: the service is gone\n");
      stop = true;
      break;
    }
    peakMemory = std::max(peakMemory, c.residentBytes);
    PrintCounters(std::chrono::duration<double>(Clock::now() - t0).count(), c);
  }
  stop = true;
  for (std::thread& t : clients) t.join();

  // Every client has left: the service's descriptors and threads come back.
  platform::ProcessCounters after{};
  bool back = false;
  for (auto until = Clock::now() + milliseconds(SETTLE_MS); Clock::now() < until;) {
    if (!Counters(pid, &after)) break;
    back = after.handles == start.handles && after.threads == start.threads;
    if (back) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::printf("after the clients left:\n");
  PrintCounters(std::chrono::duration<double>(Clock::now() - t0).count(), after);
  std::printf("peak memory %.1f MiB\n", static_cast<double>(peakMemory) / (1024.0 * 1024.0));
  std::printf("client type visits stalled refused  broadcasts  lost while reading\n");
  uint64_t lost = 0;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const ClientFigures& f = figures[i];
    std::printf("%6zu %4d %6d %7d %7d %11llu %8llu\n", i + 1, f.type, f.visits, f.stalledVisits, f.refusals,
                static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.lost));
    lost += f.lost;
  }
  std::printf("samples lost by reading clients: %llu\n", static_cast<unsigned long long>(lost));
  std::printf("descriptors %zu -> %zu, threads %zu -> %zu: %s\n", start.handles, after.handles, start.threads,
              after.threads, back ? "back to their starting counts" : "NOT back to their starting counts");
  std::fflush(stdout);

  std::ofstream(stopFile) << "1\n";
  keeper->tcp->Shutdown();
  keeperReader.join();
  return back ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 2;
  if (argc == 1 && fs::path(argv[0]).filename() == MODULE_PROGRAM) {
    std::ifstream in(std::string(MODULE_PROGRAM) + ".args");
    std::string port, stopFile;
    std::getline(in, port);
    std::getline(in, stopFile);
    rc = RunModule(static_cast<uint16_t>(std::atoi(port.c_str())), stopFile);
  } else if (argc <= 2) {
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 3600;
    if (seconds > 0) rc = RunSoak(seconds);
  }
  if (rc == 2) std::fprintf(stderr, "usage: noviq_soak [SECONDS]\n");
  std::fflush(nullptr);
  platform::EndProcess(rc);
}
