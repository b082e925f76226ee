// The simulated platform-0 monitor behind the Kestrum stand-in: a 256-byte
// EEPROM and a 3D film switched by command. It records every film command
// and answers the link handshake.
//
// Fixture (text, key=value, # comments):
//   eid=TEXT      the EID text, stored from byte 32 with its NUL
//   prodid=TEXT   the ProdID text, stored from byte 176 with its NUL
//   fill=0xNN     every other byte (default 0)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace monsim {

constexpr size_t kEepromSize = 256;
constexpr size_t kEidOffset = 32;
constexpr size_t kProdIdOffset = 176;

class Monitor {
 public:
  Monitor();
  // false with a reason when the fixture cannot be used; the EEPROM is then unchanged.
  bool LoadFixture(const std::string& path, std::string* error = nullptr);
  void SetEeprom(const std::array<uint8_t, kEepromSize>& bytes);
  // One image per pass over the EEPROM (a read at offset 0 starts the next
  // pass); the last image serves every later pass. Empty: all zero.
  void SetEepromPasses(const std::vector<std::array<uint8_t, kEepromSize>>& images);

  // Link side, called by the stand-in.
  bool Open();  // false while unplugged
  void Close();
  bool IsOpen() const;
  // A film command: on is its fourth byte as sent.
  void FilmCommand(uint8_t on);
  // Copies length bytes from offset; false when they do not fit the EEPROM or a read fails.
  bool ReadEeprom(uint8_t offset, uint8_t length, uint8_t* out);
  bool HandshakeAnswered() const;

  // Test side.
  bool Film() const;                       // film state after the last command
  std::vector<uint8_t> FilmCommands() const;  // fourth bytes, in order
  int Opens() const;
  int Closes() const;
  int EepromReads() const;
  void SetPlugged(bool plugged);        // unplugged: Open fails
  void SetHandshakeAnswer(bool answer);  // false: a wrong handshake answer
  void SetFailReads(bool fail);          // every EEPROM read fails
  // Reads for which fail(pass, offset) holds fail; pass counts from 0 since
  // the EEPROM was last set. An empty function fails none.
  void SetReadFailure(std::function<bool(int pass, uint8_t offset)> fail);

 private:
  mutable std::mutex mu_;
  std::vector<std::array<uint8_t, kEepromSize>> passes_ = std::vector<std::array<uint8_t, kEepromSize>>(1);
  int pass_ = -1;  // the pass being read
  std::function<bool(int, uint8_t)> readFailure_;
  bool plugged_ = true;
  bool handshake_ = true;
  bool failReads_ = false;
  bool open_ = false;
  bool film_ = false;
  std::vector<uint8_t> filmCommands_;
  int opens_ = 0;
  int closes_ = 0;
  int reads_ = 0;
};

}  // namespace monsim
