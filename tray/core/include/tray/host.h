#pragma once
// What the tray's logic asks of its UI toolkit: the main window's timers and
// message queue, the notification-area icon, the global hotkey, message boxes,
// the pages and the popup menu. tray/ui implements it with Qt; tests record.
#include <string>
#include <vector>

namespace tray {

// The pages the menu and the timers open.
enum class Page { Language, Status, Settings, Restart, About, Upgrade, NewVersion, NewestVersion, Test };

struct MenuItem {
  unsigned id = 0;  // 0 for the separator
  std::string text;
  unsigned bitmap = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // SetTimer on the main window: starting a running timer replaces its period.
  virtual void SetTimer(unsigned id, unsigned ms) = 0;
  virtual void KillTimer(unsigned id) = 0;
  // PostMessage to the main window; callable from any thread.
  virtual void PostToMain(unsigned message) = 0;
  // Shell_NotifyIcon NIM_ADD / NIM_DELETE.
  virtual bool AddIcon(const std::string& tip) = 0;
  virtual void RemoveIcon() = 0;
  // RegisterHotKey / UnregisterHotKey on the main window with the tray's id.
  virtual bool RegisterHotKey(unsigned modifiers, unsigned virtualKey) = 0;
  virtual void UnregisterHotKey() = 0;
  // A modal box with an OK button in the given language.
  virtual void MessageBox(const std::string& text, const std::string& caption, unsigned lang) = 0;
  // A modal box with OK and Cancel in the given language; true on OK.
  virtual bool Confirm(const std::string& text, const std::string& caption, unsigned lang) = 0;
  // Runs a page modally.
  virtual void RunPage(Page page) = 0;
  // Top-level windows by exact title.
  virtual void HideWindow(const std::string& title) = 0;
  virtual bool WindowExists(const std::string& title) = 0;
  // Tracks the popup menu at the cursor; a chosen item comes back as a command.
  virtual void TrackMenu(const std::vector<MenuItem>& items) = 0;
  virtual void BringToForeground() = 0;
  // Starts the tray's own program file again (no parameters, hidden).
  virtual bool StartOwnProgram() = 0;
  // Destroys the main window; its end ends the message loop.
  virtual void DestroyMainWindow() = 0;
};

}  // namespace tray
