/*
 * Runs the tray program: a start-up step with a single-instance gate, then a main dialog that
 * turns timer ticks, posted messages and menu commands into calls on the host window, the TCP
 * client and the fetch and upload functions. Timers 2 and 3 form the connection loop: 2 starts a
 * connect, 3 polls the state and, once it is acknowledged, asks for lists and status and starts
 * the periodic fetches. Download callbacks post messages back through the config poster, and their
 * handlers reload the feature switches or the debug word. TrayInitInstance has to pass the gate
 * before the dialog is worth creating.
 */
#include "tray/main_dlg.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "tray/download.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/storage_calls.h"
#include "tray/tray_registry.h"
#include "tray/upgrade.h"

namespace tray {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kBitmapLanguage = 161, kBitmapStatus = 156, kBitmapSettings = 174, kBitmapRestart = 153,
                   kBitmapAbout = 155;

// The text between the marker "\"<TAG>\":" and the next ','; empty when
// either is missing.
std::string NameAfterMarker(const std::string& text, const char* tag) {
  // For the text "CHN":Alpha,"ENG":Beta, the tag CHN gives Alpha. The value is returned as
  // written, and the last name needs a trailing comma too.
  const std::string marker = std::string("\"") + tag + "\":";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  const std::size_t comma = text.find(',', from);
  if (comma == std::string::npos) return {};
  return text.substr(from, comma - from);
}

// The installer the last upgrade started, when it is a plain file of the
// package folders: nothing else may be deleted on the registry's word.
bool LeftoverInstallerPath(const std::string& value, fs::path* out) {
  std::string s = value;
  // Either separator is accepted, and leading "./" pairs go before the split, so
  // ./UPD_PACKAGE/a.exe becomes the two parts UPD_PACKAGE and a.exe.
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.rfind("./", 0) == 0) s.erase(0, 2);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The loop pushes at least one part even for an empty value, so back() is valid. A trailing
  // slash gives an empty name and is refused.
  const std::string& name = parts.back();
  if (name.empty() || name == "." || name == "..") return false;
  // The folders must match exactly: UPD_PACKAGE/../a.exe has three parts, but its middle one is
  // not "online", so it is refused.
  const bool inPackages = parts.size() == 2 && parts[0] == "UPD_PACKAGE";
  const bool inOnline = parts.size() == 3 && parts[0] == "UPD_PACKAGE" && parts[1] == "online";
  if (!inPackages && !inOnline) return false;
  fs::path p;
  for (const std::string& part : parts) p /= part;
  *out = p;
  return true;
}

}  // namespace

CVantSVRtrayDlg::CVantSVRtrayDlg(TrayHost& host, TrayTcpClient& client, unsigned lang)
    : host_(host), client_(client), lang_(lang) {}

// The poster captures this, so it must be withdrawn before the object goes. SetConfigPoster takes
// the lock held while posting, so it also waits for a post in progress.
CVantSVRtrayDlg::~CVantSVRtrayDlg() { SetConfigPoster(nullptr); }

// The acknowledged state counts as connected as well: it lasts until the next tick of timer 3
// moves it on to running.
bool CVantSVRtrayDlg::Connected() const {
  const int state = client_.GetConnectState();
  return state == kStateAcknowledged || state == kStateRunning;
}

void CVantSVRtrayDlg::StartTimer(unsigned id, unsigned ms) { host_.SetTimer(id, ms); }
void CVantSVRtrayDlg::StopTimer(unsigned id) { host_.KillTimer(id); }

void CVantSVRtrayDlg::OnInitDialog() {
  statusCode = 0;
  client_.statusCode = 0;
  exitFlag = false;
  restartFlag = false;
  features = FeatureSwitches{0, 0, 0};
  // In place before the download thread starts, because a callback that finds no poster drops its
  // message.
  SetConfigPoster([this](unsigned message) { host_.PostToMain(message); });
  StartDownloadThread();
  AddTrayIcon();
  DeleteLeftoverInstaller();
  // OnClose of the previous copy sets this flag before it starts the new one. It is cleared at
  // once, so that a later ordinary start does not open the language page through timer 1.
  DWORD restart = 0;
  if (trayreg::GetRegRestart(&restart) == ERROR_SUCCESS && restart == 1) {
    trayreg::SetRegRestart(0);
    StartTimer(1, 200);
  }
  StartTimer(2, 1000);
  ReadPlatformNames();
}

