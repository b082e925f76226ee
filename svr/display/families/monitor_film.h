// The platform-0 monitor reached through the Kestrum library: its 3D film and
// its EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of one EEPROM copy; ReadMonitorEeprom fills three in a row.
constexpr size_t kMonitorEepromSize = 256;
constexpr int kMonitorEepromCopies = 3;
// The buffer of the three copies: a copy's text fields may run past its end,
// the last copy's up to the buffer's end.
constexpr size_t kMonitorEepromBuffer = 1024;

// 0, -1 the link did not open, -2 the monitor failed the handshake.
int KestrumSwitchFilm(bool on);
// The film command of the Norlund family. The first switch on first selects
// the monitor presets from its EEPROM and the registry (once per process).
int SwitchMonitorFilm(bool on);
// Three copies of the EEPROM into buffer (kMonitorEepromBuffer bytes, zeroed
// by the caller), sending the film-on command first. A failed transfer leaves the rest of its copy as it was.
// 0, -1 the link did not open, -2 the handshake failed.
int ReadMonitorEeprom(uint8_t* buffer);

// Tests: the first switch on selects the presets again.
void ResetMonitorFilm();
