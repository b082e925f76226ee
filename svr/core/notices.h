// Notices that no request asked for: the eye-tracking notice (SERVER_MSG 39),
// the module-switch notice to the tray (72) and the status-change notice (83).
// Any thread may call them; each holds one lock at a time and sends unlocked.
#pragma once

#include <cstdint>

// SERVER_MSG 39 with NOTICE_NO code to every client whose eye-tracking request
// is 1, identified or not. 0.
int NotifyEyeTrackStatus(uint32_t code);
// SERVER_MSG 72 (STATUS 1) to the first tray, if any. 0.
int SendEyeTrackSelectDone();
// SERVER_MSG 83 to every identified client that did not set CLIENT_CONTROL
// bit 1, when the status words changed since the last pass: 0 after a pass,
// 1 when nothing changed.
int NotifyStatusChange();
