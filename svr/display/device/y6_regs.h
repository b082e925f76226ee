// Register layer of the Y6 display controller (I2C address 0xBA, 16-bit
// registers, bank 1 through bit 16 of an address): host-access handshake,
// chunked transfers, the command dispatcher and mailbox, identity and
// calibration readers, hardware mode and film, the weaving refresh, register
// scripts. Runs on the hardware-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "display/device/mon_comm.h"

constexpr uint8_t kY6Address = 0xBA;
// Host-access guard bytes of register 0x0000, as the controller's firmware
// defines them: a request announcement and a release.
constexpr uint8_t kY6GuardRequest = 0x5A;
constexpr uint8_t kY6GuardRelease = 0xA5;

constexpr uint32_t kRegGuard = 0x0000;
constexpr uint32_t kRegHostAccess = 0xFFFF;
constexpr uint32_t kRegHostAccess2 = 0xFFFE;
constexpr uint32_t kRegMailbox = 0xFFF9;
constexpr uint32_t kRegMode = 0xFFF8;
constexpr uint32_t kRegDataBase = 0xFFF6;
constexpr uint32_t kRegDataPresent = 0xFFF4;
constexpr uint32_t kRegCodeBase = 0xFFF2;
constexpr uint32_t kRegBusy = 0xFFEA;
constexpr uint32_t kRegModeTimeout = 0xFFE8;
constexpr uint32_t kRegChangeCount = 0xFFE7;
constexpr uint32_t kRegDisplay = 0xF459;
constexpr uint32_t kRegSelectorB = 0xF44A;
constexpr uint32_t kRegSelectorA = 0xF418;
constexpr uint32_t kRegL07 = 0xF40D;
constexpr uint32_t kRegTable = 0xF500;
constexpr uint32_t kRegPitchSlant = 0xF4C8;
constexpr uint32_t kRegSlant = 0xF4CA;
constexpr uint32_t kRegPhase = 0xF447;
constexpr uint32_t kRegSign = 0xF448;
constexpr uint32_t kRegCounterA = 0x0270;
constexpr uint32_t kRegCounterB = 0x0274;
constexpr uint32_t kRegGpioBase = 0xF918;

constexpr uint32_t kLdcOffset = 0x300;
constexpr uint32_t kLdcImageBytes = 1980;
constexpr uint32_t kEidOffset = 0x1F00;
constexpr uint32_t kEidBlock = 64;
constexpr uint32_t kEidMaxText = 62;
constexpr uint32_t kTagE7Offset = 0x1F40;
constexpr uint32_t kTagE7Block = 32;
constexpr uint32_t kTagE7MaxText = 30;
constexpr uint32_t kScriptBytes = 254;
constexpr uint64_t kRegWaitMs = 5000;

// Handshake and transfers.
int tq_host_access(MonComm* h, uint8_t address, int state);
int tq_get_host_access(MonComm* h, uint8_t address, uint8_t* out);
uint32_t tq_chunk_size(const MonComm* h);
int tq_read(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t length);
int tq_write(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* buffer, uint32_t length);
uint16_t tq_read_word(MonComm* h, uint8_t address, uint32_t reg);
uint16_t tq_base(MonComm* h, uint8_t address);
uint16_t tq_code_base(MonComm* h, uint8_t address);
uint32_t tq_ldc_address(MonComm* h, uint8_t address);
uint16_t tq_script_offset(MonComm* h, uint8_t address);
int tq_write_bytes_reg(MonComm* h, uint8_t address, const uint8_t* reg, const uint8_t* buffer, uint32_t length);
int tq_read_bytes_reg(MonComm* h, uint8_t address, const uint8_t* reg, uint8_t* buffer, uint32_t length);

// Mailbox and commands.
bool tq_mailbox_post(MonComm* h, uint8_t address, uint8_t command, uint16_t parameter);
bool tq_mailbox_post_ex(MonComm* h, uint8_t address, uint8_t command, uint16_t reg, uint16_t value);
int tq_mailbox(MonComm* h, uint8_t address, uint8_t command, uint16_t parameter);
int tq_cmd(MonComm* h, uint8_t address, int command, uint32_t reg, uint8_t* buffer, uint32_t length);

