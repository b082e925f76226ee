// Simulated Y6 display controller: a register device at I2C address 0xBA with
// two banks of 16-bit registers, the host-access handshake, the mailbox, the
// hardware-mode register and the weaving registers. It records every register
// write so that tests can read back what the host wrote.
//
// Wire forms it understands (the byte after the I2C address byte):
//   direct: write [R high, R low, data...]; a write of just [R high, R low]
//           points the next read at R, which answers [R high, R low, data...].
//   framed: write [(n + 2) | 0x80 for bank 1, R high, R low, data, sum] and
//           read back [R high, R low, sum]; read request
//           [n | 0x40 | 0x80 for bank 1, R high, R low, sum], then a read of
//           [R high, R low, data..., sum of data].
//
// Host-access guard values of register 0x0000 (the firmware's choice):
//   kGuardRequest 0x5A announces a host request, kGuardRelease 0xA5 a release.
// The controller grants the host (register 0xFFFF bit 0 reads 0) only when the
// host wrote bit 0 = 0 after announcing a request with kGuardRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace y6sim {

constexpr uint8_t kAddress = 0xBA;
constexpr uint8_t kGuardRequest = 0x5A;
constexpr uint8_t kGuardRelease = 0xA5;

// Layout the simulated firmware reports.
constexpr uint16_t kDefaultDataBase = 0x4000;
constexpr uint16_t kDefaultCodeBase = 0x8000;

struct WriteRecord {
  uint32_t reg;               // bit 16 set for bank 1
  std::vector<uint8_t> data;
};

struct MailboxPost {
  uint8_t command;
  std::vector<uint8_t> params;
};

// Identity and calibration data of the simulated device.
struct Identity {
  uint16_t firmware = 0x1234;          // high byte at code base + 9, low at data base
  uint32_t serial = 0x0A0B0C0D;
  std::string eid;                      // EID block text (empty: block tag 0xA1, length 0)
  bool eidTagValid = true;              // false: the block does not start with 0xA1
  int eidLengthByte = -1;               // >= 0 overrides the stored length byte
  std::string tagE7;
  uint8_t l07 = 7;
  uint8_t ldcWidth = 0;
  uint8_t ldcHeight = 0;
  std::vector<uint8_t> ldc;             // image bytes (at most 1980)
  uint8_t selectorA = 0;                // 0xF418
  uint8_t selectorB = 0;                // 0xF44A
  uint8_t mode = 3;                     // 0xFFF8 at power-on
  uint8_t display = 0;                  // 0xF459
};

// Reads "key=value" lines (# comments): firmware, serial, eid, tag_e7, l07,
// ldc_width, ldc_height, ldc_fill (one byte repeated width x height times),
// selector_a, selector_b, mode, display. Numbers may be hexadecimal (0x...).
// Returns false (and leaves out untouched) when the file cannot be read or a
// line is malformed.
bool LoadIdentity(const std::string& path, Identity& out, std::string* error = nullptr);

class Device {
 public:
  Device();
  explicit Device(const Identity& id);

  void Reset(const Identity& id);

  // One I2C transaction each. The address byte must be 0xBA (bit 0 ignored).
  // false = NACK.
  bool Write(uint8_t address, const uint8_t* data, size_t n);
  bool Read(uint8_t address, uint8_t* out, size_t n);
  // A write (w[0] is the address byte, wn may be 1) followed by a read of rn bytes.
  bool Transfer(const uint8_t* w, size_t wn, uint8_t* r, size_t rn);

  // Register model, bypassing the wire (reg bit 16 = bank 1). No side effects.
  uint8_t Peek(uint32_t reg) const;
  std::vector<uint8_t> PeekBytes(uint32_t reg, size_t n) const;
  void Poke(uint32_t reg, const std::vector<uint8_t>& bytes);

  std::vector<WriteRecord> Writes() const;
  std::vector<WriteRecord> WritesTo(uint32_t reg) const;  // writes that start at reg
  std::vector<MailboxPost> MailboxPosts() const;
  void ClearLog();

  bool HostHeld() const;
  int GuardRequests() const;
  int GuardReleases() const;
  int Transactions() const;
  // Writes outside the handshake registers while the host did not hold the device.
  int UnguardedWrites() const;
  uint8_t Mode() const;  // the applied hardware mode

