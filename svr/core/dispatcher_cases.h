// The case handlers of DispatchClientMessage, one per request, grouped by the
// file that holds them.
#pragma once

#include "core/dispatcher.h"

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