void CVantSVRtrayDlg::DeleteLeftoverInstaller() {
  char name[1024] = {};
  trayreg::RegReadString(HKEY_LOCAL_MACHINE, kUpdKey, "Packagename", name, sizeof name, nullptr);
  if (name[0] == '\0') return;
  fs::path file;
  std::error_code ec;
  if (LeftoverInstallerPath(name, &file)) {
    if (fs::is_regular_file(file, ec)) fs::remove(file, ec);
  } else {
    LogPrint(1, "Packagename [%s] is not a package file, not deleted.\n", name);
  }
  // The value goes whether or not a file was deleted, so a refused or locked file is not tried
  // again at the next start.
  platform::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kUpdKey) == ERROR_SUCCESS) key.DeleteValue("Packagename");
}

void CVantSVRtrayDlg::ReadPlatformNames() {
  char text[512] = {};
  trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, "PLATFORM", text, sizeof text, nullptr);
  std::string s = text;
  // The registry text writes quotes as '*'. Changing them back produces the markers
  // NameAfterMarker looks for: *CHN*:Alpha, becomes "CHN":Alpha, and yields Alpha.
  for (char& c : s) {
    if (c == '*') c = '"';
  }
  platformNameChn = NameAfterMarker(s, "CHN");
  platformNameEng = NameAfterMarker(s, "ENG");
}

void CVantSVRtrayDlg::AddTrayIcon() {
  if (iconAdded) return;
  iconAdded = host_.AddIcon(TrayText(Text::Str148Noviq, lang_));
  if (!iconAdded) {
    // Timer 4 repeats the attempt every two seconds until the host accepts the icon.
    StartTimer(4, 2000);
    LogPrint(0, "Shell_NotifyIcon failed.\n");
  }
}

void CVantSVRtrayDlg::RemoveTrayIcon() {
  // Both OnClose and OnDestroy call this on the way out; the flag makes the second call do
  // nothing.
  if (!iconAdded) return;
  iconAdded = false;
  host_.RemoveIcon();
}

// A newly created taskbar has lost the icon while iconAdded may still be set. AddTrayIcon would
// then return early, so the icon is added directly here.
int CVantSVRtrayDlg::OnTaskbarCreated() {
  iconAdded = true;
  host_.AddIcon(TrayText(Text::Str148Noviq, lang_));
  LogPrint(1, "Shell_NotifyIcon ICON restart!.\n");
  return 1;
}

// Timers tick until they are stopped. Ids 1 to 4 and 11 stop themselves first and are set again
// only where another tick is wanted; the others keep their period.
void CVantSVRtrayDlg::OnTimer(unsigned id) {
  switch (id) {
    case 1:
      StopTimer(1);
      host_.RunPage(Page::Language);
      host_.BringToForeground();
      break;
    case 2:
      StopTimer(2);
      client_.StartConnectTCPServer();
      StartTimer(3, 1000);
      break;
    case 3: {
      // Connecting and running are looked at again after 5 seconds, acknowledged gets the
      // start-of-connection work, and other states go back to timer 2 for a new connect.
      StopTimer(3);
      const int state = client_.GetConnectState();
      if (state == kStateConnecting || state == kStateRunning) {
        StartTimer(3, 5000);
      } else if (state == kStateAcknowledged) {
        // Asked once per connection: the exchange to running further down keeps later ticks out of
        // this branch.
        client_.AskPlatformList();
        client_.AskEyeTrackModuleList();
        client_.AskEyeTrackCameraList();
        client_.AskStatusWords();
        host_.PostToMain(WM_NQ_ASK_DEVICE_STATUS);
        FetchIssueFile(client_.DeviceData().SN);
        FetchSysconfig();
        FetchDebugFile();
        StartTimer(12, 10000);
        StartTimer(5, 3600000);
        StartTimer(10, 3600000);
        // The connection may have ended since the state was read: a 4 written
        // meanwhile must stay, so that the next tick reconnects.
        if (client_.ExchangeConnectState(kStateAcknowledged, kStateRunning)) LogPrint(2, "TCP connected ok.\n");
        StartTimer(3, 5000);
      } else {
        StartTimer(2, 3000);
        LogPrint(2, "reconnect to tcp server.\n");
      }
      break;
    }
    case 4:
      StopTimer(4);
      iconAdded = host_.AddIcon(TrayText(Text::Str148Noviq, lang_));
      if (!iconAdded) {
        StartTimer(4, 2000);
        LogPrint(0, "Shell_NotifyIcon failed.\n");
      }
      break;
    case 5:
    case 11:
      // Timer 5 repeats hourly, while 11 runs once, 15 seconds after a status request. Both use
      // the serial number the client holds at that moment, which the answer may have changed
      // meanwhile.
      if (id == 11) StopTimer(11);
      FetchIssueFile(client_.DeviceData().SN);
      FetchSysconfig();
      break;
    case 6: UploadDaemonLog(); break;
    case 7: UploadServiceLog(); break;
    case 8: UploadEyeTrackLog(); break;
    case 9: UploadTrayLog(); break;
    case 10: FetchDebugFile(); break;
    case 12: host_.PostToMain(WM_NQ_OSS_CHECK); break;
    default: break;
  }
}

