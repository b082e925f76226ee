#include "tray_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>

#include "common/log.h"
#include "platform/hotkey.h"
#include "platform/process.h"
#include "pages.h"
#include "qt_language.h"
#include "settings_page.h"
#include "status_page.h"
#include "upgrade_pages.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "ui_text.h"

namespace trayui {

using tray::Text;

namespace {

// The images of the icon (128) and the menu bitmaps are ours to choose: a
// plain disc in a colour per resource.
QIcon Disc(unsigned resource) {
  QColor colour;
  switch (resource) {
    case 128: colour = QColor(0x1E, 0x6F, 0xD9); break;
    case 153: colour = QColor(0xD9, 0x6C, 0x1E); break;
    case 155: colour = QColor(0x6C, 0x6C, 0x6C); break;
    case 156: colour = QColor(0x2E, 0xA0, 0x43); break;
    case 161: colour = QColor(0x8E, 0x44, 0xAD); break;
    default: colour = QColor(0x1E, 0x6F, 0xD9); break;
  }
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawEllipse(1, 1, 14, 14);
  return QIcon(pm);
}

// Runs a window of the tray modally as Windows runs a modal dialog: it holds up
// the tray window it opens over (the open box or page, if any) but never the
// icon, so that the menu stays usable and a page chosen there hides this one.
int RunModal(QDialog& dialog) {
  QWidget* owner = QApplication::activeModalWidget();
  if (owner && owner != &dialog) dialog.setParent(owner, dialog.windowFlags());
  dialog.setWindowModality(Qt::WindowModal);
  return dialog.exec();
}

}  // namespace

QMenu* BuildTrayMenu(const std::vector<tray::MenuItem>& items, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("140");
  for (const tray::MenuItem& item : items) {
    if (item.id == 0) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(Disc(item.bitmap), QString::fromUtf8(item.text.c_str()));
    a->setObjectName(QString::number(item.id));
    a->setData(item.id);
  }
  return menu;
}

QMessageBox* BuildMessageBox(const std::string& text, const std::string& caption, QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(caption.c_str()),
                              QString::fromUtf8(text.c_str()), QMessageBox::Ok, parent);
  box->setObjectName("MessageBox");
  return box;
}

QMessageBox* BuildConfirmBox(const std::string& text, const std::string& caption, QWidget* parent) {
  QMessageBox* box = BuildMessageBox(text, caption, parent);
  box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  return box;
}

TrayWindow::TrayWindow(tray::TrayTcpClient& client, unsigned lang) : dlg_(*this, client, lang) {
  UseQtLanguage(lang);
  setObjectName("102");
  setWindowTitle(T(Text::MainCaption, lang));
  auto* layout = new QVBoxLayout(this);
  auto* tree = new QTreeWidget(this);
  tree->setObjectName("1000");
  tree->setHeaderHidden(true);
  const std::pair<Text, int> items[] = {
      {Text::Str144Platform, 1333}, {Text::Str142EyeTracking, 1334}, {Text::Str143VersionInfo, 1337}};
  for (const auto& [text, data] : items) {
    auto* item = new QTreeWidgetItem(tree, QStringList(T(text, lang)));
    item->setData(0, Qt::UserRole, data);
  }
  layout->addWidget(tree);
  if (tray::PrimaryLanguage(lang) != 4) {
    auto* label = new QLabel(T(Text::MainDisconnected, lang), this);
    label->setObjectName("1024");
    layout->addWidget(label);
  }
  // The platform and eye-tracking pages: children that are never shown.
  new PlatformPage(dlg_, this);
  new EyeTrackPage(dlg_, this);
  dlg_.OnInitDialog();
  hide();
}

TrayWindow::~TrayWindow() = default;

void TrayWindow::SetTimer(unsigned id, unsigned ms) {
  QTimer*& t = timers_[id];
  if (!t) {
    t = new QTimer(this);
    connect(t, &QTimer::timeout, this, [this, id] { dlg_.OnTimer(id); });
  }
  t->start(static_cast<int>(ms));
}

void TrayWindow::KillTimer(unsigned id) {
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second->stop();
}

void TrayWindow::PostToMain(unsigned message) {
  QMetaObject::invokeMethod(this, [this, message] { dlg_.OnMessage(message); }, Qt::QueuedConnection);
}

bool TrayWindow::AddIcon(const std::string& tip) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (!icon_) {
    icon_ = new QSystemTrayIcon(Disc(128), this);
    icon_->setObjectName("128");
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) dlg_.OnTrayIconNotify(tray::kTrayIconId, tray::WM_LBUTTONDOWN);
      if (r == QSystemTrayIcon::Context) dlg_.OnTrayIconNotify(tray::kTrayIconId, tray::WM_RBUTTONUP);
    });
  }
  icon_->setToolTip(QString::fromUtf8(tip.c_str()));
  icon_->show();
  return icon_->isVisible();
}

void TrayWindow::RemoveIcon() {
  if (icon_) icon_->hide();
}

