#pragma once
// Window messages of the tray's main window. The background threads post them
// to the UI thread through the host; nothing outside the tray can post them.

namespace tray {

constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_HOTKEY = 0x0312;

constexpr unsigned WM_NQ_TRAYICON = 0x465;
constexpr unsigned WM_NQ_TRAY_RESTART = 0x466;
constexpr unsigned WM_NQ_SELECT_PLATFORM = 0x468;
constexpr unsigned WM_NQ_SELECT_ETMODULE = 0x469;
constexpr unsigned WM_NQ_SELECT_CAMERA = 0x46A;
constexpr unsigned WM_NQ_PLATFORMS_CHANGED = 0x46B;
constexpr unsigned WM_NQ_ETMODULES_CHANGED = 0x46C;
constexpr unsigned WM_NQ_CAMERAS_CHANGED = 0x46D;
constexpr unsigned WM_NQ_ASK_PLATFORMS = 0x46E;
constexpr unsigned WM_NQ_ASK_ETMODULES = 0x46F;
constexpr unsigned WM_NQ_ASK_CAMERAS = 0x470;
constexpr unsigned WM_NQ_SEND_3D_MODE = 0x471;
constexpr unsigned WM_NQ_3DPAGE_REFRESH = 0x472;
constexpr unsigned WM_NQ_3D_STATUS_CHANGED = 0x474;
constexpr unsigned WM_NQ_SEND_ON_OFF = 0x475;
constexpr unsigned WM_NQ_ASK_DEVICE_STATUS = 0x476;
constexpr unsigned WM_NQ_DEVICE_STATUS = 0x477;
constexpr unsigned WM_NQ_UPGRADE_PROMPT = 0x47B;
constexpr unsigned WM_NQ_ISSUE_READY = 0x47C;
constexpr unsigned WM_NQ_DEBUGCFG_READY = 0x47D;
constexpr unsigned WM_NQ_OSS_CHECK = 0x47E;
constexpr unsigned WM_NQ_TRAY_EXIT = 0x489;
// The receive thread hands the debug word of SERVER_MSG 109 to the UI thread.
constexpr unsigned WM_NQ_DEBUG_WORD = 0x48A;

// Mouse events of the icon callback.
constexpr unsigned WM_LBUTTONDOWN = 513;
constexpr unsigned WM_RBUTTONUP = 517;

// uID of the notification-area icon.
constexpr unsigned kTrayIconId = 128;

}  // namespace tray