void CVantSVRtrayDlg::OnMessage(unsigned message) {
  switch (message) {
    case WM_NQ_TRAY_RESTART:
      // The flag has to be set before WM_CLOSE is handled: OnClose destroys the window only when
      // restartFlag or exitFlag is set.
      restartFlag = true;
      host_.PostToMain(WM_CLOSE);
      break;
    case WM_NQ_SELECT_PLATFORM: client_.AskSelectPlatform(); break;
    case WM_NQ_SELECT_ETMODULE: client_.AskSelectEyeTrackModule(); break;
    case WM_NQ_SELECT_CAMERA: client_.AskSelectEyeTrackCamera(); break;
    case WM_NQ_PLATFORMS_CHANGED: platformPage.OnPlatformsChanged(); break;
    case WM_NQ_ETMODULES_CHANGED: eyeTrackPage.OnModulesChanged(); break;
    case WM_NQ_CAMERAS_CHANGED: eyeTrackPage.OnCamerasChanged(); break;
    case WM_NQ_3DPAGE_REFRESH:
      // The pages that show these read the lists when they open.
      break;
    case WM_NQ_ASK_PLATFORMS: client_.AskPlatformList(); break;
    case WM_NQ_ASK_ETMODULES: client_.AskEyeTrackModuleList(); break;
    case WM_NQ_ASK_CAMERAS: client_.AskEyeTrackCameraList(); break;
    case WM_NQ_SEND_3D_MODE: client_.Send3DMode(); break;
    case WM_NQ_3D_STATUS_CHANGED: control3d.Decide(); break;
    case WM_NQ_SEND_ON_OFF:
      client_.TurnEyeTrack();
      client_.Turn3DFilm();
      break;
    case WM_NQ_ASK_DEVICE_STATUS:
      client_.AskDeviceStatus();
      // Setting the same id again replaces the pending timer, so several requests close together
      // end in a single fetch.
      StartTimer(11, 15000);
      break;
    // The sysconfig download callbacks post this too, after success and failure alike, so the
    // switches are reloaded from whatever file is there.
    case WM_NQ_DEVICE_STATUS: OnDeviceStatusArrived(); break;
    case WM_NQ_UPGRADE_PROMPT: OnUpgradePrompt(); break;
    case WM_NQ_ISSUE_READY: ParseIssueForDevice(client_.DeviceData().SN); break;
    case WM_NQ_DEBUGCFG_READY: CheckDebugConfig(); break;
    case WM_NQ_OSS_CHECK: CheckObjectStorage(); break;
    // This word comes from the client and is not sent back, unlike the one CheckDebugConfig reads
    // from the file.
    case WM_NQ_DEBUG_WORD: ApplyDebugConfig(client_.debugWord); break;
    case WM_NQ_TRAY_EXIT:
      exitFlag = true;
      host_.PostToMain(WM_CLOSE);
      break;
    case WM_CLOSE: OnClose(); break;
    case WM_HOTKEY:
      // A show3d value other than 0 registers the hotkey, but the action needs exactly 1 and a
      // connection.
      if (Connected() && features.show3d == 1) control3d.HotkeyAction();
      break;
    default: break;
  }
}

std::vector<MenuItem> CVantSVRtrayDlg::BuildMenu() const {
  std::vector<MenuItem> items = {
      {ID_MENU_LANGUAGE, TrayText(Text::MenuLanguage, lang_), kBitmapLanguage},
      {ID_MENU_STATUS, TrayText(Text::MenuStatus, lang_), kBitmapStatus},
      {0, "", 0},
      {ID_MENU_SETTINGS, TrayText(Text::MenuSettings, lang_), kBitmapSettings},
      {ID_MENU_RESTART, TrayText(Text::MenuRestart, lang_), kBitmapRestart},
      {ID_MENU_ABOUT, TrayText(Text::MenuAbout, lang_), kBitmapAbout},
  };
  // Index 3 is the settings entry, with the separator counted as index 2. Reordering the list
  // above means changing this number.
  if (features.show3d == 0) items.erase(items.begin() + 3);
  return items;
}

