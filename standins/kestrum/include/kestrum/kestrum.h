// Stand-in for the Kestrum library, through which the service reaches the
// platform-0 monitor. The service imports four entries by ordinal:
//
//   ordinal 4  KestrumOpen       open the monitor link: 0 opened, else failed
//   ordinal 2  KestrumQueryInfo  fill a 32-bit information area
//   ordinal 1  KestrumTransfer   one message to the monitor at an address; the
//                                answer comes back in the same buffer
//   ordinal 5  KestrumClose      close the link
//
// Messages (the buffer holds at least KESTRUM_BUFFER_SIZE bytes):
//   handshake  bytes 0-1 the little-endian word KESTRUM_HANDSHAKE; the monitor
//              answers with KESTRUM_HANDSHAKE_ANSWER in bytes 0-1
//   film       0x82 0xA8 0x81 then 0x01 (on) or 0x00 (off)
//   EEPROM     0x82 0xA8 0x82 offset length(8): the bytes come back from byte 3 on
//
// The monitor is the simulated one (sim/monitor), handed in by a test; without
// one no monitor is attached and the link does not open.
#pragma once

#include <cstdint>

namespace monsim {
class Monitor;
}

constexpr int KESTRUM_MONITOR_ADDRESS = 0x7A;
constexpr int KESTRUM_BUFFER_SIZE = 16;
constexpr uint16_t KESTRUM_HANDSHAKE = 0x4B51;
constexpr uint16_t KESTRUM_HANDSHAKE_ANSWER = 0x7A4B;
// Information area: the number of monitors on the open link (0 or 1).
constexpr uint8_t KESTRUM_CMD_0 = 0x82;
constexpr uint8_t KESTRUM_CMD_1 = 0xA8;
constexpr uint8_t KESTRUM_CMD_FILM = 0x81;
constexpr uint8_t KESTRUM_CMD_EEPROM = 0x82;
constexpr uint8_t KESTRUM_EEPROM_CHUNK = 8;

uint8_t KestrumOpen();
int KestrumQueryInfo(uint32_t* info);
// 0 transferred; -1 link not open or no monitor at the address; -2 a message
// the monitor does not know or an EEPROM read it could not serve.
int KestrumTransfer(int address, uint8_t* buffer);
void KestrumClose();

// Stand-in control, not part of the library's interface: the monitor behind
// the link (null: none attached).
void KestrumUseMonitor(monsim::Monitor* monitor);
