#pragma once
// The tray's hidden main dialog without its drawing: the icon, the timers, the
// menu and its commands, the window messages the background threads post, exit
// and self-restart.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/control3d.h"
#include "platform/clock.h"
#include "tray/host.h"
#include "tray/later.h"
#include "tray/log_upload.h"
#include "tray/pages.h"
#include "tray/tcp_client.h"

namespace platform {
class SingleInstance;
}

namespace tray {

// Menu 140 commands.
constexpr unsigned ID_MENU_LANGUAGE = 32792;
constexpr unsigned ID_MENU_STATUS = 32783;
constexpr unsigned ID_MENU_SETTINGS = 32798;
constexpr unsigned ID_MENU_RESTART = 32779;
constexpr unsigned ID_MENU_ABOUT = 32782;
constexpr unsigned ID_TEST_DLG = 157;

constexpr const char* kTrayVersion = "1.2.8.0";

class CVantSVRtrayDlg {
 public:
  CVantSVRtrayDlg(TrayHost& host, TrayTcpClient& client, unsigned lang);
  ~CVantSVRtrayDlg();
  CVantSVRtrayDlg(const CVantSVRtrayDlg&) = delete;
  CVantSVRtrayDlg& operator=(const CVantSVRtrayDlg&) = delete;

  void OnInitDialog();
  void OnTimer(unsigned id);
  // A posted message (WM_NQ_..., WM_CLOSE, WM_HOTKEY).
  void OnMessage(unsigned message);
  int OnTrayIconNotify(unsigned wParam, unsigned lParam);
  int OnTaskbarCreated();
  void OnCommand(unsigned id);
  void OnClose();
  void OnDestroy();
  void HideTrayDialogs();
  int OnUpgradePrompt();
  void OnDeviceStatusArrived();
  void SetupFeaturesAndHotkey();
  void AddTrayIcon();
  void RemoveTrayIcon();
  // Timers 6 to 9 from the debug word's upload modes.
  void ApplyDebugConfig(uint32_t word);
  // WM_NQ_DEBUGCFG_READY: the downloaded debug word for this device.
  void CheckDebugConfig();
  // One program's log to the storage (timers 6, 7, 9, 8).
  void UploadLog(LogUpload which);
  void UploadDaemonLog() { UploadLog(LogUpload::Daemon); }
  void UploadServiceLog() { UploadLog(LogUpload::Service); }
  void UploadTrayLog() { UploadLog(LogUpload::Tray); }
  void UploadEyeTrackLog() { UploadLog(LogUpload::EyeTrack); }
  // Menu 140 as the feature values allow.
  std::vector<MenuItem> BuildMenu() const;
  // Connection states 2 and 5.
  bool Connected() const;

  TrayHost& host() { return host_; }
  TrayTcpClient& client() { return client_; }
  unsigned lang() const { return lang_; }
  // SetThreadUILanguage: windows, menus and boxes made from now on use it.
  void SetLang(unsigned lang) { lang_ = lang; }

  bool iconAdded = false;
  bool exitFlag = false;
  bool restartFlag = false;
  FeatureSwitches features{0, 0, 0};
  uint32_t debugWord = 0;
  // Per debug word byte: the upload mode and its timer period.
  std::array<unsigned, kLogUploadCount> uploadModes{};
  std::array<unsigned, kLogUploadCount> uploadPeriods{};
  // Y6_STATUS >> 8 of the last device status; the Status page starts from it.
  uint16_t statusCode = 0;
  std::string platformNameChn, platformNameEng;
  CSUBDLG_3DControl control3d{*this};
  // Hidden child pages, refreshed from the received lists.
  CSUBDLG_Platform platformPage{*this};
  CSUBDLG_EyeTrack eyeTrackPage{*this};
  // The feature evaluation of the remote configuration (replaceable in tests).
  std::function<int(uint32_t, FeatureSwitches&)> loadFeatureSwitches = LoadFeatureSwitches;
  // The downloaded debug word (replaceable in tests).
  std::function<int(uint32_t, uint32_t&)> getDebugWord = GetDebugWord;
  // The local date of the uploaded log files.
  std::function<platform::LocalTime()> localTime = platform::LocalTimeNow;

 private:
  void StartTimer(unsigned id, unsigned ms);
  void StopTimer(unsigned id);
  void NoConnectionBox();
  void ReadPlatformNames();
  void DeleteLeftoverInstaller();

  TrayHost& host_;
  TrayTcpClient& client_;
  unsigned lang_;
};

// The single-instance gate: the first copy takes the lock; a copy started by
// the tray's own restart passes while the old copy still holds it and takes the
// lock as soon as the old one lets go. The lock is in the installation's run/,
// or in the user's own runtime folder where the tray's account cannot make it
// there; a lock that cannot be made anywhere is logged and keeps no copy out.
class InstanceGate {
 public:
  // nullptr when another copy holds the lock and this one is no restart.
  static std::unique_ptr<InstanceGate> Pass(bool restarting, const std::string& name = "NOVIQTray");
  ~InstanceGate();
  InstanceGate(const InstanceGate&) = delete;
  InstanceGate& operator=(const InstanceGate&) = delete;
  bool Holds() const;

 private:
  InstanceGate();
  struct State;
  std::shared_ptr<State> state_;
};

// InitInstance up to the main dialog: the log and its start lines, the gate
// and the UI language. run false: another instance runs, end without a window.
struct TrayStartup {
  bool run = false;
  unsigned lang = 1033;
  std::unique_ptr<InstanceGate> gate;
};
TrayStartup TrayInitInstance();

}  // namespace tray
