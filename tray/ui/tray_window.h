#pragma once
// The hidden main dialog (102) of NOVIQTray in Qt: it owns the notification
// icon, the timers, the hotkey, and carries out for the tray's logic what it
// asks of the UI.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

#include "tray/host.h"
#include "tray/main_dlg.h"

class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;

namespace platform {
class GlobalHotkey;
}

namespace trayui {

// Menu 140 for its items; each action carries its command id as object name.
QMenu* BuildTrayMenu(const std::vector<tray::MenuItem>& items, QWidget* parent);
// A message box of the tray, not yet shown.
QMessageBox* BuildMessageBox(const std::string& text, const std::string& caption, QWidget* parent);
// The same with OK and Cancel.
QMessageBox* BuildConfirmBox(const std::string& text, const std::string& caption, QWidget* parent);

class TrayWindow : public QDialog, public tray::TrayHost {
  Q_OBJECT
 public:
  TrayWindow(tray::TrayTcpClient& client, unsigned lang);
  ~TrayWindow() override;

  tray::CVantSVRtrayDlg& dlg() { return dlg_; }
  // Hotkey registration through the platform (false on a machine without one).
  bool hotkeyRegistered() const { return hotkey_ != nullptr; }

  void SetTimer(unsigned id, unsigned ms) override;
  void KillTimer(unsigned id) override;
  void PostToMain(unsigned message) override;
  bool AddIcon(const std::string& tip) override;
  void RemoveIcon() override;
  bool RegisterHotKey(unsigned modifiers, unsigned virtualKey) override;
  void UnregisterHotKey() override;
  void MessageBox(const std::string& text, const std::string& caption, unsigned lang) override;
  bool Confirm(const std::string& text, const std::string& caption, unsigned lang) override;
  void RunPage(tray::Page page) override;
  void HideWindow(const std::string& title) override;
  bool WindowExists(const std::string& title) override;
  void TrackMenu(const std::vector<tray::MenuItem>& items) override;
  void BringToForeground() override;
  bool StartOwnProgram() override;
  void DestroyMainWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  tray::CVantSVRtrayDlg dlg_;
  std::map<unsigned, QTimer*> timers_;
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<platform::GlobalHotkey> hotkey_;
};

// NOVIQTray's start: InitInstance, the application (offscreen without a
// display or on one it cannot open), the client and the hidden main window,
// then the message loop. Ends
// the process: at once when another instance runs, else with the loop's result.
// `started` runs once the main window exists, before the loop.
[[noreturn]] void RunTray(int argc, char* argv[], const std::function<void(TrayWindow&)>& started = {});

}  // namespace trayui
