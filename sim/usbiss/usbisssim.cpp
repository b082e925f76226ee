/*
 * Imitates a USB-to-I2C adapter on a pseudo serial line and passes its I2C commands to a simulated
 * device. Start opens the port and a worker thread, whose Run gathers incoming bytes and has Step
 * cut off and carry out complete commands. Pin state, I/O mode and the command log are shared with
 * callers' threads under mu_. Stop ends the thread before it drops the port.
 */
#include "usbisssim/usbisssim.h"

#include <chrono>

#include "platform/serial.h"
#include "y6sim/y6sim.h"

namespace usbisssim {
namespace {

constexpr uint8_t ISS_CMD = 0x5A;
constexpr uint8_t ISS_VERSION = 0x01;
constexpr uint8_t ISS_MODE = 0x02;
constexpr uint8_t GET_SER_NUM = 0x03;
constexpr uint8_t I2C_AD2 = 0x56;
constexpr uint8_t SETPINS = 0x63;
constexpr uint8_t GETPINS = 0x64;
constexpr uint8_t kAck = 0xFF;
constexpr uint8_t kNack = 0x00;

}  // namespace

Adapter::Adapter(y6sim::Device* device) : device_(device) {}

Adapter::~Adapter() { Stop(); }

bool Adapter::Start() {
  if (port_) return true;
  port_ = platform::PseudoSerialDevice::Create();
  if (!port_) return false;
  path_ = port_->DevicePath();
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The join comes before the port is released, since Run and Reply use port_ without a lock. A
// second call finds nothing to join and does no harm.
void Adapter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  port_.reset();  // the line hangs up, as when the adapter is pulled out
}

std::string Adapter::DevicePath() const { return path_; }

uint8_t Adapter::Pins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_;
}
uint8_t Adapter::IoMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ioMode_;
}
int Adapter::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}
std::vector<std::vector<uint8_t>> Adapter::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}
void Adapter::SetSilent(bool silent) { silent_ = silent; }
void Adapter::SetNoModeAnswer(bool off) { noModeAnswer_ = off; }

// Takes no lock itself: the version command calls it with mu_ held, and a std::mutex cannot be
// locked twice by one thread.
void Adapter::Reply(const std::vector<uint8_t>& bytes) {
  if (!stop_) port_->Write(bytes.data(), bytes.size(), 1000);
}

// Returns false, with in untouched, until a whole command has arrived; true means one was removed
// and the caller should try again.
bool Adapter::Step(std::vector<uint8_t>& in) {
  if (in.empty()) return false;
  size_t need = 1;
  switch (in[0]) {
    case ISS_CMD:
      if (in.size() < 2) return false;
      need = in[1] == ISS_MODE ? 4 : 2;
      break;
    case SETPINS:
      need = 2;
      break;
    case GETPINS:
      need = 1;
      break;
    case I2C_AD2:
      if (in.size() < 5) return false;
      // A write (address bit 0 clear) carries in[4] data bytes after its header, while for a read
      // that byte is the length of the answer. With count 3, address 0xBA needs 8 bytes and 0xBB
      // needs 5.
      need = 5 + ((in[1] & 1) ? 0 : in[4]);
      break;
    default:
      need = 1;  // unknown byte: dropped
      break;
  }
  if (in.size() < need) return false;
  const std::vector<uint8_t> cmd(in.begin(), in.begin() + static_cast<long>(need));
  in.erase(in.begin(), in.begin() + static_cast<long>(need));
  {
    // Logged ahead of the silent check, so unanswered commands and dropped unknown bytes still
    // count.
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(cmd);
    ++commands_;
  }
  if (silent_) return true;
  switch (cmd[0]) {
    case ISS_CMD:
      if (cmd[1] == ISS_VERSION) {
        std::lock_guard<std::mutex> lock(mu_);
        Reply({kModuleId, kFirmware, ioMode_});
      } else if (cmd[1] == ISS_MODE) {
        if (noModeAnswer_) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // With cmd[3] = 0x04 the first pin's field is 0 and the second's is 1, so pins_ becomes
          // 2.
          ioMode_ = cmd[2];
          // I/O type: two bits per pin; 0 = output low, 1 = output high.
          pins_ = static_cast<uint8_t>(((cmd[3] & 0x3) == 1 ? 1 : 0) | (((cmd[3] >> 2) & 0x3) == 1 ? 2 : 0));
        }
        Reply({kAck, 0x00});
      } else if (cmd[1] == GET_SER_NUM) {
        Reply({'0', '0', '0', '0', '0', '0', '0', '1'});
      } else {
        Reply({kNack});
      }
      break;
    case SETPINS: {
      std::lock_guard<std::mutex> lock(mu_);
      pins_ = static_cast<uint8_t>(cmd[1] & 3);
    }
      Reply({kAck});
      break;
    case GETPINS: {
      uint8_t p = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        p = pins_;
      }
      Reply({p});
      break;
    }
    case I2C_AD2: {
      const uint8_t addr = cmd[1];
      const uint8_t count = cmd[4];
      if ((addr & 1) == 0) {
        std::vector<uint8_t> w{addr, cmd[2], cmd[3]};
        w.insert(w.end(), cmd.begin() + 5, cmd.end());
        const bool ok = device_ != nullptr && device_->Transfer(w.data(), w.size(), nullptr, 0);
        Reply({ok ? kAck : kNack});
      } else {
        // The address goes out in its write form to set the register; the read of count bytes
        // follows in the same transfer.
        const uint8_t w[3] = {static_cast<uint8_t>(addr & 0xFE), cmd[2], cmd[3]};
        std::vector<uint8_t> r(count);
        // A device that does not answer leaves the host waiting for its bytes.
        if (device_ != nullptr && device_->Transfer(w, 3, r.data(), r.size())) Reply(r);
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void Adapter::Run() {
  std::vector<uint8_t> in;
  uint8_t buf[512];
  while (!stop_) {
    const long n = port_->ReadSome(buf, sizeof buf, 20);
    // A failed read may return at once, so the pause keeps the loop from spinning.
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (n <= 0) continue;
    in.insert(in.end(), buf, buf + n);
    while (Step(in)) {
    }
  }
}

}  // namespace usbisssim
