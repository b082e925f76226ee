// y6sim: the simulated Y6 controller as its own process. Starting it plugs the
// controller in, stopping it pulls it out. Under udevbed (NOVIQ_UDEVBED set)
// its CH341 adapter (USB 1A86:5512) appears in the device testbed while it
// runs, and SIGUSR1 pulls the adapter out and plugs it in again by turns;
// while it is out the CH341 link refuses connections.
//
//   y6sim [--fixture FILE] [--writes FILE] [--usbiss COMn] [--pins FILE] [--no-ch341]
//
// The CH341 bridge reaches it over 127.0.0.1 at the port written to
// run/y6sim.port of the installation folder; with --usbiss it also answers as
// a USB-ISS adapter on a pseudo-terminal, which it maps to COMn in
// run/com_ports. --writes appends each register write as "RRRRR: XX XX ...".
// --pins appends the USB-ISS adapter's I/O pin byte as "XX" each time it
// changes (bit 1 is pin 2, the 3D film).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/testbed.h"
#include "usbisssim/usbisssim.h"
#include "y6sim/y6sim.h"

namespace fs = std::filesystem;

namespace {

void Fail(const std::string& text) {
  std::fprintf(stderr, "y6sim: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Writes text to path through a temporary file, so readers never see half of it.
bool WriteWhole(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

bool MapComPort(const std::string& com, const std::string& device) {
  const fs::path file = platform::RunDir() / "com_ports";
  std::string kept;
  {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos && line.substr(0, eq) == com) continue;
      kept += line + "\n";
    }
  }
  return WriteWhole(file, kept + com + "=" + device + "\n");
}

// The CH341 link and the adapter in the device testbed, plugged in and
// pulled out together.
struct Plug {
  std::mutex mu;
  bool inTestbed = false;
  bool plugged = false;
  uint16_t port = 0;
  std::shared_ptr<platform::TcpListener> listener;
  std::set<platform::TcpConnection*> served;
  std::unique_ptr<platform::TestbedDevice> adapter;
};
Plug g_plug;

constexpr unsigned kCh341Vendor = 0x1A86;
constexpr unsigned kCh341Product = 0x5512;

// Listens again on the same port, then the adapter appears. Holds g_plug.mu.
void PlugIn() {
  if (!g_plug.listener) g_plug.listener = platform::TcpListener::Listen(g_plug.port, 4);
  if (!g_plug.listener) Fail("cannot listen on the CH341 port again");
  if (g_plug.inTestbed) {
    std::string error;
    g_plug.adapter = platform::TestbedDevice::AddUsb(kCh341Vendor, kCh341Product, "Y6SIM", &error);
    if (!g_plug.adapter) Fail("cannot plug the adapter in: " + error);
  }
  g_plug.plugged = true;
}

// The link goes down at once, then the adapter disappears. Holds g_plug.mu.
void PullOut() {
  g_plug.plugged = false;
  if (g_plug.listener) g_plug.listener->Shutdown();
  g_plug.listener.reset();
  for (auto* c : g_plug.served) c->Shutdown();
  g_plug.adapter.reset();
}

void ToggleUsb() {
  std::lock_guard<std::mutex> lock(g_plug.mu);
  if (g_plug.plugged) PullOut();
  else PlugIn();
  std::fprintf(stdout, "y6sim %s\n", g_plug.plugged ? "plugged in" : "pulled out");
  std::fflush(stdout);
}

void Serve(y6sim::Device& dev, std::unique_ptr<platform::TcpConnection> conn) {
  {
    std::lock_guard<std::mutex> lock(g_plug.mu);
    if (!g_plug.plugged) return;
    g_plug.served.insert(conn.get());
  }
  struct Forget {
    platform::TcpConnection* c;
    ~Forget() {
      std::lock_guard<std::mutex> lock(g_plug.mu);
      g_plug.served.erase(c);
    }
  } forget{conn.get()};
  std::vector<uint8_t> buf;
  std::vector<uint8_t> answer;
  uint8_t chunk[4096];
  for (;;) {
    const long n = conn->Receive(chunk, sizeof chunk);
    if (n <= 0) return;
    buf.insert(buf.end(), chunk, chunk + n);
    for (;;) {
      const long size = y6sim::RequestSize(buf.data(), buf.size());
      if (size < 0) return;  // not our protocol: drop the connection
      if (size == 0 || buf.size() < static_cast<size_t>(size)) break;
      const std::vector<uint8_t> req(buf.begin(), buf.begin() + size);
      buf.erase(buf.begin(), buf.begin() + size);
      y6sim::ServeRequest(dev, req, answer);
      if (conn->Send(answer.data(), answer.size()) != static_cast<long>(answer.size())) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture, writes, usbiss, pins;
  bool ch341 = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--fixture") fixture = next();
    else if (a == "--writes") writes = next();
    else if (a == "--usbiss") usbiss = next();
    else if (a == "--pins") pins = next();
    else if (a == "--no-ch341") ch341 = false;
    else Fail("unknown argument " + a);
  }
  // Before any thread starts: the toggle's signal goes to its own thread.
  g_plug.inTestbed = platform::DeviceTestbedAvailable();
  if (g_plug.inTestbed && !platform::WatchUserSignal(ToggleUsb)) Fail("cannot watch SIGUSR1");
  y6sim::Identity id;
  std::string error;
  if (!fixture.empty() && !y6sim::LoadIdentity(fixture, id, &error)) Fail(error);
  static y6sim::Device dev(id);

  static std::mutex logMu;
  static std::FILE* log = nullptr;
  if (!writes.empty()) {
    log = std::fopen(writes.c_str(), "a");
    if (log == nullptr) Fail("cannot open " + writes);
    dev.SetWriteObserver([](const y6sim::WriteRecord& w) {
      std::lock_guard<std::mutex> lock(logMu);
      std::fprintf(log, "%05X:", w.reg);
      for (uint8_t b : w.data) std::fprintf(log, " %02X", b);
      std::fprintf(log, "\n");
      std::fflush(log);
    });
  }

  static std::unique_ptr<usbisssim::Adapter> adapter;
  if (!usbiss.empty()) {
    adapter = std::make_unique<usbisssim::Adapter>(&dev);
    if (!adapter->Start()) Fail("cannot open a pseudo-terminal");
    if (!MapComPort(usbiss, adapter->DevicePath())) Fail("cannot write com_ports");
  }
  if (!pins.empty()) {
    if (!adapter) Fail("--pins needs --usbiss");
    std::FILE* out = std::fopen(pins.c_str(), "a");
    if (out == nullptr) Fail("cannot open " + pins);
    std::thread([out] {
      int last = -1;
      for (;;) {
        const int now = adapter->Pins();
        if (now != last) {
          std::fprintf(out, "%02X\n", now);
          std::fflush(out);
          last = now;
        }
        platform::SleepMs(2);
      }
    }).detach();
  }

  if (ch341) {
    std::lock_guard<std::mutex> lock(g_plug.mu);
    g_plug.listener = platform::TcpListener::Listen(0, 4);
    if (!g_plug.listener) Fail("cannot listen");
    g_plug.port = g_plug.listener->Port();
    // The link is reachable before the adapter appears.
    if (!WriteWhole(platform::RunDir() / "y6sim.port", std::to_string(g_plug.port) + "\n"))
      Fail("cannot write the port file");
    PlugIn();
  }
  std::fprintf(stdout, "y6sim ready\n");
  std::fflush(stdout);
  if (!ch341) {
    for (;;) platform::SleepMs(1000);
  }
  for (;;) {
    std::shared_ptr<platform::TcpListener> listener;
    {
      std::lock_guard<std::mutex> lock(g_plug.mu);
      listener = g_plug.listener;
    }
    if (!listener) {
      platform::SleepMs(20);
      continue;
    }
    auto conn = listener->Accept();
    if (!conn) continue;
    std::thread(Serve, std::ref(dev), std::move(conn)).detach();
  }
}
