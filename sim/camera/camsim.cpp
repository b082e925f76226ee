/*
 * Models an EEPROM that a client reads one byte at a time through registers. Address and command
 * are latched first, then writing the sequence number starts the command, and the client polls the
 * done register until it shows that number before taking the data byte. The public methods hold
 * one mutex, so test and library threads can share a camera.
 */
#include "camsim/camsim.h"

#include <algorithm>
#include <cstring>

namespace camsim {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Keeps at most field - 1 characters so that the NUL fits: a 32-byte field takes 31. The field
// must lie inside the EEPROM.
void PutText(std::array<uint8_t, kEepromSize>& e, uint16_t address, size_t field, const std::string& text) {
  const size_t n = std::min(text.size(), field - 1);
  std::memcpy(e.data() + address, text.data(), n);
  e[address + n] = 0;
}

}  // namespace

std::array<uint8_t, kEepromSize> Camera::Blank() {
  std::array<uint8_t, kEepromSize> e;
  e.fill(0xFF);
  return e;
}

void Camera::SetContents(const std::string& eid, const std::string& fid, const std::vector<uint8_t>& image) {
  Lock lock(mu_);
  eeprom_ = Blank();
  PutText(eeprom_, kEidAddress, kEidField, eid);
  PutText(eeprom_, kFidAddress, kFidField, fid);
  uint32_t sum = 0;
  for (uint8_t b : image) sum += b;
  // Size and sum describe the whole image even when the copy below cuts it. A size of 300 (0x12C)
  // is stored as 0x2C, 0x01.
  const size_t size = image.size();
  eeprom_[kSizeAddress] = static_cast<uint8_t>(size & 0xFF);
  eeprom_[kSizeAddress + 1] = static_cast<uint8_t>((size >> 8) & 0xFF);
  eeprom_[kSumAddress] = static_cast<uint8_t>(sum & 0xFF);
  eeprom_[kSumAddress + 1] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  std::memcpy(eeprom_.data() + kImageAddress, image.data(), std::min(size, kEepromSize - kImageAddress));
}

void Camera::Poke(uint16_t address, const std::vector<uint8_t>& bytes) {
  Lock lock(mu_);
  for (size_t i = 0; i < bytes.size() && address + i < kEepromSize; ++i) eeprom_[address + i] = bytes[i];
}

bool Camera::Init() {
  Lock lock(mu_);
  if (!plugged_) return false;
  ++inits_;
  return true;
}

void Camera::UnInit() {
  Lock lock(mu_);
  ++unInits_;
  access_ = false;
}

// Runs with mu_ already held by SetReg or GetReg; locking again here would deadlock. Command and
// address are taken as they stand now, not as they were when the command started.
void Camera::Complete() {
  switch (command_) {
    case kCmdOpen:
      access_ = true;
      break;
    case kCmdClose:
      access_ = false;
      break;
    case kCmdRead: {
      // done_ keeps the old number and pollsLeft_ stays 0, so later polls do not retry the
      // command.
      if (!access_) return;  // never completes
      const uint16_t address = static_cast<uint16_t>(addressLow_ | (addressHigh_ << 8));
      data_ = address < kEepromSize ? eeprom_[address] : 0xFF;
      reads_.push_back(address);
      break;
    }
    default:
      break;
  }
  done_ = pendingSequence_;
  pollsLeft_ = -1;
}

void Camera::SetReg(int reg, int value) {
  Lock lock(mu_);
  const uint8_t v = static_cast<uint8_t>(value);
  switch (reg) {
    case kRegSequence:
      pendingSequence_ = v;
      pollsLeft_ = completionPolls_;
      if (completionPolls_ == 0) Complete();
      break;
    case kRegAddressLow:
      addressLow_ = v;
      break;
    case kRegAddressHigh:
      addressHigh_ = v;
      break;
    case kRegCommand:
      command_ = v;
      break;
    default:
      break;
  }
}

uint8_t Camera::GetReg(int reg) {
  Lock lock(mu_);
  if (reg == kRegDone) {
    // With 3 completion polls the count goes 2, 1, 0, and the third read already returns the new
    // number because Complete runs first.
    if (pollsLeft_ > 0 && --pollsLeft_ == 0) Complete();
    return done_;
  }
  if (reg == kRegData) return data_;
  return 0;
}

void Camera::SetPlugged(bool plugged) {
  Lock lock(mu_);
  plugged_ = plugged;
}

void Camera::SetCompletionPolls(int polls) {
  Lock lock(mu_);
  completionPolls_ = polls;
}

int Camera::Inits() const {
  Lock lock(mu_);
  return inits_;
}

int Camera::UnInits() const {
  Lock lock(mu_);
  return unInits_;
}

int Camera::ReadsBetween(uint16_t from, uint16_t to) const {
  Lock lock(mu_);
  return static_cast<int>(std::count_if(reads_.begin(), reads_.end(),
                                        [&](uint16_t a) { return a >= from && a < to; }));
}

}  // namespace camsim