int CVantSVRtrayDlg::OnTrayIconNotify(unsigned wParam, unsigned lParam) {
  if (wParam != kTrayIconId) return 1;
  if (lParam != WM_LBUTTONDOWN && lParam != WM_RBUTTONUP) return 0;
  // These requests are for later use: the menu below is built from the switches already held, not
  // from their answers.
  client_.AskDeviceStatus();
  FetchSysconfig();
  FetchIssueFile(client_.DeviceData().SN);
  FetchDebugFile();
  const std::vector<MenuItem> menu = BuildMenu();
  // A due upgrade takes the place of the menu, so the click opens the upgrade page instead.
  if (IsUpgradeDue() == 1) {
    OnUpgradePrompt();
  } else {
    // Win32 closes a notification icon's menu on an outside click only if the owning window is in
    // the foreground, so this must come before TrackMenu.
    host_.BringToForeground();
    host_.TrackMenu(menu);
  }
  return 0;
}

void CVantSVRtrayDlg::HideTrayDialogs() {
  // Windows are found by their title in the current language. The upgrade page is not in the list
  // and stays open.
  for (Text t : {Text::TitleStatus, Text::TitleAbout, Text::TitleRestart, Text::TitleLanguage, Text::TitleSettings,
                 Text::TitleVersionCheck}) {
    host_.HideWindow(TrayText(t, lang_));
  }
}

int CVantSVRtrayDlg::OnUpgradePrompt() {
  HideTrayDialogs();
  // The prompt can come from a message or from a click on the icon; the title check keeps it to
  // one upgrade page.
  if (!host_.WindowExists(TrayText(Text::TitleUpgrade, lang_))) host_.RunPage(Page::Upgrade);
  return 0;
}

void CVantSVRtrayDlg::NoConnectionBox() {
  host_.MessageBox(TrayText(Text::NoConnection, lang_), kBoxCaption, lang_);
}

void CVantSVRtrayDlg::OnCommand(unsigned id) {
  switch (id) {
    case ID_MENU_LANGUAGE:
      HideTrayDialogs();
      host_.RunPage(Page::Language);
      break;
    case ID_MENU_STATUS:
      HideTrayDialogs();
      client_.SendStatAction("MENU", "DEVSTATUS");
      if (Connected()) {
        client_.statusCode = 0;
        host_.RunPage(Page::Status);
      } else {
        NoConnectionBox();
      }
      break;
    case ID_MENU_SETTINGS:
      HideTrayDialogs();
      client_.SendStatAction("MENU", "SETTINGS");
      host_.RunPage(Page::Settings);
      break;
    case ID_MENU_RESTART:
      HideTrayDialogs();
      if (Connected()) {
        host_.RunPage(Page::Restart);
      } else {
        NoConnectionBox();
      }
      break;
    case ID_MENU_ABOUT:
      HideTrayDialogs();
      client_.SendStatAction("MENU", "ABOUT");
      host_.RunPage(Page::About);
      break;
    case ID_TEST_DLG: host_.RunPage(Page::Test); break;
    default: break;
  }
}

void CVantSVRtrayDlg::OnDeviceStatusArrived() {
  // Takes bits 8 to 23 of the status word: 0x12345678 gives 0x3456.
  statusCode = static_cast<uint16_t>((client_.DeviceData().Y6_STATUS >> 8) & 0xFFFF);
  SetupFeaturesAndHotkey();
}

void CVantSVRtrayDlg::SetupFeaturesAndHotkey() {
  const uint32_t sn = client_.DeviceData().SN;
  LogPrint(2, "SN [%x] !\n", sn);
  // The result of the load is not checked; if it leaves f alone, these values apply: broadcast on,
  // 3D and statistics off.
  FeatureSwitches f{1, 0, 0};
  loadFeatureSwitches(sn, f);
  features = f;
  if (features.show3d != 0) {
    unsigned mods = 0, key = 0;
    trayreg::GetRegHotkey(&mods, &key);
    LogPrint(2, ">>>>>>>>>After GetRegHotkey \n");
    // A hotkey needs both a modifier and a key. If either is missing, the present registration is
    // dropped and Ctrl+D is used.
    if (mods == 0 || key == 0) {
      host_.UnregisterHotKey();
      mods = MOD_CONTROL;
      key = 'D';
    }
    // Saved only after the registration worked, so a combination that another program already owns
    // is not stored.
    if (host_.RegisterHotKey(mods, key)) {
      trayreg::SetRegHotkey(mods, key);
      LogPrint(1, "Save Hotkey:%d-%d\n", static_cast<int>(mods), static_cast<int>(key));
    }
  } else {
    host_.UnregisterHotKey();
    LogPrint(1, "Unregister Hotkey\n");
  }
  if (Connected()) client_.SendBroadcastMode(features.broadcast, features.statistics, features.show3d);
}

