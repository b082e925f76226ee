// The Devantech USB-ISS adapter: its serial command protocol over the
// adapter's virtual COM port (CSerial), the list of adapters found by the
// scan, its two I/O pins and I2C transfers with a 16-bit register address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
class SerialPort;
}

class CSerial {
 public:
  CSerial();
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens "COM<n>": 1, or 0.
  int Open(int port, uint32_t baud, uint32_t timeoutMs);
  void Close();
  bool IsOpen() const { return open_; }
  // Waits (polling every 1 ms, at most the time-out) until n bytes wait, then
  // reads them: n, 0 on time-out or a failed read, -1 when closed.
  int ReadData(uint8_t* buffer, size_t n);
  // 1 when every byte went out, 0 when closed or the write failed.
  int SendData(const uint8_t* buffer, size_t n);
  // Bytes waiting, or -1 when closed or the port failed.
  int InQueue();
  int WriteRaw(const uint8_t* buffer, size_t n);

 private:
  bool Fill();  // moves what the port holds into pending_
  std::shared_ptr<platform::SerialPort> port_;
  std::vector<uint8_t> pending_;
  bool open_ = false;
  uint32_t timeoutMs_ = 0;
  uint64_t written_ = 0;
};

constexpr uint8_t ISS_CMD = 0x5A;
constexpr uint8_t ISS_VERSION = 0x01;
constexpr uint8_t ISS_MODE = 0x02;
constexpr uint8_t ISS_I2C_AD2 = 0x56;
constexpr uint8_t ISS_SETPINS = 0x63;
constexpr uint8_t ISS_GETPINS = 0x64;
constexpr uint8_t ISS_MODE_I2C = 0x40;
constexpr uint8_t ISS_IO_TYPE = 0x04;   // pin 1 output low, pin 2 output high

// Scans COM0..COM19 for an adapter: the number listed (0 or 1).
int Iss_Scan(uint32_t baud, uint32_t timeoutMs);
void Iss_ClearAdapters();
size_t Iss_AdapterCount();
int Iss_GetPins(int slot, uint8_t address, uint8_t* out);
int Iss_SetPin(int slot, uint8_t address, int pin, int on);
// 0 on success.
int Iss_I2CWrite(int slot, uint8_t address, const uint8_t* reg, uint32_t regLen, const uint8_t* data, uint32_t n);
int Iss_I2CRead(int slot, uint8_t address, const uint8_t* reg, uint32_t regLen, uint8_t* buffer, uint32_t n);
// The register bytes (big-endian over regLen bytes) advanced by offset, for
// the pieces of a transfer split by its transport.
std::vector<uint8_t> AdvanceRegisterBytes(const uint8_t* reg, uint32_t regLen, uint32_t offset);
