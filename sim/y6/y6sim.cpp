/*
 * Simulates a controller on an I2C bus as two 64 KiB register banks filled from an Identity.
 * Write, Read and Transfer take the mutex, let Fault() count or fail the transaction, check the
 * address, then pass the bytes to WriteLocked or ReadLocked, which decode a plain or a checksummed
 * framed format. Both end in WriteReg and ReadReg, where the registers with side effects get their
 * behaviour. Inspection and control methods share that mutex, which is not recursive, so code
 * already holding it must not call them. The request functions at the end carry a Transfer over a
 * byte stream.
 */
#include "y6sim/y6sim.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace y6sim {
namespace {

constexpr size_t kBankSize = 0x10000;
constexpr uint16_t kRegGuard = 0x0000;
constexpr uint16_t kRegHost = 0xFFFF;
constexpr uint16_t kRegHost2 = 0xFFFE;
constexpr uint16_t kRegMailbox = 0xFFF9;
constexpr uint16_t kRegMode = 0xFFF8;
constexpr uint16_t kRegBusy = 0xFFEA;
constexpr uint16_t kRegBank = 0xF8FF;
constexpr uint16_t kRegCounterA = 0x0270;
constexpr uint16_t kRegCounterB = 0x0274;

void PutBe16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  m[at] = static_cast<uint8_t>(v >> 8);
  m[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint8_t Sum(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is 10. Comparing used with the length
// rejects trailing text such as "12x"; empty and overflowing input throws and ends in the catch.
bool ParseNumber(const std::string& text, unsigned long& out) {
  try {
    size_t used = 0;
    out = std::stoul(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool LoadIdentity(const std::string& path, Identity& out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  // Parsed into a local, so a failed load leaves the caller's identity as it was.
  Identity id;
  unsigned long fill = 0;
  bool haveFill = false;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (error) *error = "line " + std::to_string(lineNo) + ": no '='";
      return false;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    // The two text keys are taken before number parsing, since their values need not be numeric.
    if (key == "eid") {
      id.eid = value;
      continue;
    }
    if (key == "tag_e7") {
      id.tagE7 = value;
      continue;
    }
    unsigned long v = 0;
    if (!ParseNumber(value, v)) {
      if (error) *error = "line " + std::to_string(lineNo) + ": bad number";
      return false;
    }
    if (key == "firmware") id.firmware = static_cast<uint16_t>(v);
    else if (key == "serial") id.serial = static_cast<uint32_t>(v);
    else if (key == "l07") id.l07 = static_cast<uint8_t>(v);
    else if (key == "ldc_width") id.ldcWidth = static_cast<uint8_t>(v);
    else if (key == "ldc_height") id.ldcHeight = static_cast<uint8_t>(v);
    else if (key == "ldc_fill") { fill = v; haveFill = true; }
    else if (key == "selector_a") id.selectorA = static_cast<uint8_t>(v);
    else if (key == "selector_b") id.selectorB = static_cast<uint8_t>(v);
    else if (key == "mode") id.mode = static_cast<uint8_t>(v);
    else if (key == "display") id.display = static_cast<uint8_t>(v);
    else {
      if (error) *error = "line " + std::to_string(lineNo) + ": unknown key " + key;
      return false;
    }
  }
  // Applied after the loop so that ldc_fill may stand before the width and height in the file. A
  // 50 x 50 size gives 2500 bytes, cut to 1980.
  if (haveFill) {
    const size_t n = std::min<size_t>(1980, size_t{id.ldcWidth} * id.ldcHeight);
    id.ldc.assign(n, static_cast<uint8_t>(fill));
  }
  out = id;
  return true;
}

// Packs pairs of 12-bit entries into three bytes: both low bytes, then the two high nibbles with
// the second entry's on top. 0x123 and 0xABC become 23 BC A1. Absent entries count as 0, entries
// past 64 are ignored.
std::vector<uint8_t> PackTable(const std::vector<uint16_t>& e) {
  std::vector<uint8_t> out(96, 0);
  for (size_t i = 0; i < 32; ++i) {
    const uint16_t a = 2 * i < e.size() ? e[2 * i] : 0;
    const uint16_t b = 2 * i + 1 < e.size() ? e[2 * i + 1] : 0;
    out[3 * i] = static_cast<uint8_t>(a & 0xFF);
    out[3 * i + 1] = static_cast<uint8_t>(b & 0xFF);
    out[3 * i + 2] = static_cast<uint8_t>((((b >> 8) & 0xF) << 4) | ((a >> 8) & 0xF));
  }
  return out;
}

std::vector<uint16_t> UnpackTable(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> out(64, 0);
  // The bound stops before an incomplete group of three, whose entries stay 0.
  for (size_t i = 0; i < 32 && 3 * i + 2 < bytes.size(); ++i) {
    out[2 * i] = static_cast<uint16_t>(bytes[3 * i] | ((bytes[3 * i + 2] & 0xF) << 8));
    out[2 * i + 1] = static_cast<uint16_t>(bytes[3 * i + 1] | ((bytes[3 * i + 2] >> 4) << 8));
  }
  return out;
}

Device::Device() : Device(Identity{}) {}

// The memory gets its size here because Reset fills what exists and does not resize.
Device::Device(const Identity& id) : mem_(2 * kBankSize, 0) { Reset(id); }

// Returns registers, handshake, logs and counts to a fresh start. What the Set methods and
// FailNext configured stays in force, so a test can set faults first and reset afterwards.
void Device::Reset(const Identity& id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fill(mem_.begin(), mem_.end(), 0);
  writes_.clear();
  posts_.clear();
  bank_ = 0;
  pointerValid_ = false;
  pending_ = Pending::kNone;
  guardArmed_ = hostHeld_ = false;
  guardRequests_ = guardReleases_ = transactions_ = unguarded_ = 0;
  mailboxCmd_ = 0;
  mailboxLeft_ = 0;
  counterA_ = counterB_ = 0;
  counterReads_ = 0;
  WriteIdentity(id);
}

// Runs with mu_ held. It writes mem_ directly, so seeding is not logged and triggers no register
// behaviour.
void Device::WriteIdentity(const Identity& id) {
  const size_t base = kDefaultDataBase;
  const size_t code = kDefaultCodeBase;
  PutBe16(mem_, 0xFFF6, kDefaultDataBase);
  PutBe16(mem_, 0xFFF4, 1);
  PutBe16(mem_, 0xFFF2, kDefaultCodeBase);
  // Bit 0 set means the host does not hold the controller, in line with hostHeld_ being false
  // after Reset.
  mem_[kRegHost] = 1;
  mode_ = shownMode_ = id.mode;
  mem_[kRegMode] = id.mode;
  mem_[0xF459] = id.display;
  mem_[0xF418] = id.selectorA;
  mem_[0xF44A] = id.selectorB;
  mem_[0xF40D] = id.l07;
  // The firmware word is split over two areas: 0x1234 puts 34 at the data base and 12 at the code
  // base + 9.
  mem_[base] = static_cast<uint8_t>(id.firmware);
  mem_[code + 9] = static_cast<uint8_t>(id.firmware >> 8);
  PutBe32(&mem_[base + 40], id.serial);
  mem_[base + 0x300] = id.ldcWidth;
  mem_[base + 0x301] = id.ldcHeight;
  std::copy_n(id.ldc.begin(), std::min<size_t>(id.ldc.size(), 1980), mem_.begin() + base + 0x302);
  uint8_t* eid = &mem_[base + 0x1F00];
  eid[0] = id.eidTagValid ? 0xA1 : 0x00;
  // 62 characters plus the two header bytes fill 64 bytes, ending right before the next record at
  // 0x1F40.
  const size_t eidLen = std::min<size_t>(id.eid.size(), 62);
  // A non-negative eidLengthByte replaces the stated length but not the number of characters
  // copied, so a record can state a length that differs from its content.
  eid[1] = id.eidLengthByte >= 0 ? static_cast<uint8_t>(id.eidLengthByte) : static_cast<uint8_t>(eidLen);
  std::copy_n(id.eid.begin(), eidLen, eid + 2);
  uint8_t* e7 = &mem_[base + 0x1F40];
  e7[0] = 0xE7;
  const size_t e7Len = std::min<size_t>(id.tagE7.size(), 30);
  e7[1] = static_cast<uint8_t>(e7Len);
  std::copy_n(id.tagE7.begin(), e7Len, e7 + 2);
}

// Bit 16 picks the bank and the low 16 bits the offset; higher bits are dropped, which keeps the
// index inside mem_.
uint8_t& Device::At(uint32_t reg) { return mem_[((reg >> 16) & 1) * kBankSize + (reg & 0xFFFF)]; }

uint8_t Device::AtConst(uint32_t reg) const { return mem_[((reg >> 16) & 1) * kBankSize + (reg & 0xFFFF)]; }

// Failed attempts are counted too. While unplugged, the failNext_ budget is not used up.
bool Device::Fault() {
  ++transactions_;
  if (unplugged_) return true;
  if (failNext_ > 0) {
    --failNext_;
    return true;
  }
  return false;
}

bool Device::Write(uint8_t address, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Fault() comes first, so a call to a wrong address still counts as a transaction. The mask
  // ignores bit 0, the I2C read/write bit.
  if (Fault() || (address & 0xFE) != kAddress) return false;
  return WriteLocked(data, n);
}

bool Device::Read(uint8_t address, uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Fault() || (address & 0xFE) != kAddress) return false;
  return ReadLocked(out, n);
}

// Write and read happen under one lock and count as one transaction, so no other caller can move
// the pointer in between. With wn of 1 only the address byte is sent, and the read relies on what
// an earlier transaction left.
bool Device::Transfer(const uint8_t* w, size_t wn, uint8_t* r, size_t rn) {
  if (wn == 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (Fault() || (w[0] & 0xFE) != kAddress) return false;
  if (wn > 1 && !WriteLocked(w + 1, wn - 1)) return false;
  if (rn > 0 && !ReadLocked(r, rn)) return false;
  return true;
}

bool Device::WriteLocked(const uint8_t* d, size_t n) {
  if (n < 2) return false;
  if (framed_) {
    // A new frame discards a reply not yet fetched, even if the frame itself turns out malformed.
    pending_ = Pending::kNone;
    if (n < 4 || Sum(d, n - 1) != d[n - 1]) return false;
    // In the first byte, bit 7 is the bank, bit 6 marks a read and the low six bits are a length.
    // Reading 32 bytes at 0x1F500 is E0 F5 00 D5, the last byte being the sum modulo 256.
    const uint32_t bank = (d[0] & 0x80) ? 0x10000 : 0;
    const uint32_t reg = bank | (uint32_t{d[1]} << 8) | d[2];
    if (d[0] & 0x40) {  // read request
      if (n != 4) return false;
      pendingLen_ = d[0] & 0x3F;
      pendingReg_ = reg;
      pending_ = Pending::kRead;
      return true;
    }
    // For writes the length includes the two register bytes: 03 F4 47 05 43 writes one byte, 05,
    // to 0xF447.
    const size_t len = (d[0] & 0x3F);
    if (len < 2 || len - 2 != n - 4) return false;
    if ((reg & 0xFF00) == 0xFC00 && len - 2 > 1) return false;
    WriteReg(reg, d + 3, len - 2);
    pendingReg_ = reg;
    pendingSum_ = d[n - 1];
    pending_ = Pending::kWriteAck;
    return true;
  }
  const uint32_t reg = (uint32_t{bank_} << 16) | (uint32_t{d[0]} << 8) | d[1];
  // Two bytes just set the pointer for later reads, which do not advance it. A write with data
  // invalidates it, so the next read needs it set again.
  if (n == 2) {
    pointer_ = reg;
    pointerValid_ = true;
    return true;
  }
  // The 0xFC page moves one byte per transaction.
  if ((reg & 0xFF00) == 0xFC00 && n - 2 > 1) return false;
  WriteReg(reg, d + 2, n - 2);
  pointerValid_ = false;
  return true;
}

bool Device::ReadLocked(uint8_t* out, size_t n) {
  if (framed_) {
    const Pending p = pending_;
    // The reply is used up before the length check, so a read of the wrong size loses it and the
    // request must be sent again.
    pending_ = Pending::kNone;
    if (p == Pending::kWriteAck) {
      if (n != 3) return false;
      out[0] = static_cast<uint8_t>(pendingReg_ >> 8);
      out[1] = static_cast<uint8_t>(pendingReg_);
      out[2] = pendingSum_;
      return true;
    }
    // The reply is two register bytes, the data and a checksum, so 32 data bytes need n of 35.
    if (p != Pending::kRead || n != pendingLen_ + 3) return false;
    if ((pendingReg_ & 0xFF00) == 0xFC00 && pendingLen_ > 1) return false;
    out[0] = static_cast<uint8_t>(pendingReg_ >> 8);
    out[1] = static_cast<uint8_t>(pendingReg_);
    ReadReg(pendingReg_, out + 2, pendingLen_);
    // This sum covers the data alone, not the echoed register, unlike the request's sum.
    out[n - 1] = static_cast<uint8_t>(Sum(out + 2, pendingLen_) + (corrupt_ ? 1 : 0));
    return true;
  }
  if (!pointerValid_ || n < 2) return false;
  if ((pointer_ & 0xFF00) == 0xFC00 && n - 2 > 1) return false;
  out[0] = static_cast<uint8_t>(pointer_ >> 8);
  out[1] = static_cast<uint8_t>(pointer_);
  ReadReg(pointer_, out + 2, n - 2);
  return true;
}

// Logs the write, then applies it byte by byte. The observer runs before the registers change and
// with mu_ held, so calling a locking Device method from it would deadlock.
void Device::WriteReg(uint32_t reg, const uint8_t* data, size_t n) {
  writes_.push_back({reg, std::vector<uint8_t>(data, data + n)});
  if (observer_) observer_(writes_.back());
  const bool bank0 = (reg & 0x10000) == 0;
  const uint16_t r0 = static_cast<uint16_t>(reg);
  const bool handshake = bank0 && (r0 == kRegGuard || r0 == kRegHost || r0 == kRegHost2);
  // Judged once per write, from its start register and the host state before it. The handshake
  // registers and a one-byte bank select are exempt, as they are needed without holding the host.
  if (!handshake && !hostHeld_ && !(r0 == kRegBank && n == 1)) ++unguarded_;
  for (size_t i = 0; i < n; ++i) {
    // Addresses wrap inside their bank: the byte after 0xFFFF goes to 0x0000 of the same bank.
    const uint32_t a = (reg & 0x10000) | ((r0 + i) & 0xFFFF);
    const uint16_t r = static_cast<uint16_t>(a);
    const uint8_t v = data[i];
    // Recognised in both banks; otherwise plain mode could not leave bank 1. Values above 1 are
    // stored but do not switch.
    if (r == kRegBank) {
      if (v <= 1) bank_ = v;
      At(a) = v;
      continue;
    }
    if ((a & 0x10000) != 0) {
      At(a) = v;
      continue;
    }
    switch (r) {
      case kRegGuard:
        At(a) = v;
        if (v == kGuardRequest) {
          guardArmed_ = true;
          ++guardRequests_;
        } else if (v == kGuardRelease) {
          // Disarming does not end a hold already granted; that takes a host write with bit 0 set.
          guardArmed_ = false;
          ++guardReleases_;
        }
        break;
      case kRegHost:
        // Clearing bit 0 asks for the host and is granted only if the guard was armed before. The
        // stored bit shows the outcome, so a refused request reads back as 1.
        if ((v & 1) == 0) {
          if (guardArmed_ && !refuseHost_) hostHeld_ = true;
        } else {
          hostHeld_ = false;
        }
        At(a) = static_cast<uint8_t>((v & 0xFE) | (hostHeld_ ? 0 : 1));
        break;
      case kRegMode:
        if (modeStuck_) break;
        if (v == 0xFF) {  // re-apply the current mode
          modeDelayLeft_ = modeDelay_;
          break;
        }
        if (v <= 3) {
          // Reads keep showing the old mode until the delay is used up. Going from 1 to 3 with a
          // delay of 2, two reads give 1 and the third gives 3.
          shownMode_ = mode_;
          mode_ = v;
          modeDelayLeft_ = modeDelay_;
          At(a) = v;
        }
        break;
      case kRegMailbox:
        mailboxCmd_ = v;
        At(a) = 0;
        mailboxLeft_ = mailboxDelay_;
        posts_.push_back({v, std::vector<uint8_t>(data + i + 1, data + n)});
        // Ends the loop; otherwise a long post would run on into the host registers and wrap round
        // to the guard.
        i = n;  // the parameters belong to the post
        break;
      case kRegBusy:
        // The firmware takes the request at once and clears the busy byte.
        At(a) = 0;
        break;
      default:
        At(a) = v;
        break;
    }
  }
}

void Device::ReadReg(uint32_t reg, uint8_t* out, size_t n) {
  const bool bank0 = (reg & 0x10000) == 0;
  const uint16_t r0 = static_cast<uint16_t>(reg);
  // Both counters step when a read covers the first byte of counter B, before the copy, so one
  // read over both gets a matching new pair. Reading A alone returns the previous value.
  if (bank0 && r0 <= kRegCounterB && r0 + n > kRegCounterB) {
    ++counterReads_;
    counterB_ += 1;
    counterA_ += counterStep_ ? counterStep_(counterReads_) : 100;
    PutBe32(&At(kRegCounterA), counterA_);
    PutBe32(&At(kRegCounterB), counterB_);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = (reg & 0x10000) | ((r0 + i) & 0xFFFF);
    const uint16_t r = static_cast<uint16_t>(a);
    if (bank0 && r == kRegMode) {
      if (modeDelayLeft_ > 0) {
        --modeDelayLeft_;
        out[i] = shownMode_;
      } else {
        shownMode_ = mode_;
        out[i] = mode_;
      }
      continue;
    }
    if (bank0 && r == kRegMailbox) {
      if (mailboxDead_) {
        out[i] = 0;
      } else if (mailboxLeft_ > 0) {
        // The delay counts polls, not time; after it the posted command is echoed as the sign of
        // completion.
        --mailboxLeft_;
        out[i] = 0;
      } else {
        out[i] = mailboxCmd_;
      }
      continue;
    }
    out[i] = At(a);
  }
}

// Returns the stored byte without counting a transaction or using up a delay, so the mode register
// can already show a mode that bus reads do not.
uint8_t Device::Peek(uint32_t reg) const {
  std::lock_guard<std::mutex> lock(mu_);
  return AtConst(reg);
}

std::vector<uint8_t> Device::PeekBytes(uint32_t reg, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = AtConst((reg & 0x10000) | ((reg + i) & 0xFFFF));
  return out;
}

void Device::Poke(uint32_t reg, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < bytes.size(); ++i) At((reg & 0x10000) | ((reg + i) & 0xFFFF)) = bytes[i];
  // ReadReg answers from mode_, not from memory, so a poke that covers the mode register must
  // update it as well.
  if ((reg & 0x10000) == 0 && reg <= kRegMode && reg + bytes.size() > kRegMode) {
    mode_ = shownMode_ = AtConst(kRegMode);
  }
}

std::vector<WriteRecord> Device::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

// Matches the start register including the bank bit; a longer write that merely passes over reg is
// not found.
std::vector<WriteRecord> Device::WritesTo(uint32_t reg) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<WriteRecord> out;
  for (const auto& w : writes_)
    if (w.reg == reg) out.push_back(w);
  return out;
}

std::vector<MailboxPost> Device::MailboxPosts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

// Clears logs and counts but keeps registers, handshake and mailbox progress, so a test can
// measure from the middle of a session.
void Device::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.clear();
  posts_.clear();
  guardRequests_ = guardReleases_ = transactions_ = unguarded_ = 0;
}

bool Device::HostHeld() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hostHeld_;
}
int Device::GuardRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return guardRequests_;
}
int Device::GuardReleases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return guardReleases_;
}
int Device::Transactions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transactions_;
}
int Device::UnguardedWrites() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unguarded_;
}
uint8_t Device::Mode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

