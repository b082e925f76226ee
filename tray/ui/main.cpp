// NOVIQTray: the user's program of the system, in the notification area.
#include <QApplication>

#include <atomic>
#include <cstdlib>

#include "tray/main_dlg.h"
#include "tray_window.h"

int main(int argc, char* argv[]) {
  tray::TrayStartup startup = tray::TrayInitInstance();
  if (!startup.run) std::_Exit(0);
  // Without a display the tray runs offscreen: no icon, no hotkey, the rest works.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  // The client's threads post through the window once it exists.
  static std::atomic<trayui::TrayWindow*> window{nullptr};
  tray::ClientEnv env;
  env.post = [](unsigned message) {
    if (trayui::TrayWindow* w = window.load()) w->PostToMain(message);
  };
  tray::TrayTcpClient client(env);
  window = new trayui::TrayWindow(client, startup.lang);
  (void)startup.gate;
  const int rc = app.exec();
  std::_Exit(rc);
}
