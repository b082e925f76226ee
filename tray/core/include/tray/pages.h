#pragma once
// The Language, Restart, platform and eye-tracking pages without drawing: what
// each list and button holds, and what their commands do.
#include <functional>
#include <string>
#include <vector>

namespace tray {

class CVantSVRtrayDlg;
struct ServerItemList;

// Combo 1055's items as the sorted combo holds them.
constexpr const char* kLanguageItems[] = {"English", "中文，简体"};

// Language page (dialog 157).
class SUBDLG_LANGUAGE {
 public:
  explicit SUBDLG_LANGUAGE(CVantSVRtrayDlg& main) : main_(main) {}
  void OnInitDialog();
  // Combo 1055's selection change to `item`; true when the language changed.
  bool OnSelChange(int item);

  std::vector<std::string> items;
  int selected = -1;
  std::string caption;  // and static 1056

 private:
  void Fill();
  CVantSVRtrayDlg& main_;
};

// Restart page (dialog 130).
class CSUBDLG_General {
 public:
  explicit CSUBDLG_General(CVantSVRtrayDlg& main) : main_(main) {}
  void OnYes();
  void OnNo() {}

 private:
  CVantSVRtrayDlg& main_;
};

// One list box with its enable state.
struct ListBoxState {
  std::vector<std::string> entries;
  int selected = -1;
  bool enabled = true;
};

// Platform page (dialog 135): a hidden child of the main dialog.
class CSUBDLG_Platform {
 public:
  explicit CSUBDLG_Platform(CVantSVRtrayDlg& main) : main_(main) {}
  // WM_NQ_PLATFORMS_CHANGED.
  void OnPlatformsChanged();
  // Button 1019.
  void OnSwitch();

  ListBoxState current;  // 1015
  ListBoxState list;     // 1016
  bool switchEnabled = true;  // 1019
  // UpdateData: the controls take the state above.
  std::function<void()> updateControls;

 private:
  CVantSVRtrayDlg& main_;
};

// Eye-tracking page (dialog 132): a hidden child of the main dialog.
class CSUBDLG_EyeTrack {
 public:
  explicit CSUBDLG_EyeTrack(CVantSVRtrayDlg& main) : main_(main) {}
  void OnModulesChanged();  // WM_NQ_ETMODULES_CHANGED
  void OnCamerasChanged();  // WM_NQ_CAMERAS_CHANGED
  void OnSwitchModule();    // button 1016
  void OnSwitchCamera();    // button 1029

  ListBoxState currentModule;  // 1012
  ListBoxState modules;        // 1010
  bool switchModuleEnabled = true;  // 1016
  ListBoxState cameras;        // 1028
  bool switchCameraEnabled = true;  // 1029
  ListBoxState currentCamera;  // 1025
  std::function<void()> updateControls;

 private:
  CVantSVRtrayDlg& main_;
};

// The Switch buttons' operation: confirm, then hand the selected entry of
// `box` as the selection text to the main window through `message`.
void SwitchSelected(CVantSVRtrayDlg& main, const ListBoxState& box, const std::string& englishText,
                    const std::string& chineseText, std::string* selection, unsigned message);

}  // namespace tray
