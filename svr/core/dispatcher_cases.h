// The case handlers of DispatchClientMessage, one per message number, and the
// state they share with the rest of the service. Each runs on the ClientThread
// of the sending connection and takes one state lock at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/dispatcher.h"
#include "display/device/hwifc_types.h"

// ---- identification, keep-alive, eye data (dispatcher_road.cpp) ----

void OnKeepAlive(const ClientRequest& s);     // 5: answers 6
void OnKeepAliveAck(const ClientRequest& s);  // 6: counts the answer; type 6 marks the peer alive
void OnEyeData(const ClientRequest& s);       // 41: only from registered types 5 and 0
void OnReloadTrayOptions(const ClientRequest& s);  // 115

// ---- automatic 2D/3D switching ----

// Settings (LoadTrayOptions, SERVER_MSG 107) and state; all 0 at start.
extern std::atomic<int32_t> g_ElacEnable;         // ELAC
extern std::atomic<int32_t> g_ElacMode;           // ELAC_MODE: 0 2D is mode 3, else mode 4 with IS2D
extern std::atomic<int32_t> g_ElacT2;             // ms without a face before 2D
extern std::atomic<int32_t> g_ElacT3;             // ms with a face before 3D
extern std::atomic<uint32_t> g_3DShowEnable;      // 3DSHOW_EN of SERVER_MSG 107
extern std::atomic<int32_t> g_ElacArmed;
extern std::atomic<int32_t> g_ElacState;          // 1 3D, 3 or 4 the 2D modes
extern std::atomic<int32_t> g_ElacHoldOffReset;   // 1: the next eye data starts the hold-off

// Reads ELAC, ELAC_MODE, T2 and T3 under HKLM SOFTWARE\NOVIQ\Tray.
void LoadTrayOptions();

// The arming step of SERVER_MSG 85, once its request record is built (its
// CLIENT_TYPE word is the stated type): arms the switching for a 3D request
// (hardware mode 1) of a sender registered as the tray (`senderType` 7) while
// ELAC and 3DShow are on, disarms it for any other 85. Call it with no lock held.
void ElacOnSetMode(const SwitchModeRecord* request, int senderType);

// One step of the switching for an eye-data message of `sender` (registered as
// `senderType`) with this FACENUM.
void ElacStep(int faceNum, ConnId sender, int senderType);

// A copy of the switching's own mode record.
SwitchModeRecord GetElacSwitchRecord();

// Millisecond tick of the switching (GetTickCount by default); tests replace it.
using ElacTickSource = uint32_t (*)();
void SetElacTickSource(ElacTickSource source);

// Where the switching posts its mode switches (HWIFC_SwitchMode by default).
using ElacModeSwitcher = int (*)(const SwitchModeRecord* record);
void SetElacModeSwitcher(ElacModeSwitcher switcher);

// Back to the state of a fresh start (disarmed, timing cleared); settings kept.
void ResetElacState();

// dispatcher_other.cpp: queries, lists, forwarding to the module and back, the
// module's and the display peer's reports, options, LDC, loopback exemption.

// Camera members a forwarded camera list carries at most (the tray keeps 20).
constexpr int EYETRACK_CAMERA_FORWARD_MAX = 32;

void OnGetDeviceStatus(const ClientRequest& s);          // 13: tray only
void OnGetVersion(const ClientRequest& s);               // 43
void OnGetFeatures(const ClientRequest& s);              // 79
void OnGetStatusWords(const ClientRequest& s);           // 81
void OnGetPlatformStatus(const ClientRequest& s);        // 105
void OnCheckCompanionApp(const ClientRequest& s);        // 75
void OnGetLdcPath(const ClientRequest& s);               // 97
void OnGetLdcData(const ClientRequest& s);               // 99
void OnGetPlatformList(const ClientRequest& s);          // 63
void OnGetEyeTrackModuleList(const ClientRequest& s);    // 65
void OnSelectPlatform(const ClientRequest& s);           // 69
void OnSelectEyeTrackModule(const ClientRequest& s);     // 71
void OnShowEyeTrackImage(const ClientRequest& s);        // 15: to the module
void OnGetEyeTrackCameraList(const ClientRequest& s);    // 67: to the module
void OnEyeTrackCameraList(const ClientRequest& s);       // 68: the module's, back to the asker
void OnSelectEyeTrackCamera(const ClientRequest& s);     // 73: to the module
void OnSelectEyeTrackCameraAck(const ClientRequest& s);  // 74: the module's, back to the asker
void OnEyeTrackStatus(const ClientRequest& s);           // 19: the module's; answers 21
void OnPeer3DFilmAck(const ClientRequest& s);            // 90: the display peer's
void OnPeerDefaultParams(const ClientRequest& s);        // 92: the display peer's
void OnSetClientControl(const ClientRequest& s);         // 23
void OnGetClientControl(const ClientRequest& s);         // 25
void OnSetEyeTrackOption(const ClientRequest& s);        // 35
void OnSetFaceWidth(const ClientRequest& s);             // 37
void OnGetFaceWidth(const ClientRequest& s);             // 57
void OnSetTobiiOption(const ClientRequest& s);           // 45
void OnScreenWidth(const ClientRequest& s);              // 47
void OnRegUwpAppExempt(const ClientRequest& s);          // 87
void OnWeaveParamsRequest(const ClientRequest& s);       // 59, 93, 95, 101, 103

// True for a package family name: a package name of 3 to 50 letters, digits,
// periods and hyphens, an underscore, and a publisher id of 13 digits and
// lower-case letters.
bool IsPackageFamilyName(const std::string& name);
// Starts the loopback exemption tool for a valid package family name (one
// argument, no command interpreter): 0 when it started, else -1.
int AddLoopbackExempt(const std::string& name);

// dispatcher_requests.cpp: eye-tracking, 3D film and 3D-mode requests, the
// tray's control messages and the camera status.
void OnTurnEyeTrack(const ClientRequest& s);      // 27
void OnTurn3DFilm(const ClientRequest& s);        // 29
void OnSet3DMode(const ClientRequest& s);         // 85
void OnRestartService(const ClientRequest& s);    // 11
void OnSetBroadcastMode(const ClientRequest& s);  // 107
void OnLogDebugSetting(const ClientRequest& s);   // 109
void OnStatAction(const ClientRequest& s);        // 111
void OnCameraStatus(const ClientRequest& s);      // 22
