// NOVIQTray with a test's hand on its menu: the tray's own start-up, windows and
// client, offscreen. Once the tray is connected and its working folder holds the
// file "restart.request", the hand removes the file, chooses Restart from the
// menu and presses Yes on the page, as a user would. Copied into an installation
// as NOVIQTray, it is started by the service like the real tray.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "tray/main_dlg.h"
#include "tray_window.h"

namespace {

constexpr const char* kRestartRequest = "restart.request";

// Presses Yes on the Restart page once the page is up.
void PressYesWhenShown() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != "130" || !w->isVisible()) continue;
    if (auto* yes = w->findChild<QPushButton*>("1027")) {
      yes->click();
      return;
    }
  }
  QTimer::singleShot(50, PressYesWhenShown);
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  trayui::RunTray(argc, argv, [](trayui::TrayWindow& window) {
    auto* hand = new QTimer(&window);
    QObject::connect(hand, &QTimer::timeout, [hand, &window] {
      std::error_code ec;
      if (!window.dlg().Connected() || !std::filesystem::remove(kRestartRequest, ec)) return;
      hand->stop();
      QTimer::singleShot(0, PressYesWhenShown);
      window.dlg().OnCommand(tray::ID_MENU_RESTART);  // runs the page modally
    });
    hand->start(100);
  });
}
