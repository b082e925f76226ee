/*
 * Simulates a monitor whose EEPROM contents can change between passes, with switches for making
 * opening, reading or the handshake fail. A fixture is parsed into one image, which goes through
 * SetEeprom to SetEepromPasses, the place where the images are replaced and the pass count
 * restarts. ReadEeprom then picks the image by the current pass. One mutex guards the state shared
 * by the link side and the test side.
 */
#include "monsim/monsim.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace monsim {

namespace {

// Also strips a carriage return, so fixtures with Windows line ends load. A string of nothing but
// whitespace becomes empty.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Stores text with its NUL at offset; false when it does not fit.
bool Place(std::array<uint8_t, kEepromSize>& bytes, size_t offset, const std::string& text) {
  // The NUL counts too: at offset 176 a text of 79 characters ends exactly at byte 256, and 80 are
  // refused.
  if (offset + text.size() + 1 > kEepromSize) return false;
  std::memcpy(bytes.data() + offset, text.data(), text.size());
  bytes[offset + text.size()] = 0;
  return true;
}

}  // namespace

Monitor::Monitor() = default;

bool Monitor::LoadFixture(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) return Fail(error, "cannot read " + path);
  // A key that is missing leaves its text empty, which is stored as a lone NUL; a repeated key
  // takes its last value.
  std::string eid, prodid;
  long fill = 0;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first equals sign splits the line, so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos) return Fail(error, "not key=value: " + line);
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "eid") {
      eid = value;
    } else if (key == "prodid") {
      prodid = value;
    } else if (key == "fill") {
      char* end = nullptr;
      // Base 0 accepts decimal, 0x hex and octal with a leading 0. An empty value leaves end at
      // the start, and trailing characters leave it before the NUL; both are refused.
      fill = std::strtol(value.c_str(), &end, 0);
      if (end == value.c_str() || *end != 0 || fill < 0 || fill > 255) return Fail(error, "bad fill: " + value);
    } else {
      return Fail(error, "unknown key: " + key);
    }
  }
  std::array<uint8_t, kEepromSize> bytes{};
  // The fill has to come before the texts, which overwrite their part of it.
  bytes.fill(static_cast<uint8_t>(fill));
  // The EID field ends where the ProdID field starts.
  if (eid.size() + 1 > kProdIdOffset - kEidOffset || !Place(bytes, kEidOffset, eid))
    return Fail(error, "eid too long");
  if (!Place(bytes, kProdIdOffset, prodid)) return Fail(error, "prodid too long");
  SetEeprom(bytes);
  return true;
}

void Monitor::SetEeprom(const std::array<uint8_t, kEepromSize>& bytes) {
  SetEepromPasses({bytes});
}

void Monitor::SetEepromPasses(const std::vector<std::array<uint8_t, kEepromSize>>& images) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps at least one image in passes_, which ReadEeprom needs when it falls back to the last
  // one.
  passes_ = images.empty() ? std::vector<std::array<uint8_t, kEepromSize>>(1) : images;
  pass_ = -1;
}

bool Monitor::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!plugged_) return false;
  open_ = true;
  ++opens_;
  return true;
}

void Monitor::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
  ++closes_;
}

bool Monitor::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void Monitor::FilmCommand(uint8_t on) {
  std::lock_guard<std::mutex> lock(mu_);
  filmCommands_.push_back(on);
  film_ = on != 0;
}

// Failed reads count too, and a failed read at offset 0 still starts a new pass. With two images,
// the first read at offset 0 uses image 0, the second image 1, and the third, pass 2, image 1
// again.
bool Monitor::ReadEeprom(uint8_t offset, uint8_t length, uint8_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  ++reads_;
  if (offset == 0) ++pass_;
  // A read before any at offset 0 belongs to pass 0.
  const int pass = pass_ < 0 ? 0 : pass_;
  if (failReads_ || out == nullptr || static_cast<size_t>(offset) + length > kEepromSize) return false;
  // The function runs with mu_ held, so it must not call back into this Monitor.
  if (readFailure_ && readFailure_(pass, offset)) return false;
  const size_t image = static_cast<size_t>(pass) < passes_.size() ? static_cast<size_t>(pass) : passes_.size() - 1;
  std::memcpy(out, passes_[image].data() + offset, length);
  return true;
}

bool Monitor::HandshakeAnswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_;
}

bool Monitor::Film() const {
  std::lock_guard<std::mutex> lock(mu_);
  return film_;
}

std::vector<uint8_t> Monitor::FilmCommands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return filmCommands_;
}

int Monitor::Opens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}

int Monitor::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

int Monitor::EepromReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

void Monitor::SetPlugged(bool plugged) {
  std::lock_guard<std::mutex> lock(mu_);
  plugged_ = plugged;
}

void Monitor::SetHandshakeAnswer(bool answer) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_ = answer;
}

void Monitor::SetFailReads(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  failReads_ = fail;
}

void Monitor::SetReadFailure(std::function<bool(int pass, uint8_t offset)> fail) {
  std::lock_guard<std::mutex> lock(mu_);
  readFailure_ = std::move(fail);
}

}  // namespace monsim
