/*
 * Drives the display controller through its registers: it moves bytes over the link, posts mailbox
 * commands, reads identity and calibration blocks, switches modes, and turns slant, pitch and view
 * into register words. Nearly everything funnels through tq_read and tq_write, which split a
 * transfer into link-sized chunks and report a byte count. tq_cmd builds on them by adding the
 * controller's own base addresses and following many writes with a mailbox command. The refresh
 * functions convert a sample first and touch the device only if the registers can express it. Two
 * process-wide states carry over between calls: the weaving references and the distance
 * calibration line.
 */
#include "display/device/y6_regs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "display/device/dev_clock.h"
#include "display/device/usb_iss.h"

namespace {

// One unit of distance from a reference is 2048 register counts, and a word has 32768 counts of
// magnitude below bit 15. A pitch value must therefore lie less than 32768 / 2048 = 16 units from
// its reference.
constexpr double kStep = 2048.0;
constexpr double kHalf = 32768.0;
constexpr int kViews = 28;
// The slant gets twice the resolution and so half the reach, less than 8 units. Slant references
// are stored multiplied by this scale: the starting 6 stands for a centre of 6 / 2 = 3.
constexpr double kScale = 2.0;
constexpr int kPitchRefStart = 18;
constexpr int kSlantRefStart = 6;

// There is one state for the process, not one per handle. Once tableWritten is set, later samples
// are measured against the references that were stored with that table.
TqRefreshState g_refresh{false, false, kPitchRefStart, kSlantRefStart};

// Unsigned subtraction measures the elapsed time, so start must be an earlier reading of the same
// clock.
bool Expired(uint64_t start) { return GetDevClock().NowMs() - start >= kRegWaitMs; }

// tq_read returns 0 on a null handle or a failed bank switch and a negative value on a link error,
// so only an exact 1 counts as success.
bool ReadByte(MonComm* h, uint8_t a, uint32_t reg, uint8_t* out) { return tq_read(h, a, reg, out, 1) == 1; }

bool WriteByte(MonComm* h, uint8_t a, uint32_t reg, uint8_t v) { return tq_write(h, a, reg, &v, 1) == 1; }

// Reads reg until it holds want (or, with mask, until (value & mask) == want).
int WaitRegister(MonComm* h, uint8_t a, uint32_t reg, uint8_t want, uint8_t mask = 0xFF) {
  // The value is tested before the deadline, so the register is read at least once and a match on
  // the last read still succeeds. A failed read ends the wait at once and is not retried.
  const uint64_t start = GetDevClock().NowMs();
  for (;;) {
    uint8_t v = 0;
    if (!ReadByte(h, a, reg, &v)) return -1;
    if ((v & mask) == want) return 0;
    if (Expired(start)) return -1;
    GetDevClock().SleepMs(1);
  }
}

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

// ---- handshake and transfers ----

int tq_host_access(MonComm* h, uint8_t a, int state) {
  // Only bit 0 is changed; the other seven bits are written back as last read. The guard request
  // goes out before the bit is cleared, and the guard release only after the bit has been seen
  // set, so a failed attempt to set it leaves the guard register alone.
  const uint8_t want = state ? 1 : 0;
  if (!want) WriteByte(h, a, kRegGuard, kY6GuardRequest);
  uint8_t v = 0;
  if (!ReadByte(h, a, kRegHostAccess, &v)) return -1;
  const uint64_t start = GetDevClock().NowMs();
  // Each pass writes the bit and reads it back, because an accepted write does not prove that the
  // controller took the value. The loop ends on a match or after kRegWaitMs, and the check after
  // it tells the two apart.
  for (;;) {
    v = static_cast<uint8_t>((v & 0xFE) | want);
    if (!WriteByte(h, a, kRegHostAccess, v)) return -1;
    if (!ReadByte(h, a, kRegHostAccess, &v)) return -1;
    if ((v & 1) == want || Expired(start)) break;
    GetDevClock().SleepMs(1);
  }
  if ((v & 1) != want) return -1;
  if (want) WriteByte(h, a, kRegGuard, kY6GuardRelease);
  return 0;
}

int tq_get_host_access(MonComm* h, uint8_t a, uint8_t* out) {
  uint8_t v = 0;
  if (out == nullptr || !ReadByte(h, a, kRegHostAccess, &v)) return -1;
  *out = v & 1;
  return 0;
}

// The largest piece one link transfer may carry. The handle is dereferenced without a check, so
// callers must pass a valid one.
uint32_t tq_chunk_size(const MonComm* h) {
  if (h->transport == MONCOMM_ISS) return 58;
  return h->direct ? 120 : 32;
}

namespace {

// Runs io over the range in pieces and returns the bytes moved, io's negative code if a piece
// failed, or 0 if a bank switch failed. With 32-byte chunks, 70 bytes go as 32, 32 and 6. A
// negative result hides any earlier pieces that did go through, so after an error the range may be
// partly written.
template <typename Io>
int Chunked(MonComm* h, uint8_t a, uint32_t reg, uint32_t length, Io io) {
  // Addresses above 0xFFFF need bank 1 selected first. Bank 0 is restored even after a failed
  // piece, since later accesses below 0x10000 select no bank themselves.
  const bool bank1 = reg > 0xFFFF;
  if (bank1 && !tq_iic_bank(h, a, 1)) return 0;
  const uint32_t chunk = tq_chunk_size(h);
  int result = 0;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t n = std::min(chunk, length - done);
    const uint32_t r = reg + done;
    // Registers in the 0xFC00 to 0xFCFF page are flagged for byte-wise access. The page is judged
    // by the address at which the chunk starts, with the bank bits masked off.
    const int got = io(r, done, n, ((r & 0xFFFF) >> 8) == 0xFC);
    if (got < 0) {
      result = got;
      break;
    }
    done += static_cast<uint32_t>(got);
    result = static_cast<int>(done);
    // A short piece ends the transfer, so the bytes counted are contiguous from reg.
    if (got == 0 || static_cast<uint32_t>(got) < n) break;
  }
  if (bank1 && !tq_iic_bank(h, a, 0)) return 0;
  return result;
}

}  // namespace