  // Weaving registers as the host left them.
  uint16_t PitchWord() const;
  uint16_t SlantWord() const;
  uint8_t Phase() const;
  uint8_t SlantSign() const;
  std::vector<uint16_t> Table() const;  // the 64 entries unpacked from 0xF500

  // Fault and timing knobs.
  void SetFramed(bool framed);
  void SetUnplugged(bool unplugged);    // every transaction NACKs
  void FailNext(int transactions);      // the next n transactions NACK
  void SetRefuseHost(bool refuse);      // 0xFFFF bit 0 never goes to 0
  void SetModeStuck(bool stuck);        // 0xFFF8 ignores writes
  void SetModeDelay(int reads);         // a new mode shows after this many reads
  void SetMailboxDelay(int reads);      // the mailbox answers after this many reads
  void SetMailboxDead(bool dead);       // the mailbox never answers
  void SetReadCorruption(bool on);      // framed reads carry a wrong checksum
  // Counters at 0x0270 / 0x0274: each read of 0x0274 advances it by one and
  // 0x0270 by step(n), n counting the reads.
  void SetCounterStep(std::function<uint32_t(int)> step);
  // Called for each register write, under the device's lock (keep it short).
  void SetWriteObserver(std::function<void(const WriteRecord&)> observer);

 private:
  bool WriteLocked(const uint8_t* data, size_t n);
  bool ReadLocked(uint8_t* out, size_t n);
  bool Fault();
  void WriteReg(uint32_t reg, const uint8_t* data, size_t n);
  void ReadReg(uint32_t reg, uint8_t* out, size_t n);
  uint8_t& At(uint32_t reg);
  uint8_t AtConst(uint32_t reg) const;
  void WriteIdentity(const Identity& id);

  mutable std::mutex mu_;
  std::vector<uint8_t> mem_;     // 2 x 64 KiB
  std::vector<WriteRecord> writes_;
  std::vector<MailboxPost> posts_;
  uint8_t bank_ = 0;
  uint32_t pointer_ = 0;
  bool pointerValid_ = false;
  // framed mode state
  bool framed_ = false;
  enum class Pending { kNone, kWriteAck, kRead } pending_ = Pending::kNone;
  uint32_t pendingReg_ = 0;
  size_t pendingLen_ = 0;
  uint8_t pendingSum_ = 0;
  // device state
  bool guardArmed_ = false;
  bool hostHeld_ = false;
  int guardRequests_ = 0;
  int guardReleases_ = 0;
  int transactions_ = 0;
  int unguarded_ = 0;
  uint8_t mode_ = 3;
  uint8_t shownMode_ = 3;
  int modeDelay_ = 0;
  int modeDelayLeft_ = 0;
  bool modeStuck_ = false;
  uint8_t mailboxCmd_ = 0;
  int mailboxDelay_ = 0;
  int mailboxLeft_ = 0;
  bool mailboxDead_ = false;
  bool unplugged_ = false;
  int failNext_ = 0;
  bool refuseHost_ = false;
  bool corrupt_ = false;
  uint32_t counterA_ = 0;
  uint32_t counterB_ = 0;
  int counterReads_ = 0;
  std::function<uint32_t(int)> counterStep_;
  std::function<void(const WriteRecord&)> observer_;
};

// The stream protocol of the simulator process: a request is
// [write length, 2 bytes LE][read length, 2 bytes LE][write bytes], the write
// bytes starting with the I2C address byte; the answer is [1 = ACK, 0 = NACK]
// followed, on ACK, by the read bytes.
constexpr size_t kMaxTransfer = 4096;
// Handles one request held in req (complete); fills the answer.
void ServeRequest(Device& dev, const std::vector<uint8_t>& req, std::vector<uint8_t>& answer);
// Bytes needed for a complete request given its first bytes, 0 while unknown
// (fewer than 4 bytes), or -1 for a request too large.
long RequestSize(const uint8_t* p, size_t n);
std::vector<uint8_t> EncodeRequest(const uint8_t* w, size_t wn, size_t rn);

// Packs 64 twelve-bit entries two per three bytes, as the weaving table register expects.
std::vector<uint8_t> PackTable(const std::vector<uint16_t>& entries);
std::vector<uint16_t> UnpackTable(const std::vector<uint8_t>& bytes);

}  // namespace y6sim