bool TrayWindow::RegisterHotKey(unsigned modifiers, unsigned virtualKey) {
  // One hotkey id: a new registration while one is held fails, as on Windows.
  if (hotkey_) return false;
  DWORD error = 0;
  hotkey_ = platform::GlobalHotkey::Register(modifiers, virtualKey, [this] { PostToMain(tray::WM_HOTKEY); }, &error);
  if (!hotkey_) LogPrint(2, "RegisterHotKey(%u, 0x%X) failed (%lu)\n", modifiers, virtualKey, static_cast<unsigned long>(error));
  return hotkey_ != nullptr;
}

void TrayWindow::UnregisterHotKey() { hotkey_.reset(); }

void TrayWindow::MessageBox(const std::string& text, const std::string& caption, unsigned) {
  QMessageBox* box = BuildMessageBox(text, caption, nullptr);
  RunModal(*box);
  delete box;
}

bool TrayWindow::Confirm(const std::string& text, const std::string& caption, unsigned) {
  QMessageBox* box = BuildConfirmBox(text, caption, nullptr);
  const bool ok = RunModal(*box) == QMessageBox::Ok;
  delete box;
  return ok;
}

void TrayWindow::RunPage(tray::Page page) {
  switch (page) {
    case tray::Page::Language: {
      LanguagePage language(dlg_);
      RunModal(language);
      break;
    }
    case tray::Page::Restart: {
      RestartPage restart(dlg_);
      RunModal(restart);
      break;
    }
    case tray::Page::Settings: {
      SettingsPage settings(dlg_);
      RunModal(settings);
      break;
    }
    case tray::Page::Status: {
      StatusPage status(dlg_);
      RunModal(status);
      break;
    }
    case tray::Page::Test: {
      TestDialog test;
      RunModal(test);
      break;
    }
    case tray::Page::About: {
      AboutPage about(dlg_);
      RunModal(about);
      break;
    }
    case tray::Page::Upgrade: {
      UpgradePrompt prompt(dlg_);
      RunModal(prompt);
      break;
    }
    case tray::Page::NewVersion: {
      NewVersionDialog newVersion(dlg_);
      RunModal(newVersion);
      break;
    }
    case tray::Page::NewestVersion: {
      NewestVersionDialog newest(dlg_.lang());
      RunModal(newest);
      break;
    }
  }
}

void TrayWindow::HideWindow(const std::string& title) {
  const QString t = QString::fromUtf8(title.c_str());
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && w->windowTitle() == t && w->isVisible()) w->hide();
  }
}

bool TrayWindow::WindowExists(const std::string& title) {
  const QString t = QString::fromUtf8(title.c_str());
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == t) return true;
  }
  return false;
}

void TrayWindow::TrackMenu(const std::vector<tray::MenuItem>& items) {
  QMenu* menu = BuildTrayMenu(items, nullptr);
  QAction* chosen = menu->exec(QCursor::pos());
  const unsigned id = chosen ? chosen->data().toUInt() : 0;
  delete menu;
  if (id) dlg_.OnCommand(id);
}

void TrayWindow::BringToForeground() { activateWindow(); }

bool TrayWindow::StartOwnProgram() {
  // The new copy outlives this one.
  return platform::StartProcess(platform::CurrentProgramPath(), {}, {}) != nullptr;
}

void TrayWindow::DestroyMainWindow() {
  dlg_.OnDestroy();
  QApplication::quit();
}

void TrayWindow::closeEvent(QCloseEvent* event) {
  // The window system's close goes through the tray's own close handling.
  event->ignore();
  dlg_.OnClose();
}

void TrayWindow::reject() {
  // Escape on the hidden dialog ends nothing.
}

void RunTray(int argc, char* argv[], const std::function<void(TrayWindow&)>& started) {
  tray::TrayStartup startup = tray::TrayInitInstance();
  if (!startup.run) platform::EndProcess(0);
  // Without a display the tray runs offscreen: no icon, no hotkey, the rest
  // works. A display that cannot be opened is taken as none, instead of the
  // abort of Qt's X11 platform: Qt tries its platforms in the order given.
  // The choice is the tray's own: the programs it starts choose theirs.
  const bool platformGiven = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  const bool displayGiven = !qEnvironmentVariableIsEmpty("DISPLAY");
  if (!platformGiven && displayGiven) qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
  if (!platformGiven && !displayGiven && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  if (!platformGiven) qunsetenv("QT_QPA_PLATFORM");
  if (!platformGiven && displayGiven && QGuiApplication::platformName() == "offscreen") {
    LogPrint(1, "Cannot open display %s, running without the tray icon.\n", qgetenv("DISPLAY").constData());
  }

  // The client's threads post through the window once it exists.
  static std::atomic<TrayWindow*> window{nullptr};
  tray::ClientEnv env;
  env.post = [](unsigned message) {
    if (TrayWindow* w = window.load()) w->PostToMain(message);
  };
  tray::TrayTcpClient client(env);
  window = new TrayWindow(client, startup.lang);
  if (started) started(*window.load());
  const int rc = app.exec();
  platform::EndProcess(rc);
}

}  // namespace trayui
