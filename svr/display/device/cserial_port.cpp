// CSerial over the platform serial port: "COM<n>" maps to a device through
// the platform's COM-port setting.
#include <cstdio>
#include <string>

#include "display/device/dev_clock.h"
#include "display/device/usb_iss.h"
#include "platform/debug.h"
#include "platform/serial.h"

namespace {

// Appends each byte as a space and two hex digits, so the bytes 0x55 0x0a end the line with " 55
// 0a".
void Trace(const char* what, const uint8_t* p, size_t n) {
  std::string line = what;
  char hex[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, " %02x", p[i]);
    line += hex;
  }
  line += "\n";
  platform::OutputDebugStringA(line.c_str());
}

}  // namespace

CSerial::CSerial() = default;

CSerial::~CSerial() { Close(); }

int CSerial::Open(int port, uint32_t baud, uint32_t timeoutMs) {
  // An open port is kept and the arguments are ignored; a new port, rate or timeout needs a Close
  // first.
  if (open_) return 1;
  DWORD err = 0;
  auto p = platform::SerialPort::Open("COM" + std::to_string(port), baud, &err);
  if (!p) return 0;
  port_ = std::shared_ptr<platform::SerialPort>(std::move(p));
  pending_.clear();
  timeoutMs_ = timeoutMs;
  open_ = true;
  return 1;
}

void CSerial::Close() {
  port_.reset();
  pending_.clear();
  open_ = false;
}

// Moves what the port holds into pending_. A read that fills the 256-byte buffer may have left
// more behind, so 300 waiting bytes take one read of 256 and one of 44, and the short read ends
// the loop. false means the port failed.
bool CSerial::Fill() {
  uint8_t buf[256];
  for (;;) {
    const long n = port_->Read(buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    pending_.insert(pending_.end(), buf, buf + n);
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
}

int CSerial::InQueue() {
  if (!open_) return -1;
  // Bytes that came in before the port failed can still be taken, so the failure shows as -1 only
  // once pending_ is empty.
  if (!Fill()) return pending_.empty() ? -1 : static_cast<int>(pending_.size());
  return static_cast<int>(pending_.size());
}

// Waits until n bytes are pending and takes exactly n. On a timeout it returns 0 and leaves the
// partial bytes in pending_ for the next call; a closed port gives -1.
int CSerial::ReadData(uint8_t* buffer, size_t n) {
  if (!open_) return -1;
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    const int q = InQueue();
    if (q >= 0 && static_cast<size_t>(q) >= n) break;
    if (q < 0 || clock.NowMs() - start >= timeoutMs_) return 0;
    clock.SleepMs(1);
  }
  std::copy(pending_.begin(), pending_.begin() + static_cast<long>(n), buffer);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  Trace("ReadData ", buffer, n);
  return static_cast<int>(n);
}

int CSerial::SendData(const uint8_t* buffer, size_t n) {
  if (!open_) return 0;
  const int r = WriteRaw(buffer, n);
  Trace("senddata ", buffer, n);
  return r;
}

int CSerial::WriteRaw(const uint8_t* buffer, size_t n) {
  if (!open_) return 0;
  const long done = port_->Write(buffer, n, timeoutMs_);
  if (done > 0) written_ += static_cast<uint64_t>(done);
  // A write the port did not take whole is a failed transfer.
  return done == static_cast<long>(n) ? 1 : 0;
}
