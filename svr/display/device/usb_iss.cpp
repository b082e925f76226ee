/*
 * Drives a USB-ISS adapter as a serial command channel: a scan probes the COM ports, switches the
 * first one that answers to I2C mode and lists it, and later calls address it by its list index.
 * Pin and I2C calls wait for the answer to one command before sending the next, since a leftover
 * answer would be taken for the following one. A mutex guards the list, while a running call holds
 * its own shared pointer to the port. Long transfers are cut into pieces, with the register
 * address moved on for each.
 */
#include "display/device/usb_iss.h"

#include <memory>
#include <mutex>
#include <vector>

#include "display/device/dev_clock.h"

namespace {

constexpr int kScanPorts = 20;
constexpr uint32_t kAnswerTimeoutMs = 1000;
// With a two-byte register a full write command is 1 + 1 + 2 + 1 + 59 = 64 bytes.
constexpr uint32_t kWritePiece = 59;
constexpr uint32_t kReadPiece = 60;

std::mutex g_listMu;
std::vector<std::shared_ptr<CSerial>> g_adapters;  // IssAdapterList
uint8_t g_pinCache = 2;                             // pin 2 high

// The returned copy keeps the port object alive for a running call even if the list is cleared
// meanwhile.
std::shared_ptr<CSerial> Adapter(int slot) {
  std::lock_guard<std::mutex> lock(g_listMu);
  if (slot < 0 || static_cast<size_t>(slot) >= g_adapters.size()) return nullptr;
  return g_adapters[static_cast<size_t>(slot)];
}

// Waits up to the answer time-out for input, polling every millisecond.
bool WaitInput(CSerial& port, int atLeast) {
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    const int q = port.InQueue();
    if (q < 0) return false;
    if (q >= atLeast) return true;
    if (clock.NowMs() - start >= kAnswerTimeoutMs) return false;
    clock.SleepMs(1);
  }
}

}  // namespace

// Adds offset from the last byte upward: 12 F0 (hex) plus 59 gives 13 2B, because F0 + 3B = 12B
// carries 1. A carry out of the first byte is dropped, so the address wraps.
std::vector<uint8_t> AdvanceRegisterBytes(const uint8_t* reg, uint32_t regLen, uint32_t offset) {
  std::vector<uint8_t> out(reg, reg + regLen);
  uint32_t carry = offset;
  for (uint32_t i = regLen; i-- > 0 && carry != 0;) {
    const uint32_t v = out[i] + (carry & 0xFF);
    out[i] = static_cast<uint8_t>(v);
    carry = (carry >> 8) + (v >> 8);
  }
  return out;
}

int Iss_Scan(uint32_t baud, uint32_t timeoutMs) {
  DevClock& clock = GetDevClock();
  for (int port = 0; port < kScanPorts; ++port) {
    auto serial = std::make_shared<CSerial>();
    if (!serial->Open(port, baud, timeoutMs)) continue;
    const uint8_t version[2] = {ISS_CMD, ISS_VERSION};
    serial->SendData(version, sizeof version);
    bool answered = false;
    for (int poll = 0; poll < 3; ++poll) {
      if (serial->InQueue() >= 3) {
        answered = true;
        break;
      }
      clock.SleepMs(10);
    }
    if (!answered) continue;  // released with serial
    uint8_t id[3] = {};
    serial->ReadData(id, 3);
    const uint8_t mode[4] = {ISS_CMD, ISS_MODE, ISS_MODE_I2C, ISS_IO_TYPE};
    serial->SendData(mode, sizeof mode);
    uint8_t ack = 0;
    if (serial->ReadData(&ack, 1) == 1) {
      std::lock_guard<std::mutex> lock(g_listMu);
      g_adapters.push_back(serial);
    }
    // Consumes a second answer byte, if one comes, so that the next command does not read it as
    // its own answer.
    serial->ReadData(&ack, 1);
    break;
  }
  return static_cast<int>(Iss_AdapterCount());
}

void Iss_ClearAdapters() {
  std::vector<std::shared_ptr<CSerial>> old;
  {
    std::lock_guard<std::mutex> lock(g_listMu);
    // The swap moves the references out, so they are dropped after the lock is released.
    old.swap(g_adapters);
  }
}

