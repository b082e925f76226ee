// The simulated tracking camera of platform 4 behind the Oberix stand-in: an
// EEPROM reached through extension-unit registers.
//
// Registers: 0x800 (write) sequence number, starts the command in 0x806;
// 0x801 (read) sequence number of the last completed command; 0x802/0x803
// (write) EEPROM address low/high byte; 0x804 (read) the byte the last read
// command fetched; 0x806 (write) command: 4 read one byte, 1 open and 0 close
// EEPROM access. A read command while access is closed never completes.
//
// EEPROM layout: EID text at 0x020 (96 bytes), FID text at 0x080 (32 bytes),
// image size at 0x0F0 and the 16-bit sum of the image's bytes at 0x0F2 (both
// little-endian), the image from 0x100. Addresses beyond the EEPROM read 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace camsim {

constexpr size_t kEepromSize = 0x800;
constexpr uint16_t kEidAddress = 0x020;
constexpr size_t kEidField = 96;
constexpr uint16_t kFidAddress = 0x080;
constexpr size_t kFidField = 32;
constexpr uint16_t kSizeAddress = 0x0F0;
constexpr uint16_t kSumAddress = 0x0F2;
constexpr uint16_t kImageAddress = 0x100;

constexpr int kRegSequence = 0x800;
constexpr int kRegDone = 0x801;
constexpr int kRegAddressLow = 0x802;
constexpr int kRegAddressHigh = 0x803;
constexpr int kRegData = 0x804;
constexpr int kRegCommand = 0x806;
constexpr uint8_t kCmdClose = 0;
constexpr uint8_t kCmdOpen = 1;
constexpr uint8_t kCmdRead = 4;

class Camera {
 public:
  // Texts with their NUL in their fields (cut to fit), the image from 0x100
  // (cut at the EEPROM's end) with its true size and sum; the rest 0xFF.
  void SetContents(const std::string& eid, const std::string& fid, const std::vector<uint8_t>& image);
  // Raw bytes from address (cut at the EEPROM's end).
  void Poke(uint16_t address, const std::vector<uint8_t>& bytes);

  // Library side.
  bool Init();  // false while unplugged
  void UnInit();
  void SetReg(int reg, int value);
  uint8_t GetReg(int reg);

  // Test side.
  void SetPlugged(bool plugged);
  // A command completes at the polls-th read of 0x801 after it started
  // (0: at once); a negative number: never.
  void SetCompletionPolls(int polls);
  int Inits() const;
  int UnInits() const;
  // Read commands that completed for addresses in [from, to).
  int ReadsBetween(uint16_t from, uint16_t to) const;

 private:
  void Complete();

  mutable std::mutex mu_;
  std::array<uint8_t, kEepromSize> eeprom_ = Blank();
  bool plugged_ = true;
  bool access_ = false;
  int completionPolls_ = 0;
  int pollsLeft_ = -1;  // of the pending command; -1 none
  uint8_t pendingSequence_ = 0;
  uint8_t done_ = 0;
  uint8_t data_ = 0;
  uint8_t addressLow_ = 0;
  uint8_t addressHigh_ = 0;
  uint8_t command_ = 0;
  int inits_ = 0;
  int unInits_ = 0;
  std::vector<uint16_t> reads_;

  static std::array<uint8_t, kEepromSize> Blank();
};

}  // namespace camsim
