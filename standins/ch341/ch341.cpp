/*
 * Offers the bridge library's calls on top of a simulated controller, either a device in this
 * process or one reached through ch341link. CH341OpenDevice picks the target and CH341StreamI2C
 * uses it until CH341CloseDevice, all under one mutex.
 */
#include "ch341/ch341dll.h"

#include <mutex>

#include "ch341_link.h"
#include "y6sim/y6sim.h"

namespace {

std::mutex g_mu;
y6sim::Device* g_inProcess = nullptr;
bool g_open = false;
y6sim::Device* g_boundDevice = nullptr;   // in-process device of the open bridge
ch341link::Link* g_link = nullptr;        // simulator process of the open bridge

}  // namespace

void Ch341UseDevice(y6sim::Device* dev) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_inProcess = dev;
}

CH341_HANDLE CH341OpenDevice(uint32_t index) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (index != 0) return CH341_INVALID_HANDLE;
  // Opening again returns the same handle without counting, so a single close ends it for all
  // users.
  if (g_open) return 1;
  if (g_inProcess != nullptr) {
    g_boundDevice = g_inProcess;
    g_open = true;
    return 1;
  }
  g_link = ch341link::Connect();
  if (g_link == nullptr) return CH341_INVALID_HANDLE;
  g_open = true;
  return 1;
}

void CH341CloseDevice(uint32_t index) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (index != 0 || !g_open) return;
  g_open = false;
  g_boundDevice = nullptr;
  ch341link::Close(g_link);
  g_link = nullptr;
}

int CH341StreamI2C(uint32_t index, uint32_t writeLen, const void* writeBuf, uint32_t readLen, void* readBuf) {
  // Held through the whole transfer, so a close on another thread cannot delete the link while it
  // is in use.
  std::lock_guard<std::mutex> lock(g_mu);
  if (index != 0 || !g_open || writeLen == 0 || writeBuf == nullptr) return 0;
  if (readLen > 0 && readBuf == nullptr) return 0;
  const auto* w = static_cast<const uint8_t*>(writeBuf);
  auto* r = static_cast<uint8_t*>(readBuf);
  if (g_boundDevice != nullptr) return g_boundDevice->Transfer(w, writeLen, r, readLen) ? 1 : 0;
  return ch341link::Transfer(g_link, w, writeLen, r, readLen) ? 1 : 0;
}

int CH341SetDeviceNotify(uint32_t, const char*, CH341_NOTIFY_ROUTINE) { return 1; }
