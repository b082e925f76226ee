// The tray's windows offscreen (or under Xvfb with captures): titles, and each
// control found by its resource id with its text, order and state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>

#include "common/registry.h"
#include "settings_page.h"
#include "test_support.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"
#include "tray_window.h"

// Font configuration and the session bus keep caches for the life of the
// process; the leak check of sanitizer builds leaves those libraries out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

using namespace tray;

QApplication* App() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tray_ui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

// Saves a PNG of the widget when captures are asked for (the Xvfb run).
void Capture(QWidget* w, const QString& name) {
  const char* dir = std::getenv("NOVIQ_TRAY_CAPTURE_DIR");
  if (!dir) return;
  QDir().mkpath(dir);
  QApplication::processEvents();
  ASSERT_TRUE(w->grab().save(QString(dir) + "/" + name + ".png")) << name.toStdString();
}

uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

class TrayUiTest : public InstallDirTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    InstallDirTest::SetUp();
    setenv(platform::kRegistryPathEnv, (dir_ / "registry.db").c_str(), 1);
    App();
    ClientEnv env;
    env.ports = {ClosedPort(), ClosedPort(), ClosedPort()};
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    window = std::make_unique<trayui::TrayWindow>(*client, GetParam());
  }
  void TearDown() override {
    window.reset();
    client.reset();
    unsetenv(platform::kRegistryPathEnv);
    InstallDirTest::TearDown();
  }
  unsigned lang() const { return GetParam(); }
  bool chinese() const { return lang() == kLangChinese; }
  QString Suffix() const { return chinese() ? "_zh" : "_en"; }

  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<trayui::TrayWindow> window;
};

template <class W>
W* Find(QWidget* parent, const char* id) {
  W* w = parent->findChild<W*>(id);
  EXPECT_NE(w, nullptr) << id;
  return w;
}

TEST_P(TrayUiTest, MainDialogIsHiddenWithItsPageTree) {
  EXPECT_EQ(window->objectName(), "102");
  EXPECT_EQ(window->windowTitle(), "NOVIQ_tray");
  EXPECT_FALSE(window->isVisible());
  auto* tree = Find<QTreeWidget>(window.get(), "1000");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  const QStringList expected = chinese() ? QStringList{"服务平台", "人眼跟踪", "版本信息"}
                                         : QStringList{"Platform", "Eye Tracking", "Version Info"};
  const int data[] = {1333, 1334, 1337};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tree->topLevelItem(i)->text(0), expected[i]);
    EXPECT_EQ(tree->topLevelItem(i)->data(0, Qt::UserRole).toInt(), data[i]);
  }
  // The English template alone carries the disconnected line.
  QLabel* label = window->findChild<QLabel*>("1024");
  EXPECT_EQ(label != nullptr, !chinese());
  if (label) {
    EXPECT_EQ(label->text(), "Vant Server disconnected, connnecting...");
  }
  // Without a notification area the icon is retried by timer 4.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_FALSE(window->dlg().iconAdded);
  }
  Capture(window.get(), "main_dialog_102" + Suffix());
}

TEST_P(TrayUiTest, SettingsPageShowsItsControlsInOrder) {
  trayreg::SetRegHotkey(3, 'A');
  trayreg::SetRegY6Mode(2);
  trayreg::SetRegElac(1);
  trayreg::SetRegElacMode(0);
  trayui::SettingsPage page(window->dlg());
  page.show();
  QApplication::processEvents();
  EXPECT_EQ(page.objectName(), "137");
  EXPECT_EQ(page.windowTitle(), chinese() ? "设置" : "Settings");

  // Every control, in the order of the template, with its text and state.
  const std::vector<std::pair<QString, QString>> controls = {
      {"1043", chinese() ? "快捷键" : "Hotkey"},       {"1038", "Alt + Ctrl + A"},
      {"1044", chinese() ? "操作" : "Action"},         {"1031", "3D-2DZ"},
      {"1079", chinese() ? " ELAC开关" : " ELAC"},     {"1032", "2D"},
      {"1042", chinese() ? "确定" : "OK"},             {"1041", chinese() ? "取消" : "Cancel"}};
  QStringList order;
  for (QObject* child : page.children()) {
    if (!child->objectName().isEmpty() && child->isWidgetType()) order << child->objectName();
  }
  QStringList expectedOrder;
  for (auto& c : controls) expectedOrder << c.first;
  EXPECT_EQ(order, expectedOrder);
  for (auto& [id, text] : controls) {
    QWidget* w = page.findChild<QWidget*>(id);
    ASSERT_NE(w, nullptr) << id.toStdString();
    EXPECT_TRUE(w->isVisible()) << id.toStdString();
    EXPECT_TRUE(w->isEnabled()) << id.toStdString();
    QString shown;
    if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) shown = e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) shown = c->currentText();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
    EXPECT_EQ(shown, text) << id.toStdString();
  }
  auto* action = Find<QComboBox>(&page, "1031");
  ASSERT_EQ(action->count(), 2);
  EXPECT_EQ(action->itemText(0), "3D-LR");
  auto* elacMode = Find<QComboBox>(&page, "1032");
  ASSERT_EQ(elacMode->count(), 2);
  EXPECT_EQ(elacMode->itemText(1), "3D2");
  EXPECT_TRUE(Find<QCheckBox>(&page, "1079")->isChecked());
  EXPECT_FALSE(Find<QLineEdit>(&page, "1038")->testAttribute(Qt::WA_InputMethodEnabled));
  Capture(&page, "settings_137" + Suffix());
}

