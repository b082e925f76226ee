// Entry points of service components that are not built yet. Each is defined in
// pending.cpp doing the least; the component that owns it replaces the definition
// (and moves the declaration into its own header).
#pragma once

#include <cstdint>

#include "display/hwifc_types.h"
#include "platform/wintypes.h"

// Display platform families.
int Platform_Close3DFilm();
int Platform_LoadPreset3DParams();
int SwitchPlatform();  // 0: a new platform is current and the service must end
int PollDefaultParamsPeer();

// Eye-tracking module lifecycle.
int EyeTrack_Init();
int EyeTrack_PostInit();
int ControlEyeTrackModule();
int SwitchEyeTrackModule();

// 3D film control.
int Control3DFilm();

// Hardware-interface thread and device plug events: their own headers.
#include "display/dev_notify.h"
#include "display/hwifc.h"

// Notices to clients.
int NotifyStatusChange();

// Tray launcher.
void ResetTrayList();
void SetTrayCountdown(int value);
int RequestTrayExit();
int DropTrayClients(DWORD sessionId);
int ForgetTraySession(DWORD sessionId);
int KillTrayProcess();

// Worker threads.
void ThreadStatisticsProcess();
void ThreadDog();
void NQClientThread();