void CVantSVRtrayDlg::ApplyDebugConfig(uint32_t word) {
  LogPrint(2, "Debug Config[0x%08x]!\n", word);
  debugWord = word;
  // The index i ties together a log's mode, period and timer id. A period of 0 stops the timer, so
  // a new word can also end uploads that an earlier one started.
  for (unsigned i = 0; i < kLogUploadCount; ++i) {
    uploadModes[i] = UploadMode(word, i);
    uploadPeriods[i] = UploadPeriodMs(uploadModes[i]);
    if (uploadPeriods[i] != 0) {
      StartTimer(kLogUploadTimer[i], uploadPeriods[i]);
    } else {
      StopTimer(kLogUploadTimer[i]);
    }
  }
}

void CVantSVRtrayDlg::CheckDebugConfig() {
  const uint32_t sn = client_.DeviceData().SN;
  uint32_t word = 0;
  if (getDebugWord(sn, word) != 0) {
    // Without a usable word the uploads stop, while debugWord, the stored modes and the log level
    // keep their last values.
    for (unsigned timer : kLogUploadTimer) StopTimer(timer);
  } else {
    ApplyDebugConfig(word);
    client_.SendLogDebugSetting(word);
    // A selector that leaves the mask alone: only the tray's level changes.
    if (word & (1u << 23)) LogSetLevel(static_cast<int>((word >> 16) & 7), 3);
  }
  // The next debug file fetch follows an hour later.
  StartTimer(10, 3600000);
}

void CVantSVRtrayDlg::UploadLog(LogUpload which) {
  const TrayDeviceData device = client_.DeviceData();
  const std::string file = UploadLogFileName(which, localTime());
  char product[1024] = {};
  // The product name is the first level of the storage key. If it cannot be read, nothing is
  // uploaded and the log stays.
  if (trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, "Product", product, sizeof product, nullptr) !=
      ERROR_SUCCESS)
    return;
  const std::string local = (fs::path("log") / file).string();
  const int result = Storage().upload(local, UploadLogKey(product, device.SN, device.UUID, file));
  // The lines must follow the order of the LogUpload values, because i indexes both this table and
  // uploadModes.
  static const char* const kLines[kLogUploadCount] = {"Upload daemon log!\n", "Upload NOVIQ log!\n",
                                                      "Upload Tray log!\n", "Upload Eyetrack log!\n"};
  const unsigned i = static_cast<unsigned>(which);
  LogPrint(2, "%s", kLines[i]);
  // A failed upload keeps the log for the next tick.
  if (result == 0 && UploadDeletesLog(uploadModes[i])) {
    std::error_code ec;
    fs::remove(local, ec);
  }
}

void CVantSVRtrayDlg::OnClose() {
  if (restartFlag) {
    restartFlag = false;
    // Written before the new copy starts, because that copy reads the flag to learn that it should
    // wait for this one's instance lock. Icon and hotkey are left to OnDestroy.
    trayreg::SetRegRestart(1);
    host_.StartOwnProgram();
    host_.DestroyMainWindow();
  } else if (exitFlag) {
    RemoveTrayIcon();
    host_.UnregisterHotKey();
    host_.DestroyMainWindow();
  }
  // Without either flag the hidden dialog is only cancelled: the tray runs on.
}

void CVantSVRtrayDlg::OnDestroy() {
  // Withdrawn first, so that no download callback posts to a window that is being taken down.
  SetConfigPoster(nullptr);
  host_.UnregisterHotKey();
  RemoveTrayIcon();
}

// ---------------------------------------------------------------------------
// Start-up

struct InstanceGate::State {
  // Guards held, which the retry thread may fill while Holds() reads it. The stop flag is atomic
  // and needs no lock.
  std::mutex lock;
  std::unique_ptr<platform::SingleInstance> held;
  std::atomic<bool> stop{false};
  std::thread retry;
};

