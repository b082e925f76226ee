// Records and test seams of the request cases (dispatcher_requests.cpp).
#pragma once

#include <functional>

#include "display/device/hwifc_types.h"

constexpr uint32_t TURN_OFF_DEFAULT_DELAY_MS = 2000;
constexpr uint32_t TURN_OFF_MAX_DELAY_MS = 20000;

// The mode request that case 85 fills; it keeps its values from one request to
// the next. Written only by case 85, which serialises its writers.
extern SwitchModeRecord g_SwitchModeRequest;

// The posts of the request cases. An empty member is the real post; tests
// record them.
struct RequestPosts {
  std::function<int()> xyzBackup;
  std::function<int()> xyzReload;
  std::function<int(const SwitchModeRecord*)> switchMode;
  std::function<int()> tick;
};
void SetRequestPosts(RequestPosts posts);
