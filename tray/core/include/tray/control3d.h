#pragma once
// The Settings page's logic and the hotkey's 2D/3D switch. One object without
// a window lives in the main dialog and carries the hotkey action and the
// decision; the Settings page runs another one for its controls.
#include <string>

namespace tray {

class CVantSVRtrayDlg;

// Hotkey modifiers of the stored form.
constexpr unsigned MOD_ALT = 1;
constexpr unsigned MOD_CONTROL = 2;

// The character the OEM key shows, or 0 for a key outside the table.
char OemKeyChar(unsigned vk);
// What the page shows for a key: the OEM character, else the character whose
// code is the key (as UTF-8; codes above 0x7F are the ANSI code page's).
std::string KeyCharText(unsigned vk);
// The key text of the statistics actions: "Alt+K", "Ctrl+K" or "3+K".
std::string StatKeyText(unsigned modifiers, unsigned vk);
// The text the page shows for a stored hotkey ("Alt + Ctrl + A"; "Ctrl+D"
// when the pair is not one the page can show).
bool HotkeyDisplayable(unsigned modifiers, unsigned vk);

enum class KeyEvent { KeyDown, SysKeyDown, KeyUp, SysKeyUp, Other };

// What the capture did with one message of the hotkey edit.
struct CaptureOutcome {
  bool consumed = false;
  enum class Edit { Unchanged, SetText, Clear, Refresh } edit = Edit::Unchanged;
  std::string text;  // for SetText
};

class CSUBDLG_3DControl {
 public:
  explicit CSUBDLG_3DControl(CVantSVRtrayDlg& main) : main_(main) {}

  // The member object.
  void HotkeyAction();
  void Decide();

  // The page. What OnInitDialog shows:
  struct PageView {
    std::string hotkeyText;
    int actionItem = 0;
    bool elacChecked = false;
    int elacItem = -1;  // -1: no item selected
  };
  PageView OnInitDialog();
  // Hotkey capture for a message of the focused hotkey edit.
  CaptureOutcome PreTranslateKey(KeyEvent event, unsigned vk, bool ctrlDown, bool altDown);
  void OnActionChanged(int item);
  void OnElacClicked(bool checked);
  void OnElacModeChanged(int item);
  // OK: the UI ends the page afterwards.
  void OnOK();

  unsigned capturedModifiers = 0;
  unsigned capturedKey = 0;
  int actionMode = 1;
  int elacMode = 1;
  int elacEnable = 0;
  bool goTo3D = true;
  bool pending = false;

 private:
  CVantSVRtrayDlg& main_;
};

}  // namespace tray
