/*
 * Holds the state behind the language, restart, platform and eye tracking pages and applies what
 * the user picks. On a change message the main dialog has a page take a fresh list from the TCP
 * client, reset its boxes and call updateControls. A switch goes the other way: SwitchSelected
 * confirms, stores the chosen text in the client and posts a message, on which the main dialog
 * calls the client's select request.
 */
#include "tray/pages.h"

#include <algorithm>

#include "tray/main_dlg.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"

namespace tray {

namespace {

// STATUS_1 bits: the service holds the lists fixed.
constexpr uint32_t kPlatformListLocked = 1u << 16;
constexpr uint32_t kModuleListLocked = 1u << 17;
// The selection texts are 512-byte buffers.
constexpr std::size_t kSelectionMax = 511;

void Update(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

void SUBDLG_LANGUAGE::Fill() {
  items.clear();
  items.push_back("中文，简体");
  items.push_back("English");
  // English sorts first because its bytes are lower than those of the UTF-8 Chinese name. The rows
  // are therefore 0 for English and 1 for Chinese, which OnSelChange relies on.
  std::sort(items.begin(), items.end());
  selected = PrimaryLanguage(main_.lang()) == 4 ? 1 : 0;
}

void SUBDLG_LANGUAGE::OnInitDialog() {
  Fill();
  caption = TrayText(Text::TitleLanguage, main_.lang());
}

bool SUBDLG_LANGUAGE::OnSelChange(int item) {
  const unsigned primary = PrimaryLanguage(main_.lang());
  unsigned lang = 0;
  // Only a real change counts: row 0 while Chinese (4) is active, or row 1 while English (9) is.
  // Picking the current language returns false and saves nothing.
  if (primary == 4 && item == 0) {
    selected = 0;
    lang = kLangEnglish;
    main_.SetLang(lang);
    caption = "Language";
    main_.client().SendStatAction("MENU", "LANG-EN");
  } else if (primary == 9 && item == 1) {
    selected = 1;
    lang = kLangChinese;
    main_.SetLang(lang);
    caption = "语言";
    main_.client().SendStatAction("MENU", "LANG-CH");
  } else {
    return false;
  }
  trayreg::SetRegLanguage(lang);
  Fill();
  return true;
}

void CSUBDLG_General::OnYes() {
  main_.client().SendStatAction("MENU", "RESTART");
  main_.client().SendRestartWord();
}

void CSUBDLG_Platform::OnPlatformsChanged() {
  ServerItemList l;
  // Without a fresh list the page keeps what it shows, including the user's selection.
  if (!main_.client().TakeFreshPlatformList(&l)) return;
  current.entries = {PrimaryLanguage(main_.lang()) == 4 ? main_.platformNameChn : main_.platformNameEng};
  current.selected = -1;
  list.entries.clear();
  list.selected = -1;
  if (main_.client().StatusWords().STATUS_1 & kPlatformListLocked) {
    list.enabled = false;
    switchEnabled = false;
  } else {
    // With a single platform there is nothing to switch to.
    switchEnabled = l.count > 1;
  }
  Update(updateControls);
}

void CSUBDLG_Platform::OnSwitch() {
  SwitchSelected(main_, list,
                 "Are you sure you want to switch platform? Tray will reconnect to Vant server if switching.",
                 "你确定要切换平台? 如果切换，托盘将重新连接Vant服务器。", &main_.client().selectedPlatform,
                 WM_NQ_SELECT_PLATFORM);
}

void CSUBDLG_EyeTrack::OnModulesChanged() {
  ServerItemList l;
  if (!main_.client().TakeFreshEyeTrackModuleList(&l)) return;
  currentModule.entries = {l.current};
  currentModule.selected = -1;
  modules.entries.clear();
  modules.selected = -1;
  // The lock bit disables both the box and the switch, however many modules the list has.
  if (main_.client().StatusWords().STATUS_1 & kModuleListLocked) {
    modules.enabled = false;
    switchModuleEnabled = false;
  } else {
    switchModuleEnabled = l.count > 1;
  }
  Update(updateControls);
}

void CSUBDLG_EyeTrack::OnCamerasChanged() {
  ServerItemList l;
  if (!main_.client().TakeFreshEyeTrackCameraList(&l)) return;
  currentCamera.entries = {l.current};
  currentCamera.selected = -1;
  cameras.entries.clear();
  cameras.selected = -1;
  switchCameraEnabled = l.count > 1;
  Update(updateControls);
}

void CSUBDLG_EyeTrack::OnSwitchModule() {
  SwitchSelected(main_, modules, "Are you sure you want to switch Eye Tracking Module?", "你确定要切换人眼跟踪模块?",
                 &main_.client().selectedModule, WM_NQ_SELECT_ETMODULE);
}

void CSUBDLG_EyeTrack::OnSwitchCamera() {
  SwitchSelected(main_, cameras, "Are you sure you want to switch Camera?", "你确定要切换摄像头?",
                 &main_.client().selectedCamera, WM_NQ_SELECT_CAMERA);
}

void SwitchSelected(CVantSVRtrayDlg& main, const ListBoxState& box, const std::string& englishText,
                    const std::string& chineseText, std::string* selection, unsigned message) {
  const bool chinese = PrimaryLanguage(main.lang()) == 4;
  if (!main.host().Confirm(chinese ? chineseText : englishText, kBoxCaption, chinese ? kLangChinese : kLangEnglish)) {
    return;
  }
  // A reset list has selected at -1; then nothing is stored or posted, even after a yes.
  if (box.selected < 0 || static_cast<std::size_t>(box.selected) >= box.entries.size()) return;
  std::string text = box.entries[static_cast<std::size_t>(box.selected)];
  if (text.size() > kSelectionMax) text.resize(kSelectionMax);
  *selection = text;
  // Posted last, so that the chosen text is in place when the client is asked to select.
  main.host().PostToMain(message);
}

}  // namespace tray
