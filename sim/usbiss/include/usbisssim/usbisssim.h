// Simulated Devantech USB-ISS adapter on a pseudo-terminal: it answers the
// adapter's serial command bytes (ISS_VERSION, ISS_MODE, GETPINS, SETPINS,
// I2C_AD2) and passes I2C transfers to a simulated Y6 controller.
//
// The slave side of the pseudo-terminal stands for the adapter's COM port:
// map a COM name to DevicePath() (platform COM-port setting) and open it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class PseudoSerialDevice;
}

namespace y6sim {
class Device;
}

namespace usbisssim {

constexpr uint8_t kModuleId = 0x07;
constexpr uint8_t kFirmware = 0x08;

class Adapter {
 public:
  explicit Adapter(y6sim::Device* device);
  ~Adapter();  // Stop()
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Opens the pseudo-terminal and starts answering. false on failure.
  bool Start();
  // Closes it: the port hangs up, as when the adapter is pulled out.
  void Stop();
  std::string DevicePath() const;

  uint8_t Pins() const;        // the I/O pin byte (bit 1 = pin 2, the film)
  uint8_t IoMode() const;      // last ISS_MODE mode byte
  int Commands() const;        // commands answered
  std::vector<std::vector<uint8_t>> Log() const;  // commands as received

  // Knobs: silent = no answer at all (a port that is not an adapter);
  // noModeAnswer = ISS_VERSION answered, ISS_MODE not.
  void SetSilent(bool silent);
  void SetNoModeAnswer(bool off);

 private:
  void Run();
  // Handles complete commands at the front of in; returns false when more bytes are needed.
  bool Step(std::vector<uint8_t>& in);
  void Reply(const std::vector<uint8_t>& bytes);

  y6sim::Device* device_;
  std::unique_ptr<platform::PseudoSerialDevice> port_;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  uint8_t pins_ = 0;
  uint8_t ioMode_ = 0;
  int commands_ = 0;
  std::vector<std::vector<uint8_t>> log_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> noModeAnswer_{false};
};

}  // namespace usbisssim