uint16_t Device::PitchWord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint16_t>((AtConst(0xF4C8) << 8) | AtConst(0xF4C9));
}
uint16_t Device::SlantWord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint16_t>((AtConst(0xF4CA) << 8) | AtConst(0xF4CB));
}
// No lock here or in the next two: Peek and PeekBytes take it themselves.
uint8_t Device::Phase() const { return Peek(0xF447); }
uint8_t Device::SlantSign() const { return Peek(0xF448); }
std::vector<uint16_t> Device::Table() const { return UnpackTable(PeekBytes(0xF500, 96)); }

void Device::SetFramed(bool framed) {
  std::lock_guard<std::mutex> lock(mu_);
  framed_ = framed;
  pending_ = Pending::kNone;
}
void Device::SetUnplugged(bool unplugged) {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = unplugged;
}
void Device::FailNext(int transactions) {
  std::lock_guard<std::mutex> lock(mu_);
  failNext_ = transactions;
}
void Device::SetRefuseHost(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseHost_ = refuse;
}
void Device::SetModeStuck(bool stuck) {
  std::lock_guard<std::mutex> lock(mu_);
  modeStuck_ = stuck;
}
// Takes effect at the next accepted mode write; a delay already running keeps its count.
void Device::SetModeDelay(int reads) {
  std::lock_guard<std::mutex> lock(mu_);
  modeDelay_ = reads;
}
void Device::SetMailboxDelay(int reads) {
  std::lock_guard<std::mutex> lock(mu_);
  mailboxDelay_ = reads;
}
void Device::SetMailboxDead(bool dead) {
  std::lock_guard<std::mutex> lock(mu_);
  mailboxDead_ = dead;
}
void Device::SetReadCorruption(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_ = on;
}
// The function is called with mu_ held and gets the number of counter reads since Reset, starting
// at 1. An empty one restores the step of 100.
void Device::SetCounterStep(std::function<uint32_t(int)> step) {
  std::lock_guard<std::mutex> lock(mu_);
  counterStep_ = std::move(step);
}

