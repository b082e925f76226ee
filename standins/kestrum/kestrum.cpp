/*
 * Carries the link calls to the simulated monitor, with one mutex held for the whole of each call.
 * Attaching a monitor only makes it available; transfers need KestrumOpen to succeed first and go
 * to the monitor that was opened.
 */
#include "kestrum/kestrum.h"

#include <mutex>

#include "monsim/monsim.h"

namespace {

std::mutex g_mu;
monsim::Monitor* g_monitor = nullptr;
monsim::Monitor* g_open = nullptr;  // the monitor of the open link

uint16_t Word(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

}  // namespace

void KestrumUseMonitor(monsim::Monitor* monitor) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_monitor = monitor;
  // Drops any open link without calling Close on the old monitor, so callers must open again.
  g_open = nullptr;
}

uint8_t KestrumOpen() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_monitor == nullptr || !g_monitor->Open()) return 1;
  g_open = g_monitor;
  return 0;
}

int KestrumQueryInfo(uint32_t* info) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (info == nullptr) return -1;
  *info = g_open != nullptr ? 1u : 0u;
  return 0;
}

int KestrumTransfer(int address, uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_open == nullptr || address != KESTRUM_MONITOR_ADDRESS || buffer == nullptr) return -1;
  if (Word(buffer) == KESTRUM_HANDSHAKE) {
    // An unanswered handshake still returns 0; only the zeroed word in the buffer shows it.
    const uint16_t answer = g_open->HandshakeAnswered() ? KESTRUM_HANDSHAKE_ANSWER : 0;
    buffer[0] = static_cast<uint8_t>(answer & 0xFF);
    buffer[1] = static_cast<uint8_t>(answer >> 8);
    return 0;
  }
  if (buffer[0] != KESTRUM_CMD_0 || buffer[1] != KESTRUM_CMD_1) return -2;
  if (buffer[2] == KESTRUM_CMD_FILM) {
    g_open->FilmCommand(buffer[3]);
    return 0;
  }
  if (buffer[2] == KESTRUM_CMD_EEPROM) {
    const uint8_t offset = buffer[3];
    const uint8_t length = buffer[4];
    // The answer starts at byte 3, so at most 16 - 3 = 13 bytes fit.
    if (length > KESTRUM_BUFFER_SIZE - 3) return -2;
    return g_open->ReadEeprom(offset, length, buffer + 3) ? 0 : -2;
  }
  return -2;
}

void KestrumClose() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_open != nullptr) g_open->Close();
  g_open = nullptr;
}
