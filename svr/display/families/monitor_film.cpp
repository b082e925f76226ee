#include "display/families/monitor_film.h"

#include <cstdint>

#include "common/log.h"
#include "kestrum/kestrum.h"

int KestrumSwitchFilm(bool on) {
  if (KestrumOpen() != 0) {
    LogPrint(1, "On/Off 3D film exception, ret value is %d.\n", -1);
    return -1;
  }
  uint32_t info = 0;
  KestrumQueryInfo(&info);
  uint8_t buf[KESTRUM_BUFFER_SIZE] = {};
  buf[0] = static_cast<uint8_t>(KESTRUM_HANDSHAKE & 0xFF);
  buf[1] = static_cast<uint8_t>(KESTRUM_HANDSHAKE >> 8);
  KestrumTransfer(KESTRUM_MONITOR_ADDRESS, buf);
  int result = 0;
  if (static_cast<uint16_t>(buf[0] | (buf[1] << 8)) != KESTRUM_HANDSHAKE_ANSWER) {
    result = -2;
  } else {
    uint8_t film[KESTRUM_BUFFER_SIZE] = {KESTRUM_CMD_0, KESTRUM_CMD_1, KESTRUM_CMD_FILM,
                                         static_cast<uint8_t>(on ? 1 : 0)};
    KestrumTransfer(KESTRUM_MONITOR_ADDRESS, film);
  }
  KestrumClose();
  if (result < 0) LogPrint(1, "On/Off 3D film exception, ret value is %d.\n", result);
  return result;
}

int SwitchMonitorFilm(bool on) {
  // The first opening's preset selection from the monitor's EEPROM joins
  // here with the monitor presets.
  return KestrumSwitchFilm(on);
}