TEST_P(TrayUiTest, SettingsPageCapturesKeysFromQt) {
  trayui::SettingsPage page(window->dlg());
  page.show();
  QApplication::processEvents();
  auto* edit = Find<QLineEdit>(&page, "1038");
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  QApplication::setActiveWindow(&page);
  QApplication::processEvents();
  ASSERT_TRUE(edit->hasFocus());
  QTest::keyPress(edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(edit->text(), "Alt + Ctrl + K");
  EXPECT_EQ(page.control().capturedModifiers, 3u);
  EXPECT_EQ(page.control().capturedKey, 0x4Bu);
  QTest::keyRelease(edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(edit->text(), "Alt + Ctrl + K");
  QTest::keyPress(edit, Qt::Key_Semicolon, Qt::ControlModifier);
  EXPECT_EQ(edit->text(), "Ctrl + ;");
  EXPECT_EQ(page.control().capturedKey, 0xBAu);
  QTest::keyPress(edit, Qt::Key_D);
  EXPECT_EQ(edit->text(), "");
  // Escape stays in the edit: the page is still open.
  QTest::keyPress(edit, Qt::Key_Escape);
  EXPECT_TRUE(page.isVisible());
}

TEST_P(TrayUiTest, MenuHoldsItsItemsAsTheFeatureAllows) {
  for (int show3d : {0, 1}) {
    window->dlg().features.show3d = show3d;
    std::unique_ptr<QMenu> menu(trayui::BuildTrayMenu(window->dlg().BuildMenu(), nullptr));
    QStringList ids, texts;
    for (QAction* a : menu->actions()) {
      ids << (a->isSeparator() ? "-" : a->objectName());
      texts << a->text();
      EXPECT_TRUE(a->isEnabled());
      EXPECT_TRUE(a->isVisible());
    }
    QStringList expectedIds{"32792", "32783", "-", "32798", "32779", "32782"};
    QStringList expectedTexts = chinese() ? QStringList{"语言/Language", "设备状态", "", "设置", "重启服务", "关于"}
                                          : QStringList{"Language/语言", "Status", "", "Settings", "Restart", "About"};
    if (!show3d) {
      expectedIds.removeAt(3);
      expectedTexts.removeAt(3);
    }
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(texts, expectedTexts);
    menu->popup(QPoint(10, 10));
    QApplication::processEvents();
    Capture(menu.get(), QString("menu_140_3dshow%1").arg(show3d) + Suffix());
    menu->hide();
  }
}

TEST_P(TrayUiTest, NoConnectionBox) {
  // Status while not connected: the host runs the box modally.
  QString shownText, shownTitle;
  QTimer::singleShot(0, [&] {
    if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shownText = modal->text();
      shownTitle = modal->windowTitle();
      modal->accept();
    }
  });
  window->dlg().OnCommand(ID_MENU_STATUS);
  EXPECT_EQ(shownText, chinese() ? "未连接到NOVIQ!" : "No connection to NOVIQ!");
  EXPECT_EQ(shownTitle, " ");
  // The box itself, built as the host builds it.
  std::unique_ptr<QMessageBox> box(trayui::BuildMessageBox(TrayText(Text::NoConnection, lang()), kBoxCaption, nullptr));
  EXPECT_EQ(box->text(), chinese() ? "未连接到NOVIQ!" : "No connection to NOVIQ!");
  EXPECT_EQ(box->windowTitle(), " ");
  EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
  box->show();
  QApplication::processEvents();
  Capture(box.get(), "no_connection_box" + Suffix());
}

INSTANTIATE_TEST_SUITE_P(Languages, TrayUiTest, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return i.param == kLangChinese ? std::string("Chinese") : std::string("English");
                         });

}  // namespace