// Bad arguments give 0, not -1. Callers that need the whole range must compare the result with the
// length they asked for.
int tq_read(MonComm* h, uint8_t a, uint32_t reg, uint8_t* buffer, uint32_t length) {
  if (h == nullptr || buffer == nullptr) return 0;
  return Chunked(h, a, reg, length, [&](uint32_t r, uint32_t at, uint32_t n, bool byteWise) {
    return tq_iic_read(h, a, r, buffer + at, n, byteWise);
  });
}

int tq_write(MonComm* h, uint8_t a, uint32_t reg, const uint8_t* buffer, uint32_t length) {
  if (h == nullptr || (buffer == nullptr && length > 0)) return 0;
  return Chunked(h, a, reg, length, [&](uint32_t r, uint32_t at, uint32_t n, bool byteWise) {
    return tq_iic_write(h, a, r, buffer + at, n, byteWise);
  });
}

// Words are stored high byte first: 0x12, 0x34 gives 0x1234. A failed read gives 0, so 0 means
// "absent or unreadable" to the callers that look up base addresses.
uint16_t tq_read_word(MonComm* h, uint8_t a, uint32_t reg) {
  uint8_t b[2] = {};
  if (tq_read(h, a, reg, b, 2) < 1) return 0;
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint16_t tq_base(MonComm* h, uint8_t a) { return tq_read_word(h, a, kRegDataBase); }
uint16_t tq_code_base(MonComm* h, uint8_t a) { return tq_read_word(h, a, kRegCodeBase); }
uint32_t tq_ldc_address(MonComm* h, uint8_t a) { return uint32_t{tq_read_word(h, a, kRegDataBase)} + kLdcOffset; }

// The script's position is itself stored in the data block, as a word at base + 10, and is
// relative to that base. It is 0 when no data block is present.
uint16_t tq_script_offset(MonComm* h, uint8_t a) {
  if (tq_read_word(h, a, kRegDataPresent) == 0) return 0;
  return tq_read_word(h, a, uint32_t{tq_base(h, a)} + 10);
}

// Takes the register address as two bytes, high byte first, so it reaches only addresses up to
// 0xFFFF.
int tq_write_bytes_reg(MonComm* h, uint8_t a, const uint8_t* reg, const uint8_t* buffer, uint32_t length) {
  if (reg == nullptr) return 0;
  return tq_write(h, a, (uint32_t{reg[0]} << 8) | reg[1], buffer, length);
}

int tq_read_bytes_reg(MonComm* h, uint8_t a, const uint8_t* reg, uint8_t* buffer, uint32_t length) {
  if (reg == nullptr) return 0;
  return tq_read(h, a, (uint32_t{reg[0]} << 8) | reg[1], buffer, length);
}

// ---- mailbox and commands ----

bool tq_mailbox_post(MonComm* h, uint8_t a, uint8_t command, uint16_t parameter) {
  const uint8_t b[3] = {command, static_cast<uint8_t>(parameter >> 8), static_cast<uint8_t>(parameter)};
  return tq_write(h, a, kRegMailbox, b, 3) == 3;
}

bool tq_mailbox_post_ex(MonComm* h, uint8_t a, uint8_t command, uint16_t reg, uint16_t value) {
  const uint8_t b[5] = {command, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return tq_write(h, a, kRegMailbox, b, 5) == 5;
}

// Posts and then waits until the mailbox's first byte reads as the command. The result is 1 for
// success and 0 for failure, the reverse of the 0 and -1 that WaitRegister uses.
int tq_mailbox(MonComm* h, uint8_t a, uint8_t command, uint16_t parameter) {
  if (!tq_mailbox_post(h, a, command, parameter)) return 0;
  return WaitRegister(h, a, kRegMailbox, command) == 0 ? 1 : 0;
}

// One entry point for plain, base-relative and script accesses. A result is usually a byte count,
// so callers compare it with the length; -1 is a missing block or failed step, -2 a missing code
// base, and 0 also covers an unknown command. Length 0 is raised to 1, so the buffer must hold at
// least one byte.
int tq_cmd(MonComm* h, uint8_t a, int command, uint32_t reg, uint8_t* buffer, uint32_t length) {
  if (length == 0) length = 1;
  auto present = [&] { return tq_read_word(h, a, kRegDataPresent) != 0; };
  // Register 0 stands for "the start of the script" in commands 9 to 11 and is replaced by the
  // offset stored in the device. The command is refused if that offset is 0 too.
  auto script = [&](uint32_t& r) {
    if (r != 0) return true;
    r = tq_script_offset(h, a);
    return r != 0;
  };
  switch (command) {
    case 1:
      return tq_read(h, a, reg, buffer, length);
    case 2:
      return tq_write(h, a, reg, buffer, length);
    case 3:
      if (!present()) return -1;
      return tq_read(h, a, tq_base(h, a) + reg, buffer, length);
    // Mailbox command 2 follows only a complete write. A short write skips it and returns its own
    // count, so the caller's length check catches that case.
    case 4: {
      const int n = tq_write(h, a, tq_base(h, a) + reg, buffer, length);
      if (n == static_cast<int>(length) && !tq_mailbox(h, a, 2, 0)) return -1;
      return n;
    }
    case 5:
    // Both commands write relative to the data base, with register 0 meaning the LDC block, and
    // then post mailbox command 1. Command 5 ignores that answer and reports the write alone;
    // command 6 needs mailbox commands 1 and 2 to succeed in that order.
    case 6: {
      if (reg == 0) reg = kLdcOffset;
      if (!present()) return -1;
      const int n = tq_write(h, a, tq_base(h, a) + reg, buffer, length);
      const int first = tq_mailbox(h, a, 1, 0);
      if (command == 6 && (!first || !tq_mailbox(h, a, 2, 0))) return -1;
      return n;
    }
    // Posted without waiting, so the return says how much was written and nothing about the
    // mailbox command.
    case 7: {
      const int n = tq_write(h, a, reg, buffer, length);
      tq_mailbox_post_ex(h, a, 5, static_cast<uint16_t>(reg), 0x5000);
      return n;
    }
    // The register is relative to the code base here, not the data base. A code base of 0 gives
    // -2, which callers can tell from a failed transfer.
    case 8: {
      const uint16_t code = tq_code_base(h, a);
      if (code == 0) {
        std::printf("Code not found!\n");
        return -2;
      }
      const int n = tq_write(h, a, code + reg, buffer, length);
      tq_mailbox(h, a, 3, static_cast<uint16_t>(length));
      return n;
    }
    case 9:
    // The two commands write the same bytes and differ in the mailbox step: 9 sends the absolute
    // address that was written, cut to 16 bits, while 10 sends command 2 with no address.
    case 10: {
      if (!present() || !script(reg)) return -1;
      const uint32_t at = tq_base(h, a) + reg;
      const int n = tq_write(h, a, at, buffer, length);
      if (command == 9)
        tq_mailbox(h, a, 4, static_cast<uint16_t>(at));
      else
        tq_mailbox(h, a, 2, 0);
      return n;
    }
    // Merges the buffer into the stored script instead of overwriting bytes, so registers the
    // buffer doesn't name keep their values.
    case 11: {
      if (!present() || !script(reg)) return -1;
      const int n = tq_script_update(h, a, tq_base(h, a) + reg, buffer, length);
      if (n >= 0) tq_mailbox(h, a, 2, 0);
      return n;
    }
    // Here reg is a register to look up inside the script, not an address to read.
    case 12:
      if (!present()) return -1;
      return tq_script_get(h, a, reg, buffer, length);
    case 13:
    // Reads one byte, combines it with buffer[0] and writes it back: 13 sets the bits given, 14
    // keeps only the bits given. To clear bit 0 with 14, pass 0xFE. The length is ignored.
    case 14: {
      if (buffer == nullptr) return -1;
      uint8_t v = 0;
      if (!ReadByte(h, a, reg, &v)) return -1;
      v = command == 13 ? static_cast<uint8_t>(v | buffer[0]) : static_cast<uint8_t>(v & buffer[0]);
      return tq_write(h, a, reg, &v, 1);
    }
    default:
      std::printf("Unknown command: 0x%x!\n", static_cast<unsigned>(command));
      return 0;
  }
}

// ---- identity and calibration ----

int tq_read_fmv(MonComm* h, uint8_t a, uint32_t* out) {
  if (out == nullptr) return -1;
  *out = 0;
  uint8_t low = 0, high = 0;
  if (tq_cmd(h, a, 1, tq_base(h, a), &low, 1) != 1) return -1;
  if (tq_cmd(h, a, 1, uint32_t{tq_code_base(h, a)} + 9, &high, 1) != 1) return -1;
  *out = uint32_t{high} * 256 + low;
  return 0;
}

int tq_read_sn(MonComm* h, uint8_t a, uint32_t* out) {
  if (out == nullptr) return -1;
  uint8_t b[4] = {};
  if (tq_cmd(h, a, 1, uint32_t{tq_base(h, a)} + 40, b, 4) != 4) return -1;
  *out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return 0;
}

// Uses the base-relative command 4, so offset 40 is the same place tq_read_sn reads. Success also
// requires mailbox command 2 to be answered, not just the four bytes to be written.
int tq_write_sn(MonComm* h, uint8_t a, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return tq_cmd(h, a, 4, 40, b, 4) == 4 ? 0 : -1;
}

namespace {

// Reads a block laid out as tag, length, text. It returns -1 when the arguments or the transfer
// fail and -2 when the block was read but carries another tag, so callers can tell an unwritten
// block from a link failure. The block must be at least maxText + 2 bytes long.
int ReadTagged(MonComm* h, uint8_t a, uint32_t offset, uint32_t block, uint8_t tag, uint32_t maxText, char* buffer,
               uint32_t capacity, uint32_t* length) {
  if (buffer == nullptr || length == nullptr || capacity == 0) return -1;
  std::vector<uint8_t> b(block);
  if (tq_cmd(h, a, 3, offset, b.data(), block) != static_cast<int>(block)) return -1;
  if (b[0] != tag) return -2;
  // A length byte beyond the block's text capacity reads as the whole text.
  uint32_t n = std::min<uint32_t>(b[1], maxText);
  // One byte is kept for the terminator, so a small buffer gets a shortened text and length
  // reports the shortened size.
  n = std::min(n, capacity - 1);
  std::memcpy(buffer, b.data() + 2, n);
  buffer[n] = '\0';
  *length = n;
  return 0;
}

// Writes the whole block with zero padding, so a shorter text leaves nothing of a longer one
// behind. "AB" under tag 0xA1 becomes A1 02 41 42 and then zeros. Text that is too long is
// refused, not cut.
int WriteTagged(MonComm* h, uint8_t a, uint32_t offset, uint32_t block, uint8_t tag, uint32_t maxText,
                const char* text, uint32_t length) {
  if (length > maxText || (length > 0 && text == nullptr)) return -1;
  std::vector<uint8_t> b(block, 0);
  b[0] = tag;
  b[1] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(b.data() + 2, text, length);
  return tq_cmd(h, a, 4, offset, b.data(), block) == static_cast<int>(block) ? 0 : -1;
}

}  // namespace

int tq_read_eid(MonComm* h, uint8_t a, char* buffer, uint32_t capacity, uint32_t* length) {
  return ReadTagged(h, a, kEidOffset, kEidBlock, 0xA1, kEidMaxText, buffer, capacity, length);
}

int tq_write_eid(MonComm* h, uint8_t a, const char* text, uint32_t length) {
  return WriteTagged(h, a, kEidOffset, kEidBlock, 0xA1, kEidMaxText, text, length);
}

int tq_read_tag_e7(MonComm* h, uint8_t a, char* buffer, uint32_t capacity, uint32_t* length) {
  return ReadTagged(h, a, kTagE7Offset, kTagE7Block, 0xE7, kTagE7MaxText, buffer, capacity, length);
}

int tq_write_tag_e7(MonComm* h, uint8_t a, const char* text, uint32_t length) {
  return WriteTagged(h, a, kTagE7Offset, kTagE7Block, 0xE7, kTagE7MaxText, text, length);
}

// Fetches the two size bytes and the image in one transfer. The buffer must hold kLdcImageBytes
// whatever width and height say, and no output is changed if the transfer falls short.
int tq_read_ldc(MonComm* h, uint8_t a, uint8_t* width, uint8_t* height, uint8_t* buffer) {
  if (width == nullptr || height == nullptr || buffer == nullptr) return -1;
  std::vector<uint8_t> b(kLdcImageBytes + 2);
  if (tq_cmd(h, a, 1, tq_ldc_address(h, a), b.data(), static_cast<uint32_t>(b.size())) !=
      static_cast<int>(b.size()))
    return -1;
  *width = b[0];
  *height = b[1];
  std::memcpy(buffer, b.data() + 2, kLdcImageBytes);
  return 0;
}

int tq_read_l07(MonComm* h, uint8_t a, uint8_t* out) {
  if (out == nullptr) return -1;
  return tq_cmd(h, a, 1, kRegL07, out, 1) == 1 ? 0 : -1;
}

int tq_read_mode(MonComm* h, uint8_t a, uint8_t* out) {
  if (out == nullptr) return -1;
  return ReadByte(h, a, kRegMode, out) ? 0 : -1;
}

// ---- mode, film, pins ----

int tq_write_mode(MonComm* h, uint8_t a, uint8_t mode) {
  uint8_t cur = 0;
  if (!ReadByte(h, a, kRegMode, &cur)) return -1;
  if (cur == mode) return 0;
  return WriteByte(h, a, kRegMode, mode) ? 0 : -1;
}

int tq_wait_mode(MonComm* h, uint8_t a, uint8_t mode) { return WaitRegister(h, a, kRegMode, mode); }

// Writes 0xFF and then waits for the mode that was there before to read back. It relies on the
// controller to replace 0xFF itself; if it doesn't, the wait times out with -1.
int tq_reapply_mode(MonComm* h, uint8_t a) {
  uint8_t cur = 0;
  if (!ReadByte(h, a, kRegMode, &cur)) return -1;
  if (!WriteByte(h, a, kRegMode, 0xFF)) return -1;
  return WaitRegister(h, a, kRegMode, cur);
}

namespace {

// Unlike tq_set_mode, this gives up if the current mode can't be read, and it leaves the film
// alone so that tq_set_mode_ex can choose its state.
int WriteModeAndWait(MonComm* h, uint8_t a, uint8_t mode) {
  uint8_t cur = 0;
  if (!ReadByte(h, a, kRegMode, &cur)) return -1;
  if (cur == mode) return 0;
  if (!WriteByte(h, a, kRegMode, mode)) return -1;
  return WaitRegister(h, a, kRegMode, mode);
}

}  // namespace

int tq_set_mode(MonComm* h, uint8_t a, uint8_t mode) {
  // A failed first read only costs a write: the mode is written as if it differed.
  uint8_t cur = 0;
  if (ReadByte(h, a, kRegMode, &cur) && cur == mode) return 0;
  if (!WriteByte(h, a, kRegMode, mode)) return -1;
  if (WaitRegister(h, a, kRegMode, mode) != 0) return -1;
  // The film is off in mode 3 and on in every other mode. Its result is ignored because the pin
  // exists only on the ISS transport, and a mode change must succeed on other links too. The early
  // return above leaves the film as it was.
  tq_set_film(h, a, mode == 3 ? 0 : 1);
  return 0;
}

// Sets the mode, then always sets selector B and the film, even if the mode was already right.
// Flat output loads a table with one value for all 28 views, marks selector B with 0x80 and
// switches the film off in any mode.
int tq_set_mode_ex(MonComm* h, uint8_t a, uint8_t mode, bool flat) {
  if (WriteModeAndWait(h, a, mode) != 0) return -1;
  if (!flat) {
    WriteByte(h, a, kRegSelectorB, 0);
    tq_set_film(h, a, mode == 3 ? 0 : 1);
    return 0;
  }
  const auto packed = tq_pack_table(tq_flat_table());
  tq_write(h, a, kRegTable, packed.data(), static_cast<uint32_t>(packed.size()));
  WriteByte(h, a, kRegSelectorB, 0x80);
  tq_set_film(h, a, 0);
  return 0;
}

int tq_set_pin(MonComm* h, uint8_t a, int pin, int on) {
  if (h == nullptr) return -1;
  const uint32_t i = h->currentIndex;
  // Pins belong to the ISS adapter, so other transports give -1. The index is checked against
  // kMonCommMaxSlots before it is used on issSlot, and a negative slot means no adapter is open
  // for it.
  if (h->transport != MONCOMM_ISS || i >= kMonCommMaxSlots || h->issSlot[i] < 0) return -1;
  return Iss_SetPin(h->issSlot[i], a, pin, on);
}

int tq_get_pins(MonComm* h, uint8_t a, uint8_t* out) {
  if (h == nullptr) return -1;
  const uint32_t i = h->currentIndex;
  if (h->transport != MONCOMM_ISS || i >= kMonCommMaxSlots || h->issSlot[i] < 0) return -1;
  return Iss_GetPins(h->issSlot[i], a, out);
}

// The 3D film is the adapter's pin 2.
int tq_set_film(MonComm* h, uint8_t a, int on) { return tq_set_pin(h, a, 1, on); }

// Works like tq_host_access on a second register, but without the guard writes.
int tq_set_bit_fffe(MonComm* h, uint8_t a, int on) {
  uint8_t v = 0;
  if (!ReadByte(h, a, kRegHostAccess2, &v)) return -1;
  const uint8_t want = on ? 1 : 0;
  const uint64_t start = GetDevClock().NowMs();
  for (;;) {
    v = static_cast<uint8_t>((v & 0xFE) | want);
    if (!WriteByte(h, a, kRegHostAccess2, v) || !ReadByte(h, a, kRegHostAccess2, &v)) return -1;
    if ((v & 1) == want) return 0;
    if (Expired(start)) return -1;
    GetDevClock().SleepMs(1);
  }
}

// Clears bit 0 of the pin group's register, then changes one bit of a second register and keeps
// its other seven.
int tq_set_gpio(MonComm* h, uint8_t a, int n, int bit, int on) {
  if (n < 0 || bit < 0 || bit > 7) return -1;
  const uint32_t group = kRegGpioBase + 2u * static_cast<uint32_t>(n);
  uint8_t v = 0;
  if (!ReadByte(h, a, group, &v)) return -1;
  if (!WriteByte(h, a, group, static_cast<uint8_t>(v & 0xFE))) return -1;
  // Adding 0xF901 within 16 bits is the same as subtracting 0x6FF: a group register at 0x1610
  // would pair with 0x0F11.
  const uint32_t out = (group + 0xF901) & 0xFFFF;
  if (!ReadByte(h, a, out, &v)) return -1;
  v = on ? static_cast<uint8_t>(v | (1u << bit)) : static_cast<uint8_t>(v & ~(1u << bit));
  return WriteByte(h, a, out, v) ? 0 : -1;
}

// Changes mode and pin together and repeats if the controller's change count moved meanwhile. The
// count is read before the busy wait, so a change during the wait is noticed as well. It returns
// -1 when a register can't be read or busy lasts too long, and -2 when the count kept moving until
// kRegWaitMs ran out.
int tq_set_mode_pin(MonComm* h, uint8_t a, uint8_t mode, int n, int bit, int on) {
  const uint16_t timeout = tq_read_word(h, a, kRegModeTimeout);
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  while (!Expired(start)) {
    uint8_t before = 0, after = 0;
    if (!ReadByte(h, a, kRegChangeCount, &before)) return -1;
    const uint64_t busyStart = clock.NowMs();
    for (;;) {
      uint8_t busy = 1;
      if (!ReadByte(h, a, kRegBusy, &busy)) return -1;
      if (busy == 0) break;
      // The limit comes from the device, in milliseconds. If it read as 0, a single busy reading
      // is enough to fail.
      if (clock.NowMs() - busyStart >= timeout) return -1;
      clock.SleepMs(1);
    }
    tq_set_mode(h, a, mode);
    tq_set_gpio(h, a, n, bit, on);
    WriteByte(h, a, kRegBusy, 1);
    if (!ReadByte(h, a, kRegChangeCount, &after)) return -1;
    if (after == before) return 0;
  }
  return -2;
}

// Puts the device in mode 3 before giving up the handle, which must not be used afterwards. The
// handle is released even if the mode change fails.
int tq_close(MonComm* h, uint8_t a) {
  if (h == nullptr) return -1;
  tq_set_mode(h, a, 3);
  MonComm_Free(h);
  return 0;
}

int tq_unsupported() { return -1; }

// ---- weaving ----

int tq_round(double x) {
  // Values beyond an int have no nearest int: they count as 0.
  if (!(std::fabs(x) < 2147483647.0)) return 0;
  return static_cast<int>(std::round(x));
}

// Turns slant and pitch into two 16-bit words measured from reference centres. It returns how many
// references moved (0 to 2), -1 for bad input or a pitch out of range, and -2 for a slant out of
// range. The references are updated only on success. With 28 views, pitch 4 and slant 0.5, p is 28
// * 3 / 4 = 21 and s is 28 * 0.5 / 4 = 3.5.
int tq_pitch_slant_regs(double slant, double pitch, int views, int* pitchRef, int* slantRef, double scale,
                        uint16_t* pitchWord, uint16_t* slantWord, uint8_t* sign, bool recentre) {
  if (pitchRef == nullptr || slantRef == nullptr || pitchWord == nullptr || slantWord == nullptr ||
      sign == nullptr)
    return -1;
  // A zero or non-finite pitch, or a non-finite slant, has no register form.
  if (!Finite(slant) || !Finite(pitch) || pitch == 0.0 || !Finite(scale) || scale == 0.0) return -1;
  const double p = views * 3.0 / pitch;
  const double s = views * std::fabs(slant) / pitch;
  if (!Finite(p) || !Finite(s)) return -1;
  *sign = slant >= 0 ? 1 : 0;
  int P = *pitchRef;
  int S = *slantRef;
  int B = static_cast<int>(std::trunc(S / scale));
  int changed = 0;
  // Moves a reference only when the value is out of its reach, and picks an even one that brings
  // it back. For p = 40 and P = 18 the distance is 22, so P becomes 2 * ((24 + 3) / 2) = 26 and
  // the distance 14. The 1e6 limit keeps the int conversions in range; larger values fail the
  // checks below.
  if (recentre) {
    if (std::fabs(p - P) * kStep >= kHalf && std::fabs(p) < 1e6) {
      P = p < 16 ? 2 * ((static_cast<int>(std::trunc(p + 16)) - 3) / 2)
                 : 2 * ((static_cast<int>(std::trunc(p - 16)) + 3) / 2);
      ++changed;
    }
    if (std::fabs(s - B) * kStep * scale >= kHalf && std::fabs(s) < 1e6) {
      B = s < 8 ? 2 * ((static_cast<int>(std::trunc(16 / scale + s)) - 3) / 2)
                : 2 * ((static_cast<int>(std::trunc(s - 16 / scale)) + 3) / 2);
      S = static_cast<int>(std::trunc(B * scale));
      ++changed;
    }
  }
  // This check also guarantees that the magnitude stays below 32768, so it can't spill into bit
  // 15.
  if (std::fabs(p - P) * kStep >= kHalf) {
    std::printf("Error:pitch already not in range!\n");
    return -1;
  }
  if (std::fabs(s - B) * kStep * scale >= kHalf) {
    std::printf("Error:slant already not in range!\n");
    return -2;
  }
  *pitchWord = p > P ? static_cast<uint16_t>(std::trunc((p - P) * kStep + kHalf))
                     : static_cast<uint16_t>(std::trunc((P - p) * kStep));
  // The slant word's bit 15 depends on the slant's sign: for a negative slant it marks s above the
  // reference, otherwise s at or below it. With s = 3.5 and B = 3 the distance is 0.5 * 2048 * 2 =
  // 2048, so slant 0.5 gives 2048 and slant -0.5 gives 34816.
  const double up = std::trunc((s - B) * kStep * scale);
  const double down = std::trunc((B - s) * kStep * scale);
  if (*sign)
    *slantWord = s > B ? static_cast<uint16_t>(up) : static_cast<uint16_t>(down + kHalf);
  else
    *slantWord = s > B ? static_cast<uint16_t>(up + kHalf) : static_cast<uint16_t>(down);
  *pitchRef = P;
  *slantRef = S;
  return changed;
}

namespace {

const uint16_t kTable00[28] = {1348, 1637, 1909, 2184, 2184, 2184, 1912, 1912, 1912, 1640, 1640, 1368, 1368, 1096,
                               1096, 824,  824,  552,  552,  280,  280,  280,  8,    8,    8,    280,  552,  836};
const uint16_t kTable0A[28] = {2052, 2053, 2181, 2184, 1912, 1912, 1912, 1912, 1640, 1640, 1640, 1368, 1368, 1096,
                               1096, 824,  824,  552,  552,  552,  280,  280,  280,  280,  8,    8,    136,  132};
const uint16_t kTable3A[28] = {371,  369,  1895, 1893, 1891, 1889, 1623, 1621, 1619, 1617, 1351, 1349, 1347, 1345,
                               1079, 1077, 1075, 1073, 807,  805,  803,  801,  535,  533,  531,  529,  375,  373};
const uint16_t kTable30[28] = {1333, 1368, 1368, 1619, 1621, 1640, 1640, 1379, 1381, 1368, 1368, 1107, 1109, 1096,
                               1096, 835,  837,  824,  824,  563,  565,  552,  552,  563,  805,  824,  824,  1315};
const uint16_t kTail[5] = {28, 18, 6, 12, 6};

// Builds the 64-entry table: 28 view entries, zeros from 28 to 58, and the fixed tail in the last
// five places. The argument must point to 28 values.
std::vector<uint16_t> MakeTable(const uint16_t* first28) {
  std::vector<uint16_t> t(64, 0);
  std::copy(first28, first28 + 28, t.begin());
  std::copy(kTail, kTail + 5, t.begin() + 59);
  return t;
}

// Each fraction of a view in the phase register folds into 0..27.
uint8_t PhaseOf(double view, int views) {
  // Rounding comes before the final fold because it can reach the view count: 27.6 rounds to 28
  // and becomes 0. fmod and % keep the sign, so adding views brings -1 to 27.
  const double folded = std::fmod(view, static_cast<double>(views));
  const int r = tq_round(folded);
  return static_cast<uint8_t>(((r % views) + views) % views);
}

}  // namespace

std::vector<uint16_t> tq_weave_table(uint8_t selectorB, uint8_t selectorA) {
  if (selectorB == 0) return MakeTable(selectorA == 0 ? kTable00 : kTable0A);
  return MakeTable(selectorA == 0 ? kTable30 : kTable3A);
}

std::vector<uint16_t> tq_flat_table() {
  uint16_t flat[28];
  std::fill(flat, flat + 28, uint16_t{552});
  return MakeTable(flat);
}

// Packs two 12-bit entries into three bytes: both low bytes, then the two high nibbles with the
// second entry's on top. A pair of 552 (0x228) becomes 28 28 22. Missing entries count as 0, and
// bits above the twelfth are dropped.
std::vector<uint8_t> tq_pack_table(const std::vector<uint16_t>& e) {
  std::vector<uint8_t> out(96, 0);
  for (size_t i = 0; i < 32; ++i) {
    const uint16_t x = 2 * i < e.size() ? e[2 * i] : 0;
    const uint16_t y = 2 * i + 1 < e.size() ? e[2 * i + 1] : 0;
    out[3 * i] = static_cast<uint8_t>(x & 0xFF);
    out[3 * i + 1] = static_cast<uint8_t>(y & 0xFF);
    out[3 * i + 2] = static_cast<uint8_t>(((y >> 8) & 0xF) * 16 + ((x >> 8) & 0xF));
  }
  return out;
}

TqRefreshState tq_refresh_state() { return g_refresh; }

// After this the next refresh may choose new references and write a table again.
void tq_refresh_state_reset() { g_refresh = {false, false, kPitchRefStart, kSlantRefStart}; }

// Applies one sample. The conversion comes first, so a sample the registers can't express leaves
// the device untouched. It returns -1 for a bad sample or a failed mode change and -2 when the
// table's selectors can't be read or are not usable.
int tq_refresh(MonComm* h, uint8_t a, float slant, float pitch, float view, int mode) {
  if (!Finite(view)) return -1;
  int P = kPitchRefStart;
  int S = kSlantRefStart;
  uint16_t pw = 0, sw = 0;
  uint8_t sign = 0;
  if (g_refresh.tableWritten) {
    // The written table fixes the references: convert against them and
    // refuse only a sample they cannot express.
    P = g_refresh.pitchRef;
    S = g_refresh.slantRef;
    if (tq_pitch_slant_regs(slant, pitch, kViews, &P, &S, kScale, &pw, &sw, &sign, false) < 0) return -1;
  } else {
    const int r = tq_pitch_slant_regs(slant, pitch, kViews, &P, &S, kScale, &pw, &sw, &sign, true);
    if (r < 0) return -1;
    // Stays set across calls, so a sample that fails before the table is written leaves the
    // request standing for the next one.
    if (r >= 1) g_refresh.tableNeeded = true;
  }
  if (mode < 0 || mode > 0xFF || tq_set_mode(h, a, static_cast<uint8_t>(mode)) != 0) return -1;
  if (g_refresh.tableNeeded && !g_refresh.tableWritten) {
    uint8_t selA = 0, selB = 0;
    // Both selectors must be read before 0x80 overwrites selector B, since they choose the table
    // and only 0 and 3 are accepted for B.
    if (!ReadByte(h, a, kRegSelectorA, &selA) || !ReadByte(h, a, kRegSelectorB, &selB)) return -2;
    if (selB != 0 && selB != 3) return -2;
    const auto packed = tq_pack_table(tq_weave_table(selB, selA));
    uint8_t mark = 0x80;
    tq_cmd(h, a, 2, kRegSelectorB, &mark, 1);
    tq_cmd(h, a, 2, kRegTable, const_cast<uint8_t*>(packed.data()), static_cast<uint32_t>(packed.size()));
    // The references are stored together with the flag. From here on the table is not written
    // again until the state is reset, and samples convert with no recentring.
    g_refresh.tableWritten = true;
    g_refresh.pitchRef = P;
    g_refresh.slantRef = S;
  }
  // Pitch and slant go out in a single write, each high byte first, and the phase and sign follow
  // as another pair.
  uint8_t words[4] = {static_cast<uint8_t>(pw >> 8), static_cast<uint8_t>(pw), static_cast<uint8_t>(sw >> 8),
                      static_cast<uint8_t>(sw)};
  tq_cmd(h, a, 2, kRegPitchSlant, words, 4);
  uint8_t phase[2] = {PhaseOf(view, kViews), sign};
  tq_cmd(h, a, 2, kRegPhase, phase, 2);
  return 0;
}

// Uses the caller's view count, references and scale, and neither reads nor changes g_refresh. The
// references are plain inputs that never move, so no table is written and a sample out of their
// reach gives -1.
int tq_refresh_ex(MonComm* h, uint8_t a, float slant, float pitch, float view, int mode, int views, int pitchRef,
                  int slantRef, double scale) {
  if (!Finite(view) || views <= 0) return -1;
  uint16_t pw = 0, sw = 0;
  uint8_t sign = 0;
  if (tq_pitch_slant_regs(slant, pitch, views, &pitchRef, &slantRef, scale, &pw, &sw, &sign, false) < 0) return -1;
  if (mode < 0 || mode > 0xFF || tq_set_mode(h, a, static_cast<uint8_t>(mode)) != 0) return -1;
  uint8_t p[2] = {static_cast<uint8_t>(pw >> 8), static_cast<uint8_t>(pw)};
  uint8_t s[2] = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
  tq_cmd(h, a, 2, kRegPitchSlant, p, 2);
  tq_cmd(h, a, 2, kRegSlant, s, 2);
  tq_cmd(h, a, 2, kRegSign, &sign, 1);
  uint8_t phase = PhaseOf(view, views);
  tq_cmd(h, a, 2, kRegPhase, &phase, 1);
  return 0;
}

// ---- stability and calibration ----

namespace {

bool Read32(MonComm* h, uint8_t a, uint32_t reg, uint32_t* out) {
  uint8_t b[4] = {};
  if (tq_read(h, a, reg, b, 4) != 4) return false;
  *out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return true;
}

// A straight line that gives pitch from 100000 / distance, plus the view offset and word handed
// back with each result. Nothing is calculated until set is true.
struct CalibState {
  bool set = false;
  double slope = 0;
  double intercept = 0;
  double viewOffset = 0;
  int word = 0;
};
CalibState g_calib;

}  // namespace

// Gathers ten samples of how far counter A advances per step of counter B, all within 12 seconds.
// Read failures cost time but do not end the run; only the deadline gives -1, and then the output
// is left alone.
int tq_detect_stable(MonComm* h, uint8_t a, uint8_t* out) {
  if (out == nullptr) return -1;
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  auto timedOut = [&] { return clock.NowMs() - start >= 12000; };
  std::vector<uint32_t> values;
  while (values.size() < 10) {
    if (timedOut()) {
      std::printf("detect timeout\n");
      return -1;
    }
    uint32_t a0 = 0, b0 = 0;
    if (!Read32(h, a, kRegCounterA, &a0) || !Read32(h, a, kRegCounterB, &b0)) {
      clock.SleepMs(1);
      continue;
    }
    for (;;) {
      if (timedOut()) break;
      uint32_t a1 = 0, b1 = 0;
      if (!Read32(h, a, kRegCounterA, &a1) || !Read32(h, a, kRegCounterB, &b1)) break;
      if (a1 < a0) break;  // restarted counter: take a new sample
      // Waits for at least two steps of counter B before dividing. If A goes from 1000 to 1600
      // while B goes from 7 to 9, the sample is 600 / 2 = 300.
      if (b1 - b0 >= 2) {
        values.push_back((a1 - a0) / (b1 - b0));
        break;
      }
      clock.SleepMs(1);
    }
  }
  // Sorting puts similar samples side by side, so comparing neighbours is enough to find close
  // pairs.
  std::sort(values.begin(), values.end());
  int close = 0;
  for (size_t i = 0; i + 1 < values.size(); ++i)
    if (values[i + 1] - values[i] < 5) ++close;
  *out = close < 3 ? 1 : 0;
  return 0;
}

// Fits the line through two measured points. Distances 500 and 1000 give x = 200 and 100; with
// pitches 4.0 and 4.1 the slope is -0.001 and the intercept 4.2. Zero or equal distances are
// refused because they would divide by zero, and a refused call keeps the earlier calibration.
int tq_calib_set(double dist1, double pitch1, double dist2, double pitch2, double viewOffset, int word) {
  if (dist1 == 0 || dist2 == 0 || pitch1 == 0 || dist1 == dist2) return -1;
  const double x1 = 100000.0 / dist1;
  const double x2 = 100000.0 / dist2;
  g_calib.slope = (pitch2 - pitch1) / (x2 - x1);
  g_calib.intercept = pitch1 - g_calib.slope * x1;
  g_calib.viewOffset = viewOffset;
  g_calib.word = word;
  g_calib.set = true;
  return 0;
}

// Needs an earlier successful tq_calib_set. With slope -0.001 and intercept 4.2, distance 800
// gives 4.2 - 0.125 = 4.075. The test is written as a negation so that a NaN distance is refused
// too.
int tq_calib_calc(double distance, double view, double* pitch, double* outView, int* word) {
  if (!g_calib.set || !(distance > 0) || pitch == nullptr || outView == nullptr || word == nullptr) return -1;
  *pitch = g_calib.slope * (100000.0 / distance) + g_calib.intercept;
  // fmod keeps the sign, so a negative sum is lifted into range: view 2 with offset -5 gives -3
  // and then 25.
  double v = std::fmod(view + g_calib.viewOffset, 28.0);
  if (v < 0) v += 28.0;
  *outView = v;
  *word = g_calib.word;
  return 0;
}

// ---- register scripts ----

namespace {

// Bit 1 of a group's first key byte selects four-byte values; otherwise each value is one byte.
size_t ValueWidth(const uint8_t key0) { return (key0 & 0x02) ? 4 : 1; }

bool EndMarker(const uint8_t* k) { return (k[0] == 0 && k[1] == 0) || (k[0] == 0xFF && k[1] == 0xFF); }

// Splits a register into group key and entry key the way the script stores them. Register 0x11234
// with length 1 looks for group 01 12 and entry 34; any other length sets bit 1 and looks for
// group 03 12, so one- and four-byte values of a register are separate.
const RegScriptEntry* Lookup(const RegScript& list, uint32_t reg, uint32_t length) {
  const uint8_t k0 = static_cast<uint8_t>((length != 1 ? 0x02 : 0) | ((reg >> 16) & 0xFF));
  const uint8_t k1 = static_cast<uint8_t>((reg >> 8) & 0xFF);
  for (const auto& g : list) {
    if (g.key[0] != k0 || g.key[1] != k1) continue;
    for (const auto& e : g.entries)
      if (e.key == (reg & 0xFF)) return &e;
  }
  return nullptr;
}

// Writes the value's low bytes, high byte first: 0x11223344 into two bytes gives 33 44. Bytes
// after the fourth stay 0.
void CopyValue(const RegScriptEntry& e, uint8_t* buffer, uint32_t length) {
  std::memset(buffer, 0, length);
  const uint32_t n = std::min<uint32_t>(length, 4);
  for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(e.value >> (8 * (n - 1 - i)));
}

}  // namespace

// Adds the groups in bytes to whatever list already holds, so parsing a second script on top of a
// first one merges them. The bytes 00 12 02 34 AA 35 BB 00 00 give group 00 12 with entries 34 =
// AA and 35 = BB. On -1 the list may already hold the groups read before the fault.
int tq_script_parse(RegScript& list, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return -1;
  size_t at = 0;
  for (;;) {
    // Running out exactly at a group boundary counts as an end, so the marker is optional. The
    // length checks below come before the header and the entries are read.
    if (at >= length) return 0;
    if (at + 2 <= length && EndMarker(bytes + at)) return 0;
    if (at + 3 > length) return -1;
    const uint8_t* hdr = bytes + at;
    const uint8_t count = hdr[2];
    const size_t width = ValueWidth(hdr[0]);
    const size_t size = 3 + count * (width + 1);
    if (at + size > length) return -1;
    RegScriptGroup* g = nullptr;
    for (auto& existing : list)
      if (existing.key[0] == hdr[0] && existing.key[1] == hdr[1]) g = &existing;
    if (g == nullptr) {
      list.push_back({{hdr[0], hdr[1]}, count, {}});
      // The pointer is taken after push_back, which may move the list's elements.
      g = &list.back();
    }
    const bool hadEntries = !g->entries.empty();
    if (!hadEntries && g->count != count) {
      std::printf("script reg count not match\n");
      return -1;
    }
    int appended = 0;
    const uint8_t* e = hdr + 3;
    for (uint8_t i = 0; i < count; ++i, e += width + 1) {
      uint32_t v = 0;
      for (size_t j = 0; j < width; ++j) v = (v << 8) | e[1 + j];
      bool replaced = false;
      // A known entry key has its value replaced, and only new keys are appended, so the later
      // script wins.
      for (auto& old : g->entries) {
        if (old.key == e[0]) {
          old.value = v;
          replaced = true;
        }
      }
      if (!replaced) {
        g->entries.push_back({e[0], v});
        ++appended;
      }
    }
    // A group that already had entries grows by the keys added, not by the second header's count.
    // Past 255 the byte wraps and no longer equals the number of entries, which
    // tq_script_serialize refuses.
    if (hadEntries) g->count = static_cast<uint8_t>(g->count + appended);
    at += size;
  }
}

// Returns the bytes used and writes no end marker; the caller's buffer must supply one. A group
// whose count disagrees with its entries is refused, because a reader would lose its place in the
// bytes after it.
int tq_script_serialize(const RegScript& list, uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return -1;
  size_t at = 0;
  for (const auto& g : list) {
    if (g.entries.size() != g.count) {
      std::printf("warning:reg count no match\n");
      return -1;
    }
    const size_t width = ValueWidth(g.key[0]);
    const size_t size = 3 + g.count * (width + 1);
    if (at + size > length) return -1;
    bytes[at] = g.key[0];
    bytes[at + 1] = g.key[1];
    bytes[at + 2] = g.count;
    uint8_t* e = bytes + at + 3;
    for (const auto& entry : g.entries) {
      e[0] = entry.key;
      for (size_t j = 0; j < width; ++j) e[1 + j] = static_cast<uint8_t>(entry.value >> (8 * (width - 1 - j)));
      e += width + 1;
    }
    at += size;
  }
  return static_cast<int>(at);
}

// Works on a zeroed copy and copies it back only on success, so a failed merge leaves bytes
// unchanged. The zeros behind the last group also act as the end marker. It fails if the merged
// script no longer fits in length.
int tq_script_merge(uint8_t* bytes, size_t length, const uint8_t* script, size_t scriptLength) {
  RegScript list;
  if (tq_script_parse(list, bytes, length) != 0 || tq_script_parse(list, script, scriptLength) != 0) return -1;
  std::vector<uint8_t> out(length, 0);
  const int n = tq_script_serialize(list, out.data(), out.size());
  if (n < 0) return -1;
  std::memcpy(bytes, out.data(), length);
  return n;
}

// Returns valueLength when found, 0 when the register is not in the script, and -1 when the script
// can't be parsed. The buffer is zeroed on a miss but left alone on a parse failure.
int tq_script_lookup(const uint8_t* bytes, size_t length, uint32_t reg, uint8_t* buffer, uint32_t valueLength) {
  if (buffer == nullptr) return -1;
  RegScript list;
  if (tq_script_parse(list, bytes, length) != 0) return -1;
  const RegScriptEntry* e = Lookup(list, reg, valueLength);
  std::memset(buffer, 0, valueLength);
  if (e == nullptr) return 0;
  CopyValue(*e, buffer, valueLength);
  return static_cast<int>(valueLength);
}

// Reads the whole script block, merges in memory and writes the whole block back, so a bad script
// never reaches the device. It returns the length of the script passed in, not the block size,
// which lets tq_cmd's callers compare it with what they sent.
int tq_script_update(MonComm* h, uint8_t a, uint32_t reg, const uint8_t* script, uint32_t length) {
  uint8_t block[kScriptBytes] = {};
  if (tq_read(h, a, reg, block, kScriptBytes) != static_cast<int>(kScriptBytes)) return -1;
  if (tq_script_merge(block, kScriptBytes, script, length) < 0) {
    std::printf("reg script update failure\n");
    return -1;
  }
  if (tq_write(h, a, reg, block, kScriptBytes) != static_cast<int>(kScriptBytes)) {
    std::printf("reg script comm write failure\n");
    return -1;
  }
  return static_cast<int>(length);
}

int tq_script_get(MonComm* h, uint8_t a, uint32_t reg, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return -1;
  uint8_t block[kScriptBytes] = {};
  // The script offset is relative to the data base, so both are read from the device on every
  // call.
  const uint32_t at = uint32_t{tq_base(h, a)} + tq_script_offset(h, a);
  if (tq_read(h, a, at, block, kScriptBytes) != static_cast<int>(kScriptBytes)) return -1;
  const int r = tq_script_lookup(block, kScriptBytes, reg, buffer, length);
  if (r < 0) std::printf("reg script update failure\n");
  return r;
}
