/*
 * Talks to the monitor over short Kestrum sessions: open the link, shake hands, send commands,
 * close. OpenMonitorLink leaves the link open only when it returns 0, so its callers close it in
 * that case alone. SwitchMonitorFilm adds the one-time preset selection in front of the first
 * switch on.
 */
#include "display/families/monitor_film.h"

#include <cstring>
#include <mutex>

#include "common/log.h"
#include "core/state_store.h"
#include "display/calib/monitor_presets.h"
#include "display/families/families_clock.h"
#include "display/weaving/weaving_transform.h"
#include "kestrum/kestrum.h"

namespace {

constexpr uint8_t kFilmOn = 0x01;
constexpr uint32_t kAfterSelectionMs = 100;

// Set once the first opening has run the preset selection (main thread only).
uint32_t g_FirstOpening = 0;

// Opens the link, queries it and shakes hands: 0 with the link open, -1 not
// opened (nothing to close), -2 handshake refused (the link is closed).
int OpenMonitorLink() {
  if (KestrumOpen() != 0) return -1;
  uint32_t info = 0;
  KestrumQueryInfo(&info);
  // The transfer works in place: the 16-bit handshake goes out low byte first, and the answer is
  // read from the same two bytes in the same order.
  uint8_t buf[KESTRUM_BUFFER_SIZE] = {};
  buf[0] = static_cast<uint8_t>(KESTRUM_HANDSHAKE & 0xFF);
  buf[1] = static_cast<uint8_t>(KESTRUM_HANDSHAKE >> 8);
  KestrumTransfer(KESTRUM_MONITOR_ADDRESS, buf);
  if (static_cast<uint16_t>(buf[0] | (buf[1] << 8)) != KESTRUM_HANDSHAKE_ANSWER) {
    KestrumClose();
    return -2;
  }
  return 0;
}

void SendFilmCommand(uint8_t on) {
  uint8_t film[KESTRUM_BUFFER_SIZE] = {KESTRUM_CMD_0, KESTRUM_CMD_1, KESTRUM_CMD_FILM, on};
  KestrumTransfer(KESTRUM_MONITOR_ADDRESS, film);
}

}  // namespace

int KestrumSwitchFilm(bool on) {
  const int result = OpenMonitorLink();
  if (result == 0) {
    SendFilmCommand(on ? 1 : 0);
    KestrumClose();
  } else {
    LogPrint(1, "On/Off 3D film exception, ret value is %d.\n", result);
  }
  return result;
}

int ReadMonitorEeprom(uint8_t* buffer) {
  const int opened = OpenMonitorLink();
  if (opened != 0) return opened;
  SendFilmCommand(kFilmOn);
  for (int copy = 0; copy < kMonitorEepromCopies; ++copy) {
    // Copies start at 0, 256 and 512, so the bytes from 768 on are never written here.
    uint8_t* out = buffer + copy * kMonitorEepromSize;
    for (size_t offset = 0; offset < kMonitorEepromSize; offset += KESTRUM_EEPROM_CHUNK) {
      uint8_t msg[KESTRUM_BUFFER_SIZE] = {KESTRUM_CMD_0, KESTRUM_CMD_1, KESTRUM_CMD_EEPROM,
                                          static_cast<uint8_t>(offset), KESTRUM_EEPROM_CHUNK};
      // The break ends this copy only; the next one is still tried. The answer's data starts at
      // byte 3, over the request's own offset.
      if (KestrumTransfer(KESTRUM_MONITOR_ADDRESS, msg) != 0) break;
      std::memcpy(out + offset, msg + 3, KESTRUM_EEPROM_CHUNK);
    }
  }
  KestrumClose();
  return 0;
}

int SwitchMonitorFilm(bool on) {
  // Runs before KestrumSwitchFilm opens its link. The marker is set whatever the selection gives,
  // so later openings skip both the selection and the pause.
  if (on && g_FirstOpening != PRESET_MARKER_SET) {
    GetPreset3DParams();
    g_FirstOpening = PRESET_MARKER_SET;
    {
      std::lock_guard<CritSec> lock(g_csRuntime);
      g_RuntimeState.presetMarkerB = PRESET_MARKER_SET;
    }
    FamiliesSleepMs(kAfterSelectionMs);
  }
  return KestrumSwitchFilm(on);
}

void ResetMonitorFilm() { g_FirstOpening = 0; }