void Device::SetWriteObserver(std::function<void(const WriteRecord&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

// Returns 0 while the four length bytes are incomplete, -1 if a length is over the limit, else the
// full request size. 03 00 22 00 means 3 bytes to write and 34 to read, so 7 in total; the caller
// still has to wait for them.
long RequestSize(const uint8_t* p, size_t n) {
  if (n < 4) return 0;
  const size_t wn = p[0] | (p[1] << 8);
  const size_t rn = p[2] | (p[3] << 8);
  if (wn > kMaxTransfer || rn > kMaxTransfer) return -1;
  return static_cast<long>(4 + wn);
}

// Lengths go out as 16 bits, low byte first, so callers must check them against kMaxTransfer
// beforehand, as ch341link::Transfer does.
std::vector<uint8_t> EncodeRequest(const uint8_t* w, size_t wn, size_t rn) {
  // Sized once, then filled: g++ 12 at -O3 misjudges an insert after a 4-byte list.
  std::vector<uint8_t> req(4 + wn);
  req[0] = static_cast<uint8_t>(wn);
  req[1] = static_cast<uint8_t>(wn >> 8);
  req[2] = static_cast<uint8_t>(rn);
  req[3] = static_cast<uint8_t>(rn >> 8);
  for (size_t i = 0; i < wn; ++i) req[4 + i] = w[i];
  return req;
}

// The answer is 1 followed by rn bytes, or a lone 0 on failure, so the client must read the first
// byte before expecting data. A request of the wrong size is refused without reaching the device.
void ServeRequest(Device& dev, const std::vector<uint8_t>& req, std::vector<uint8_t>& answer) {
  answer.assign(1, 0);
  const long size = RequestSize(req.data(), req.size());
  if (size <= 0 || static_cast<size_t>(size) != req.size()) return;
  const size_t wn = req[0] | (req[1] << 8);
  const size_t rn = req[2] | (req[3] << 8);
  std::vector<uint8_t> r(rn);
  bool ok = false;
  if (wn > 0) {
    ok = dev.Transfer(req.data() + 4, wn, r.data(), rn);
  }
  if (!ok) return;
  answer[0] = 1;
  answer.insert(answer.end(), r.begin(), r.end());
}

}  // namespace y6sim