// Identity and calibration.
int tq_read_fmv(MonComm* h, uint8_t address, uint32_t* out);
int tq_read_sn(MonComm* h, uint8_t address, uint32_t* out);
int tq_write_sn(MonComm* h, uint8_t address, uint32_t value);
// Copies the block's text (at most 62 bytes, and at most capacity - 1 so a
// NUL always follows) into buffer; *length := the bytes copied.
int tq_read_eid(MonComm* h, uint8_t address, char* buffer, uint32_t capacity, uint32_t* length);
int tq_write_eid(MonComm* h, uint8_t address, const char* text, uint32_t length);
int tq_read_tag_e7(MonComm* h, uint8_t address, char* buffer, uint32_t capacity, uint32_t* length);
int tq_write_tag_e7(MonComm* h, uint8_t address, const char* text, uint32_t length);
int tq_read_ldc(MonComm* h, uint8_t address, uint8_t* width, uint8_t* height, uint8_t* buffer);
int tq_read_l07(MonComm* h, uint8_t address, uint8_t* out);
int tq_read_mode(MonComm* h, uint8_t address, uint8_t* out);

// Hardware mode, film, pins.
int tq_write_mode(MonComm* h, uint8_t address, uint8_t mode);
int tq_wait_mode(MonComm* h, uint8_t address, uint8_t mode);
int tq_reapply_mode(MonComm* h, uint8_t address);
int tq_set_mode(MonComm* h, uint8_t address, uint8_t mode);
int tq_set_mode_ex(MonComm* h, uint8_t address, uint8_t mode, bool flat);
int tq_set_pin(MonComm* h, uint8_t address, int pin, int on);
int tq_get_pins(MonComm* h, uint8_t address, uint8_t* out);
int tq_set_film(MonComm* h, uint8_t address, int on);
int tq_set_bit_fffe(MonComm* h, uint8_t address, int on);
int tq_set_gpio(MonComm* h, uint8_t address, int n, int bit, int on);
int tq_set_mode_pin(MonComm* h, uint8_t address, uint8_t mode, int n, int bit, int on);
int tq_close(MonComm* h, uint8_t address);
int tq_unsupported();

// Weaving.
int tq_round(double x);
int tq_pitch_slant_regs(double slant, double pitch, int views, int* pitchRef, int* slantRef, double scale,
                        uint16_t* pitchWord, uint16_t* slantWord, uint8_t* sign, bool recentre);
int tq_refresh(MonComm* h, uint8_t address, float slant, float pitch, float view, int mode);
int tq_refresh_ex(MonComm* h, uint8_t address, float slant, float pitch, float view, int mode, int views,
                  int pitchRef, int slantRef, double scale);
// The 64 entries of the first refresh's table (selector B 0 or 3), or of the flat table.
std::vector<uint16_t> tq_weave_table(uint8_t selectorB, uint8_t selectorA);
std::vector<uint16_t> tq_flat_table();
std::vector<uint8_t> tq_pack_table(const std::vector<uint16_t>& entries);

// Refresh state: set once, kept for the life of the process.
struct TqRefreshState {
  bool tableNeeded;
  bool tableWritten;
  int pitchRef;
  int slantRef;
};
TqRefreshState tq_refresh_state();
void tq_refresh_state_reset();  // tests only: a fresh process

// Stability detection and calibration helpers.
int tq_detect_stable(MonComm* h, uint8_t address, uint8_t* out);
int tq_calib_set(double dist1, double pitch1, double dist2, double pitch2, double viewOffset, int word);
int tq_calib_calc(double distance, double view, double* pitch, double* outView, int* word);

// Register scripts.
struct RegScriptEntry {
  uint8_t key;
  uint32_t value;
};
struct RegScriptGroup {
  uint8_t key[2];
  uint8_t count;
  std::vector<RegScriptEntry> entries;
};
using RegScript = std::vector<RegScriptGroup>;

int tq_script_parse(RegScript& list, const uint8_t* bytes, size_t length);
int tq_script_serialize(const RegScript& list, uint8_t* bytes, size_t length);
int tq_script_update(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* script, uint32_t length);
int tq_script_get(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t length);
int tq_script_merge(uint8_t* bytes, size_t length, const uint8_t* script, size_t scriptLength);
int tq_script_lookup(const uint8_t* bytes, size_t length, uint32_t reg, uint8_t* buffer, uint32_t valueLength);