size_t Iss_AdapterCount() {
  std::lock_guard<std::mutex> lock(g_listMu);
  return g_adapters.size();
}

// out gets the cached pins before anything is sent, so Iss_SetPin, which ignores the result, still
// has a base value when the adapter does not answer.
int Iss_GetPins(int slot, uint8_t /*address*/, uint8_t* out) {
  auto port = Adapter(slot);
  if (out == nullptr) return -1;
  *out = g_pinCache;
  if (!port) return -1;
  const uint8_t cmd = ISS_GETPINS;
  if (!port->SendData(&cmd, 1)) return -1;
  if (!WaitInput(*port, 1)) return -1;
  uint8_t b = 0;
  if (port->ReadData(&b, 1) != 1) return -1;
  *out = static_cast<uint8_t>(b & 3);
  return 0;
}

int Iss_SetPin(int slot, uint8_t address, int pin, int on) {
  auto port = Adapter(slot);
  if (!port || pin < 0 || pin > 1) return -1;
  uint8_t pins = 0;
  Iss_GetPins(slot, address, &pins);
  if (on)
    pins = static_cast<uint8_t>(pins | (1u << pin));
  else
    pins = static_cast<uint8_t>(pins & ~(1u << pin));
  const uint8_t cmd[2] = {ISS_SETPINS, pins};
  if (!port->SendData(cmd, 2)) return -1;
  if (!WaitInput(*port, 1)) return -1;
  uint8_t ack = 0;
  if (port->ReadData(&ack, 1) != 1) return -1;
  // Updated only once the answer has arrived, so a failed call leaves the previous state cached.
  g_pinCache = pins;
  return 0;
}

// Returns -1 for bad arguments or a serial failure and 1 when the acknowledgement is zero or
// unreadable; earlier pieces may already be written by then. 100 bytes go out as 59 at reg and 41
// at reg + 59. The loop body runs once even for n = 0, which sends the register address with a
// zero count.
int Iss_I2CWrite(int slot, uint8_t address, const uint8_t* reg, uint32_t regLen, const uint8_t* data, uint32_t n) {
  auto port = Adapter(slot);
  if (!port || (regLen && !reg) || (n && !data)) return -1;
  uint32_t offset = 0;
  do {
    const uint32_t count = n - offset < kWritePiece ? n - offset : kWritePiece;
    std::vector<uint8_t> cmd{ISS_I2C_AD2, static_cast<uint8_t>(address & 0xFE)};
    const auto r = AdvanceRegisterBytes(reg, regLen, offset);
    cmd.insert(cmd.end(), r.begin(), r.end());
    cmd.push_back(static_cast<uint8_t>(count));
    cmd.insert(cmd.end(), data + offset, data + offset + count);
    if (!port->SendData(cmd.data(), cmd.size())) return -1;
    if (!WaitInput(*port, 1)) return -1;
    // The adapter answers 0 when the device did not take the bytes.
    uint8_t ack = 0;
    if (port->ReadData(&ack, 1) != 1) return 1;
    const int extra = port->InQueue();
    for (int i = 0; i < extra; ++i) {
      uint8_t drop = 0;
      port->ReadData(&drop, 1);
    }
    if (ack == 0) return 1;
    offset += count;
  } while (offset < n);
  return 0;
}

int Iss_I2CRead(int slot, uint8_t address, const uint8_t* reg, uint32_t regLen, uint8_t* buffer, uint32_t n) {
  auto port = Adapter(slot);
  if (!port || (regLen && !reg) || (n && !buffer)) return -1;
  uint32_t offset = 0;
  while (offset < n) {
    const uint32_t count = n - offset < kReadPiece ? n - offset : kReadPiece;
    std::vector<uint8_t> cmd{ISS_I2C_AD2, static_cast<uint8_t>((address & 0xFE) | 1)};
    const auto r = AdvanceRegisterBytes(reg, regLen, offset);
    cmd.insert(cmd.end(), r.begin(), r.end());
    cmd.push_back(static_cast<uint8_t>(count));
    if (!port->SendData(cmd.data(), cmd.size())) return -1;
    if (!WaitInput(*port, 1)) return -1;
    if (port->ReadData(buffer + offset, count) != static_cast<int>(count)) return -1;
    offset += count;
  }
  return 0;
}
