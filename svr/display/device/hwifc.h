// The hardware-interface thread: the one thread that touches the Y6 display
// controller. Other threads post requests to its queue through the posters
// below; the three requests that carry data go through mailboxes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "display/device/hwifc_types.h"
#include "platform/msgqueue.h"

constexpr UINT HWIFC_MSG_QUIT = 2024;
constexpr UINT HWIFC_MSG_ATTACH = 2025;
constexpr UINT HWIFC_MSG_DETACH = 2026;
constexpr UINT HWIFC_MSG_SWITCH = 2027;
constexpr UINT HWIFC_MSG_REFRESH = 2028;
constexpr UINT HWIFC_MSG_MONITOR = 2029;
constexpr UINT HWIFC_MSG_RESUME = 2030;
constexpr UINT HWIFC_MSG_READY_CHECK = 2031;
constexpr UINT HWIFC_MSG_DISPLAY = 2032;
constexpr UINT HWIFC_MSG_TICK = 2124;

struct HwifcThreadInfo {
  std::atomic<platform::ThreadId> threadId;  // 0 until the thread has its queue
  std::atomic<bool> running;
  // The HWIFC lock: guards the three mailboxes only. It is never destroyed,
  // so a poster on another thread can always take it.
  std::mutex lock;
};

extern HwifcThreadInfo g_HwifcThread;
extern IwdtData g_IwdtMailbox;
extern std::atomic<uint32_t> g_HwifcRefreshCount;
extern std::atomic<uint32_t> g_HwifcTickCount;

int HWIFC_Start();
void HWIFC_Thread(HwifcThreadInfo* info);
void HWIFC_LogPostError(UINT message, int value);

int HWIFC_OnSuspend();
int HWIFC_OnResume();
int HWIFC_OnUsbPlugIn();
int HWIFC_OnUsbPullOut();
int HWIFC_OnHdmiPlugIn();
int HWIFC_OnHdmiPullOut();
int HWIFC_OnMonitorPower(int state);
int HWIFC_ForceAttach();
int HWIFC_SwitchMode(const SwitchModeRecord* record);
int HWIFC_SwitchFilm(int on);
int HWIFC_RequestReadyCheck();
int HWIFC_Tick();
int HWIFC_RefreshIwdt(const IwdtData* values);
int HWIFC_Quit();

// Switch requests waiting for the thread (for tests and the debugger trace).
size_t HWIFC_PendingSwitches();
