/*
 * Switches the display between 2D and 3D on a hotkey and runs the settings page where that hotkey,
 * the 3D mode and the ELAC option are chosen. A switch takes two steps: HotkeyAction asks the
 * service for the status words and sets pending, then Decide reads them, fills the client's
 * requests and posts two messages to the main window to send them. On the page, OnInitDialog loads
 * the registry values, PreTranslateKey records key presses as the captured combination, and OnOK
 * registers and stores it. Both halves share actionMode, which the hotkey reloads from the
 * registry.
 */
#include "tray/control3d.h"

#include <cstdio>

#include "common/log.h"
#include "tray/main_dlg.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"

namespace tray {
namespace {

// Punctuation keys whose virtual-key code is not their character: 0xBA is the ';' key, while as a
// Latin-1 code it would read as a masculine ordinal sign.
struct OemKey {
  unsigned vk;
  char ch;
};
constexpr OemKey kOemKeys[] = {{0xBA, ';'}, {0xBB, '+'}, {0xBC, ','}, {0xBD, '-'}, {0xBE, '.'}, {0xBF, '/'},
                               {0xC0, '`'}, {0xDB, '['}, {0xDC, '\\'}, {0xDD, ']'}, {0xDE, '\''}};

// Keys the page accepts for a hotkey. The numeric pad (0x60 to 0x6F) and the function keys (from
// 0x70) fall outside.
bool InCaptureRange(unsigned vk) {
  return (vk >= 0x21 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || (vk >= 0xBA && vk <= 0xC0) ||
         (vk >= 0xDB && vk <= 0xDE);
}

// A code of the ANSI code page (Latin-1 here) as UTF-8.
std::string CodeText(unsigned code) {
  // Only the low byte counts, so two UTF-8 bytes are enough: 0xC0 becomes 0xC3 0x80.
  code &= 0xFF;
  if (code < 0x80) return std::string(1, static_cast<char>(code));
  std::string s;
  s += static_cast<char>(0xC0 | (code >> 6));
  s += static_cast<char>(0x80 | (code & 0x3F));
  return s;
}

}  // namespace

// Returns 0 for a key outside the table, which callers use as the test for a punctuation key.
char OemKeyChar(unsigned vk) {
  for (const OemKey& k : kOemKeys) {
    if (k.vk == vk) return k.ch;
  }
  return 0;
}

std::string KeyCharText(unsigned vk) {
  const char oem = OemKeyChar(vk);
  return oem ? std::string(1, oem) : CodeText(vk);
}

// Text for the statistics, not for the page: other modifier sums appear as hex, so Ctrl+Alt+D
// gives "3+D", and punctuation keys keep their raw code instead of going through OemKeyChar.
std::string StatKeyText(unsigned modifiers, unsigned vk) {
  // %c of the key code: a 0 key ends the text there.
  const std::string ch = (vk & 0xFF) ? CodeText(vk) : std::string();
  if (modifiers == MOD_ALT) return "Alt+" + ch;
  if (modifiers == MOD_CONTROL) return "Ctrl+" + ch;
  char head[16];
  std::snprintf(head, sizeof head, "%X+", modifiers);
  return head + ch;
}

// Modifiers 1 to 6 mean at least one of Alt (1), Ctrl (2) and Shift (4), but not all three, and no
// Windows key (8).
bool HotkeyDisplayable(unsigned modifiers, unsigned vk) {
  return modifiers >= 1 && modifiers <= 6 && ((vk >= 0x21 && vk <= 0x7E) || OemKeyChar(vk) != 0);
}

// ---------------------------------------------------------------------------
// Member object

void CSUBDLG_3DControl::HotkeyAction() {
  if (main_.features.show3d == 0) return;
  // Read afresh, so a choice on the page that was not stored does not affect the hotkey.
  actionMode = static_cast<int>(trayreg::HotkeyActionMode());
  TrayTcpClient& client = main_.client();
  client.modeRequest.OPTION = 2;  // bit 1: MODE is valid
  unsigned mods = 0, key = 0;
  trayreg::GetRegHotkey(&mods, &key);
  client.SendStatAction("HOTKEY", StatKeyText(mods, key));
  client.AskStatusWords();
  pending = true;
}

void CSUBDLG_3DControl::Decide() {
  TrayTcpClient& client = main_.client();
  // The hardware mode is bits 8 to 15: 0x0200 gives 2, which counts as 3D, so the switch goes to
  // 2D.
  const unsigned hwMode = (client.StatusWords().STATUS_0 >> 8) & 0xFF;
  const bool in3D = hwMode == 1 || hwMode == 2;
  // Updated for every set of status words, even when no hotkey press is waiting.
  goTo3D = !in3D;
  // Status words that came for another request change nothing.
  if (!pending) return;
  pending = false;
  if (goTo3D) {
    client.modeRequest.MODE = static_cast<uint32_t>(actionMode);
    client.eyeTrackRequest = {1, 0, 0};
    client.filmRequest = {1, 0, 0};
  } else {
    client.modeRequest.MODE = 3;
    client.eyeTrackRequest = {0, 1, 2000};
    client.filmRequest = {0, 1, 2000};
  }
  client.modeRequest.Y6ENABLE = 0;
  client.modeRequest.IS2D = 0;
  client.modeRequest.FOCUS_DEPTH = 63;
  // Posted only after all three requests are filled, so the handlers find complete values.
  main_.host().PostToMain(WM_NQ_SEND_3D_MODE);
  main_.host().PostToMain(WM_NQ_SEND_ON_OFF);
}

// ---------------------------------------------------------------------------
// Page

CSUBDLG_3DControl::PageView CSUBDLG_3DControl::OnInitDialog() {
  PageView view;
  actionMode = static_cast<int>(trayreg::HotkeyActionMode());
  // List items count from 0 and modes from 1; a stored mode of 0 also shows the first item.
  view.actionItem = actionMode > 0 ? actionMode - 1 : 0;

  unsigned mods = 0, key = 0;
  trayreg::GetRegHotkey(&mods, &key);
  TrayHost& host = main_.host();
  host.RegisterHotKey(mods, key);
  if (HotkeyDisplayable(mods, key)) {
    if (mods & MOD_ALT) view.hotkeyText += "Alt + ";
    if (mods & MOD_CONTROL) view.hotkeyText += "Ctrl + ";
    view.hotkeyText += KeyCharText(key);
  } else {
    // Ctrl+D replaces a stored combination that cannot be shown. The registry is left alone here;
    // OK stores it through the captured values.
    mods = MOD_CONTROL;
    key = 'D';
    host.RegisterHotKey(MOD_CONTROL, 'D');
    view.hotkeyText = "Ctrl+D";
  }
  // What OK takes when nothing new is captured.
  capturedModifiers = mods;
  capturedKey = key;

  DWORD elac = 0;
  if (trayreg::GetRegElac(&elac) != ERROR_SUCCESS) {
    elac = 0;
    trayreg::SetRegElac(0);
  }
  view.elacChecked = elac != 0;
  DWORD mode = 0;
  // A missing mode or one above 2 becomes 1, and the value in use is written back below.
  if (trayreg::GetRegElacMode(&mode) != ERROR_SUCCESS || mode > 2) mode = 1;
  elacMode = static_cast<int>(mode);
  trayreg::SetRegElacMode(mode);
  main_.client().SendElacOption(elacEnable, elacMode);
  // Mode 2 is kept but has no list item, hence -1.
  view.elacItem = elacMode <= 1 ? elacMode : -1;
  return view;
}

// Turns key presses into the captured combination and tells the caller how to change the edit
// field. Pressing Ctrl alone gives "Ctrl + " with key 0; D pressed while it is held gives "Ctrl +
// D" with key 0x44.
CaptureOutcome CSUBDLG_3DControl::PreTranslateKey(KeyEvent event, unsigned vk, bool ctrlDown, bool altDown) {
  CaptureOutcome out;
  LogDebugPrint("msg = %x\n", static_cast<unsigned>(event));
  if (event == KeyEvent::KeyDown || event == KeyEvent::SysKeyDown) {
    LogDebugPrint("Keydown\n");
    const unsigned mods = (altDown ? MOD_ALT : 0) + (ctrlDown ? MOD_CONTROL : 0);
    out.consumed = true;
    if (mods == MOD_ALT && vk == 0x73) return out;  // Alt+F4: nothing changes
    capturedModifiers = mods;
    // Key 0 means nothing usable is captured, which makes OnOK return to the stored hotkey. Enter
    // and Esc leave it so.
    capturedKey = 0;
    if (vk == 0x0D) {
      out.edit = CaptureOutcome::Edit::Refresh;
      return out;
    }
    if (vk == 0x1B) return out;
    if (mods != 0) {
      if (altDown) out.text += "Alt + ";
      if (ctrlDown) out.text += "Ctrl + ";
      if (InCaptureRange(vk)) {
        out.text += KeyCharText(vk);
        capturedKey = vk;
      }
      LogDebugPrint("HotKey = %x; pMsg->wParam = %x\n", capturedModifiers, capturedKey);
      out.edit = CaptureOutcome::Edit::SetText;
      return out;
    }
    LogDebugPrint("Non hotkey\n");
    out.edit = CaptureOutcome::Edit::Clear;
    return out;
  }
  LogDebugPrint("Non keydown\n");
  // Releasing the keys of a valid combination keeps its text, because the modifiers captured at
  // key-down are still set.
  if (capturedModifiers == 0) {
    LogDebugPrint("Non keydown clear\n");
    out.edit = CaptureOutcome::Edit::Clear;
  }
  out.consumed = event == KeyEvent::KeyUp || event == KeyEvent::SysKeyUp;
  return out;
}

void CSUBDLG_3DControl::OnActionChanged(int item) { actionMode = item + 1; }

void CSUBDLG_3DControl::OnElacClicked(bool checked) {
  elacEnable = checked ? 1 : 0;
  trayreg::SetRegElac(static_cast<DWORD>(elacEnable));
  trayreg::SetRegElacMode(static_cast<DWORD>(elacMode));
  main_.client().SendElacOption(elacEnable, elacMode);
}

void CSUBDLG_3DControl::OnElacModeChanged(int item) {
  elacMode = item;
  trayreg::SetRegElacMode(static_cast<DWORD>(elacMode));
  main_.client().SendElacOption(elacEnable, elacMode);
}

void CSUBDLG_3DControl::OnOK() {
  TrayHost& host = main_.host();
  TrayTcpClient& client = main_.client();
  const unsigned mods = capturedModifiers, key = capturedKey;
  const bool accepted = (mods >= 1 && mods <= 6 && key >= 0x21 && key <= 0x7E) || OemKeyChar(key) != 0;
  if (accepted) {
    host.UnregisterHotKey();
    // Stored and reported only when registration succeeds; the system refuses a combination that
    // another program holds.
    if (host.RegisterHotKey(mods, key)) {
      client.SendStatAction("MENU", "HTK:" + StatKeyText(mods, key));
      trayreg::SetRegHotkey(mods, key);
    }
  } else if (key == 0) {
    // Nothing usable was captured, for example after Esc or Ctrl+F5, so the stored hotkey is
    // registered again.
    unsigned storedMods = 0, storedKey = 0;
    trayreg::GetRegHotkey(&storedMods, &storedKey);
    host.UnregisterHotKey();
    host.RegisterHotKey(storedMods, storedKey);
    client.SendStatAction("MENU", "HTK:" + StatKeyText(storedMods, storedKey));
  } else {
    const unsigned lang = main_.lang();
    if (PrimaryLanguage(lang) == 9 || PrimaryLanguage(lang) == 4) {
      host.MessageBox(TrayText(Text::InvalidHotkey, lang), TrayText(Text::InvalidHotkeyCaption, lang), lang);
    }
  }
  // Modes from 3 up are not stored; this happens whatever became of the hotkey.
  if (actionMode < 3) trayreg::SetRegY6Mode(static_cast<DWORD>(actionMode));
}

}  // namespace tray
