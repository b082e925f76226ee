// NOVIQTray with a test's hand on it: the tray's own start-up, windows and
// client, offscreen. Once the tray is connected, a file in its working folder
// is a request that the hand removes and carries out:
// - "restart.request": chooses Restart from the menu and presses Yes on the
//   page, as a user would;
// - "hourly.request": lets the hourly timer (5) fire now, so that a test sees
//   the tray's next fetch pass without waiting an hour.
// Copied into an installation as NOVIQTray, it is started by the service like
// the real tray.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "tray/main_dlg.h"
#include "tray_window.h"

namespace {

constexpr const char* kRestartRequest = "restart.request";
constexpr const char* kHourlyRequest = "hourly.request";
constexpr unsigned kHourlyTimer = 5;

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

bool Requested(const char* file) {
  std::error_code ec;
  return std::filesystem::remove(file, ec);
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  trayui::RunTray(argc, argv, [](trayui::TrayWindow& window) {
    auto* hand = new QTimer(&window);
    QObject::connect(hand, &QTimer::timeout, [&window] {
      if (!window.dlg().Connected()) return;
      if (Requested(kHourlyRequest)) window.dlg().OnTimer(kHourlyTimer);
      if (Requested(kRestartRequest)) {
        QTimer::singleShot(0, PressYesWhenShown);
        window.dlg().OnCommand(tray::ID_MENU_RESTART);  // runs the page modally
      }
    });
    hand->start(100);
  });
}