InstanceGate::InstanceGate() : state_(std::make_shared<State>()) {}

InstanceGate::~InstanceGate() {
  // Must come before the join, or a retry thread still waiting for the lock would never end. The
  // join is needed because destroying a joinable std::thread terminates the program.
  state_->stop = true;
  if (state_->retry.joinable()) state_->retry.join();
}

bool InstanceGate::Holds() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->held != nullptr;
}

namespace {

// kNone means that neither place allowed a lock to be made; Pass lets the tray run in that case
// too.
enum class TrayLock { kHeld, kBusy, kNone };

// The lock in the installation's run/, else where the tray's account may not
// write there (or another account's file stands in its place) in the user's
// own runtime folder. Only another copy's lock is kBusy.
TrayLock TakeTrayLock(const std::string& name, bool log, std::unique_ptr<platform::SingleInstance>* held) {
  DWORD error = 0;
  std::string why;
  *held = platform::SingleInstance::Acquire(name, &error, &why);
  if (*held) return TrayLock::kHeld;
  // Must return here: the per-user folder could grant a second copy a lock of its own, and two
  // trays would run.
  if (error == ERROR_ALREADY_EXISTS) return TrayLock::kBusy;
  if (log) LogPrint(1, "Instance lock not made (%s), trying the user's runtime folder.\n", why.c_str());
  *held = platform::SingleInstance::AcquirePerUser(name, &error, &why);
  if (*held) return TrayLock::kHeld;
  if (error == ERROR_ALREADY_EXISTS) return TrayLock::kBusy;
  if (log) LogPrint(1, "Instance lock not made (%s), running without it.\n", why.c_str());
  return TrayLock::kNone;
}

}  // namespace

std::unique_ptr<InstanceGate> InstanceGate::Pass(bool restarting, const std::string& name) {
  std::unique_ptr<InstanceGate> gate(new InstanceGate);
  // No retry thread exists yet, so held can be written without taking the mutex.
  const TrayLock first = TakeTrayLock(name, true, &gate->state_->held);
  // Both kHeld and kNone pass. After kNone the gate exists, but Holds() is false.
  if (first != TrayLock::kBusy) return gate;
  if (!restarting) return nullptr;
  // The old copy is still on its way out: take the lock once it lets go.
  std::shared_ptr<State> state = gate->state_;
  state->retry = std::thread([state, name] {
    while (!state->stop) {
      std::unique_ptr<platform::SingleInstance> got;
      // The attempt fills a local pointer and only the move into held is locked, so Holds() does
      // not wait for it. Logging is off because this repeats about ten times a second; kNone is
      // retried like kBusy.
      if (TakeTrayLock(name, false, &got) == TrayLock::kHeld) {
        std::lock_guard<std::mutex> lock(state->lock);
        state->held = std::move(got);
        return;
      }
      platform::SleepMs(100);
    }
  });
  return gate;
}

TrayStartup TrayInitInstance() {
  TrayStartup s;
  // The application's profile entry; nothing reads it.
  platform::RegKey profile;
  if (profile.Create(HKEY_CURRENT_USER, "Software\\NOVIQ\\NOVIQTray\\Setting") == ERROR_SUCCESS) {
    profile.Set("Company", REG_SZ, "Korvane", 8);
  }
  LogInit(TrayLogConfig());
  LogPrint(0, "NOVIQTray v%s is starting ...\n", kTrayVersion);
  LogPrint(0, "Module build at %s, %s\n", __TIME__, __DATE__);
  std::error_code cwdError;
  // The tray only decrypts files: the RSA pair is the service's, not readable here.
  LoadCryptoKeys(std::filesystem::current_path(cwdError) / "config", false);
  DWORD restart = 0;
  trayreg::GetRegRestart(&restart);
  // The flag is only read here; OnInitDialog clears it later. Without it, a busy lock means
  // another copy is running and the start ends.
  s.gate = InstanceGate::Pass(restart == 1);
  if (!s.gate) {
    LogPrint(1, "NQTray is already running, exit!");
    return s;
  }
  DWORD language = 0;
  trayreg::GetRegLanguage(&language);
  // 4 is the Win32 primary language id of Chinese; other values select English.
  s.lang = PrimaryLanguage(language) == 4 ? kLangChinese : kLangEnglish;
  s.run = true;
  return s;
}

}  // namespace tray
