// The tray's windows offscreen (or under Xvfb with captures): titles, and each
// control found by its resource id with its text, order and state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>


#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "common/registry.h"
#include "notification_area.h"
#include "pages.h"
#include "settings_page.h"
#include "status_page.h"
#include "test_support.h"
#include "tray/messages.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"
#include "tray/upgrade.h"
#include "telvaro/telvaro.h"
#include "testsupport/object_storage.h"
#include "testsupport/test_signer.h"
#include "tray_window.h"
#include "upgrade_pages.h"

// Font configuration and the session bus keep caches for the life of the
// process; the leak check of sanitizer builds leaves those libraries out.
extern "C" const char* __lsan_default_suppressions() {
  // One suppression per line; a leak is dropped when its stack passes through the named library.
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

using namespace tray;

// Creates the one QApplication on first use and returns the same object afterwards. It is never
// deleted, and argc and argv are static because QApplication keeps referring to them for its whole
// life.
QApplication* App() {
  static QApplication* app = [] {
    // Has to come before the QApplication, which picks its platform plugin when it is built. A
    // value that is already set, such as xcb, wins.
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
  // Lets pending layout and paint events run first, so the picture shows the finished widget.
  QApplication::processEvents();
  // A failing ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_TRUE(w->grab().save(QString(dir) + "/" + name + ".png")) << name.toStdString();
}

// Port 0 lets the system pick a free port. The listener is not kept, only its number, so nobody is
// expected to answer there.
uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

// Runs each test with the language as parameter: a registry file in the test's own folder, a
// client that finds no server, and a main window built on that client.
class TrayUiTest : public InstallDirTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    InstallDirTest::SetUp();
    // Set before the client and the window exist, so that whatever they read from the registry
    // comes from this file.
    setenv(platform::kRegistryPathEnv, (dir_ / "registry.db").c_str(), 1);
    App();
    ClientEnv env;
    // With nothing listening on these ports the client stays unconnected, which the test of the
    // no-connection box depends on.
    env.ports = {ClosedPort(), ClosedPort(), ClosedPort()};
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    window = std::make_unique<trayui::TrayWindow>(*client, GetParam());
  }
  void TearDown() override {
    // The window was built on a reference to the client, so it goes first.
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
  // ASSERT cannot be used in a function that returns a value, so a missing control records a
  // failure here and yields null. The search goes through all levels below parent and matches both
  // type and id.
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
  // Stored before the page is built, as the page takes its first state from the registry.
  // Modifiers 3 with 'A' show as "Alt + Ctrl + A", mode 2 selects the second action, "3D-2DZ", and
  // ELAC mode 0 the first entry, "2D".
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
  // children() holds the direct children in the order they were created, so this comparison fixes
  // the order in which the page creates its controls. The layout is no widget, and widgets without
  // an id are left out.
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
    // One of the casts fits each control; the check box is read as a QAbstractButton, like the
    // push buttons. A control of another type would leave the string empty and fail the
    // comparison.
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
  // With an input method enabled, key presses could go into composing text instead of reaching the
  // capture as keys.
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
  // A widget has the focus only while its window is the active one, so the page is activated and
  // the events are delivered before hasFocus() is checked.
  QApplication::setActiveWindow(&page);
  QApplication::processEvents();
  ASSERT_TRUE(edit->hasFocus());
  QTest::keyPress(edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(edit->text(), "Alt + Ctrl + K");
  // Alt counts 1 and Ctrl 2, hence 3 for both. For letters the key code equals the capital's
  // character code, 0x4B for K.
  EXPECT_EQ(page.control().capturedModifiers, 3u);
  EXPECT_EQ(page.control().capturedKey, 0x4Bu);
  QTest::keyRelease(edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  // Letting go of the keys must not clear or change the captured combination.
  EXPECT_EQ(edit->text(), "Alt + Ctrl + K");
  QTest::keyPress(edit, Qt::Key_Semicolon, Qt::ControlModifier);
  EXPECT_EQ(edit->text(), "Ctrl + ;");
  // Qt's own code for this key is the character code 0x3B; the page keeps the Windows virtual-key
  // code, 0xBA, instead.
  EXPECT_EQ(page.control().capturedKey, 0xBAu);
  // A letter without a modifier is no hotkey, so it empties the edit rather than leaving the
  // previous combination.
  QTest::keyPress(edit, Qt::Key_D);
  EXPECT_EQ(edit->text(), "");
  // Escape stays in the edit: the page is still open.
  QTest::keyPress(edit, Qt::Key_Escape);
  // An Escape that reached QDialog would reject the page and hide it.
  EXPECT_TRUE(page.isVisible());
}

TEST_P(TrayUiTest, MenuHoldsItsItemsAsTheFeatureAllows) {
  for (int show3d : {0, 1}) {
    // Set before BuildMenu(), which is called anew in each round, so each menu reflects the value
    // of its own round.
    window->dlg().features.show3d = show3d;
    std::unique_ptr<QMenu> menu(trayui::BuildTrayMenu(window->dlg().BuildMenu(), nullptr));
    QStringList ids, texts;
    for (QAction* a : menu->actions()) {
      ids << (a->isSeparator() ? "-" : a->objectName());
      texts << a->text();
      EXPECT_TRUE(a->isEnabled());
      EXPECT_TRUE(a->isVisible());
    }
    // The full list, with "-" for the separator. Without the 3D feature the entry at index 3,
    // 32798 or Settings, drops out, while the separator at index 2 stays.
    QStringList expectedIds{"32792", "32783", "-", "32798", "32779", "32782"};
    QStringList expectedTexts = chinese() ? QStringList{"语言/Language", "设备状态", "", "设置", "重启服务", "关于"}
                                          : QStringList{"Language/语言", "Status", "", "Settings", "Restart", "About"};
    if (!show3d) {
      expectedIds.removeAt(3);
      expectedTexts.removeAt(3);
    }
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(texts, expectedTexts);
    // popup() returns at once, unlike exec(), so the test can capture the menu and hide it again
    // itself.
    menu->popup(QPoint(10, 10));
    QApplication::processEvents();
    Capture(menu.get(), QString("menu_140_3dshow%1").arg(show3d) + Suffix());
    menu->hide();
  }
}

TEST_P(TrayUiTest, NoConnectionBox) {
  // Status while not connected: the host runs the box modally.
  QString shownText, shownTitle, shownButton;
  // OnCommand() below does not return while the box is open. The zero timer fires inside the box's
  // own event loop, notes what it shows and accepts it, which lets OnCommand() return. If no
  // message box is up, the strings stay empty and the checks fail.
  QTimer::singleShot(0, [&] {
    if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shownText = modal->text();
      shownTitle = modal->windowTitle();
      if (QAbstractButton* ok = modal->button(QMessageBox::Ok)) shownButton = ok->text();
      modal->accept();
    }
  });
  window->dlg().OnCommand(ID_MENU_STATUS);
  EXPECT_EQ(shownText, chinese() ? "未连接到NOVIQ!" : "No connection to NOVIQ!");
  EXPECT_EQ(shownTitle, " ");
  // Its button speaks the box's language, as Windows' own buttons do.
  EXPECT_EQ(shownButton, chinese() ? "确定" : "OK");
  // No language is passed in, so the button texts have to follow the language the tray is running
  // in.
  std::unique_ptr<QMessageBox> confirm(trayui::BuildConfirmBox("?", kBoxCaption, nullptr));
  EXPECT_EQ(confirm->button(QMessageBox::Cancel)->text(), chinese() ? "取消" : "Cancel");
  // The box itself, built as the host builds it.
  std::unique_ptr<QMessageBox> box(trayui::BuildMessageBox(TrayText(Text::NoConnection, lang()), kBoxCaption, nullptr));
  EXPECT_EQ(box->text(), chinese() ? "未连接到NOVIQ!" : "No connection to NOVIQ!");
  EXPECT_EQ(box->windowTitle(), " ");
  EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
  box->show();
  QApplication::processEvents();
  Capture(box.get(), "no_connection_box" + Suffix());
}

TEST_P(TrayUiTest, StatusPageShowsTheCodeOrTheNormalState) {
  // Code 3 (Y6_STATUS 0x300): the exception line and the detail.
  window->dlg().statusCode = 3;
  {
    trayui::StatusPage page(window->dlg());
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(page.objectName(), "138");
    EXPECT_EQ(page.windowTitle(), chinese() ? "设备状态" : "Status");
    auto* exception = Find<QLabel>(&page, "1052");
    auto* state = Find<QLabel>(&page, "1049");
    auto* detail = Find<QLabel>(&page, "1050");
    auto* ok = Find<QPushButton>(&page, "1077");
    ASSERT_TRUE(exception && state && detail && ok);
    EXPECT_TRUE(exception->isVisible());
    EXPECT_EQ(exception->text(), chinese() ? "设备状态异常" : "Device Exception");
    EXPECT_FALSE(state->isVisible());
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->text(), chinese() ? "错误代码：FFFC\n解决方法：IIC总线异常,请联系客服"
                                        : "Error code:FFFC\nSolutions:USBIIC Bus error, please contact customer service.");
    EXPECT_EQ(ok->text(), chinese() ? "确定" : "OK");
    Capture(&page, "status_138_code3" + Suffix());
    // The page was opened with show() and not exec(), so it still exists after the click and can
    // be asked whether it closed.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(page.isVisible());
  }
  window->dlg().statusCode = 0;
  // A second page is needed for the new code, since an existing one keeps the texts it was built
  // with.
  trayui::StatusPage page(window->dlg());
  page.show();
  QApplication::processEvents();
  EXPECT_FALSE(Find<QLabel>(&page, "1052")->isVisible());
  EXPECT_FALSE(Find<QLabel>(&page, "1050")->isVisible());
  auto* state = Find<QLabel>(&page, "1049");
  EXPECT_TRUE(state->isVisible());
  EXPECT_EQ(state->text(), chinese() ? "设备工作正常" : "Device status normal");
  Capture(&page, "status_138_normal" + Suffix());
}

TEST_P(TrayUiTest, TestDialogOpensOnCommand157) {
  // The expected title is empty, so the variable starts with another value; otherwise a dialog
  // that never opened would pass.
  QString title = "unset";
  QStringList buttons;
  QTimer::singleShot(0, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal->objectName() != "146") return;
    title = modal->windowTitle();
    for (const char* id : {"1", "2"}) {
      if (auto* b = modal->findChild<QPushButton*>(id)) buttons << b->text();
    }
    // No language suffix here: the dialog looks the same in both languages.
    Capture(modal, "test_146");
    // Rejects the dialog, which ends its loop and lets OnCommand() below return.
    QTest::mouseClick(modal->findChild<QPushButton*>("2"), Qt::LeftButton);
  });
  window->dlg().OnCommand(ID_TEST_DLG);
  EXPECT_EQ(title, "");
  EXPECT_EQ(buttons, (QStringList{"确定", "取消"}));
}

TEST_P(TrayUiTest, LanguagePageSwitchesTheLanguage) {
  trayui::LanguagePage page(window->dlg());
  page.show();
  QApplication::processEvents();
  EXPECT_EQ(page.objectName(), "157");
  EXPECT_EQ(page.windowTitle(), chinese() ? "语言" : "Language");
  auto* label = Find<QLabel>(&page, "1056");
  auto* combo = Find<QComboBox>(&page, "1055");
  ASSERT_TRUE(label && combo);
  EXPECT_EQ(label->text(), chinese() ? "语言" : "Language");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), "English");
  EXPECT_EQ(combo->itemText(1), "中文，简体");
  EXPECT_EQ(combo->currentIndex(), chinese() ? 1 : 0);
  Capture(&page, "language_157" + Suffix());

  // The current language again changes nothing.
  emit combo->activated(chinese() ? 1 : 0);
  DWORD reg = 0;
  // The test's registry starts without a stored language. That reading it still fails shows that
  // choosing the current language wrote nothing.
  EXPECT_NE(trayreg::GetRegLanguage(&reg), ERROR_SUCCESS);
  EXPECT_EQ(window->dlg().lang(), lang());

  const int other = chinese() ? 0 : 1;
  // Changing the index in code does not emit activated, so both steps are needed to act like a
  // user's choice.
  combo->setCurrentIndex(other);
  emit combo->activated(other);
  const unsigned now = chinese() ? kLangEnglish : kLangChinese;
  EXPECT_EQ(window->dlg().lang(), now);
  ASSERT_EQ(trayreg::GetRegLanguage(&reg), ERROR_SUCCESS);
  EXPECT_EQ(reg, now);
  // chinese() still tells the language the test started with, so the expected texts are swapped
  // from here on. The same page and label objects must change their texts in place.
  EXPECT_EQ(page.windowTitle(), chinese() ? "Language" : "语言");
  EXPECT_EQ(label->text(), chinese() ? "Language" : "语言");
  // Still two entries: the change of language must not append the names a second time.
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentIndex(), other);
  // The boxes opened from then on have their buttons in the new language.
  std::unique_ptr<QMessageBox> box(trayui::BuildConfirmBox("?", kBoxCaption, nullptr));
  EXPECT_EQ(box->button(QMessageBox::Ok)->text(), chinese() ? "OK" : "确定");
  EXPECT_EQ(box->button(QMessageBox::Cancel)->text(), chinese() ? "Cancel" : "取消");
}

TEST_P(TrayUiTest, RestartPageNoClosesWithoutSending) {
  trayui::RestartPage page(window->dlg());
  page.show();
  QApplication::processEvents();
  EXPECT_EQ(page.objectName(), "130");
  EXPECT_EQ(page.windowTitle(), chinese() ? "重启服务" : "Restart");
  EXPECT_EQ(Find<QLabel>(&page, "1002")->text(), chinese() ? "确定重启NOVIQ？" : "Are you sure to restart NOVIQ?");
  EXPECT_EQ(Find<QPushButton>(&page, "1027")->text(), chinese() ? "确定" : "Yes");
  auto* no = Find<QPushButton>(&page, "1054");
  ASSERT_NE(no, nullptr);
  EXPECT_EQ(no->text(), chinese() ? "取消" : "No");
  Capture(&page, "restart_130" + Suffix());
  QTest::mouseClick(no, Qt::LeftButton);
  EXPECT_FALSE(page.isVisible());
  // Rejected tells the No button from one that accepts the page.
  EXPECT_EQ(page.result(), QDialog::Rejected);
}

TEST_P(TrayUiTest, PlatformAndEyeTrackPagesAreHiddenChildren) {
  // The pages are looked up inside the main window and are not windows of their own. The main
  // window is hidden as well, so neither page can be visible.
  auto* platform = Find<QWidget>(window.get(), "135");
  auto* eyeTrack = Find<QWidget>(window.get(), "132");
  ASSERT_TRUE(platform && eyeTrack);
  EXPECT_FALSE(platform->isVisible());
  EXPECT_FALSE(eyeTrack->isVisible());
  const std::vector<std::pair<const char*, QString>> platformTexts = {
      {"1017", chinese() ? "当前平台" : "Current platform"},
      {"1018", chinese() ? "可选平台" : "Platforms"},
      {"1019", chinese() ? "确认切换" : "Switch platform"}};
  const std::vector<std::pair<const char*, QString>> eyeTrackTexts = {
      {"1009", chinese() ? "当前人眼跟踪模块" : "Current eye tracking module"},
      {"1011", chinese() ? "可选人眼跟踪模块" : "Eye tracking module list"},
      {"1016", chinese() ? "切换模块" : "Switch module"},
      {"1029", chinese() ? "切换摄像头" : "Switch camera"},
      {"1030", chinese() ? "当前摄像头" : "Current camera"}};
  // Looks a control up by id whatever its type. An absent control gives "missing", which none of
  // the expected texts equals, so the failure names the id.
  auto text = [](QWidget* parent, const char* id) {
    QWidget* w = parent->findChild<QWidget*>(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    return QString("missing");
  };
  // Each page is searched on its own because ids repeat: 1016 is the platform list on one page and
  // a button on the other.
  for (auto& [id, t] : platformTexts) EXPECT_EQ(text(platform, id), t) << id;
  for (auto& [id, t] : eyeTrackTexts) EXPECT_EQ(text(eyeTrack, id), t) << id;
  bool cameraCaption = false;
  // This caption is found by its text among all labels of the page, not by an id.
  for (QLabel* l : eyeTrack->findChildren<QLabel*>()) {
    cameraCaption |= l->text() == (chinese() ? "摄像头列表" : "Camera list");
  }
  EXPECT_TRUE(cameraCaption);

  // A platform list of three, locked: the current name shows, the list stays
  // empty, list and button are disabled.
  window->dlg().platformNameEng = "Display A";
  window->dlg().platformNameChn = "显示器 A";
  // The status goes in before the list, so the lock is already known when the list arrives and the
  // pages are refreshed.
  Json::Value w = NqsNewMessage(NQS_MSG_STATUS_WORDS, 254);
  w[NQS_KEY_STATUS_1] = 1u << 16;
  client->OnServerMessage(w, nullptr);
  Json::Value m = NqsNewMessage(NQS_MSG_PLATFORM_LIST, 254);
  m[NQS_KEY_PLATFORM_NUM] = 3;
  m[NQS_KEY_CURRENT_PLATFORM] = "PF1";
  // Builds three indexed keys with the values PF0, PF1 and PF2; the current platform, PF1, is the
  // middle one.
  for (int i = 0; i < 3; ++i) m[NqsIndexedKey(NQS_KEY_PLATFORM_PREFIX, i)] = "PF" + std::to_string(i);
  client->OnServerMessage(m, nullptr);
  // The client holds the new list by now; this message makes the window refresh the page from it.
  window->dlg().OnMessage(WM_NQ_PLATFORMS_CHANGED);
  auto* current = Find<QListWidget>(platform, "1015");
  auto* list = Find<QListWidget>(platform, "1016");
  ASSERT_TRUE(current && list);
  ASSERT_EQ(current->count(), 1);
  // The display name set on the window is shown, in the current language, and not the name PF1
  // from the message.
  EXPECT_EQ(current->item(0)->text(), chinese() ? "显示器 A" : "Display A");
  EXPECT_EQ(list->count(), 0);
  EXPECT_FALSE(list->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(platform, "1019")->isEnabled());
  // Hidden pages may not have been given a useful size yet, so they get one for the capture.
  platform->resize(300, 300);
  eyeTrack->resize(400, 300);
  Capture(platform, "platform_135" + Suffix());
  Capture(eyeTrack, "eyetrack_132" + Suffix());
}

TEST_P(TrayUiTest, UpgradeDialogsShowTheirTexts) {
  // The dialogs work in the installation folder, with a description in the
  // storage that offers 1.3.0.
  char oldCwd[4096] = {};
  // Kept so that the end of the test can go back; the working folder belongs to the whole process.
  ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // A package already in the folder, newer than the installed 1.2.8. The prompt offers this 1.2.9,
  // while the new-version dialog further down offers the 1.3.0 from the storage.
  WriteFile(dir_ / "UPD_PACKAGE" / "NQ_SetupV1.2.9.exe", "x");
  auto setVersion = [](const char* name, const std::string& text) {
    trayreg::RegWriteString(HKEY_LOCAL_MACHINE, kVersionKey, name, text.c_str(), static_cast<DWORD>(text.size()));
  };
  setVersion("NOVIQInternalVer", "1.2.8");
  setVersion("Product", "NQP1");
  setVersion("NOVIQPackageVer", "NOVIQ 1.2.8 (2026)");
  // Writes the same description whichever object is asked for, and reports success with 0. No
  // network is involved.
  Storage().download = [](const std::string&, const std::string& local) {
    WriteFile(local, "[NQP1]\nUPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=NQ_SetupV1.3.0.exe\nRELEASE_NOTE=Faster;Fixes\n");
    return 0;
  };
  auto text = [](QWidget* parent, const char* id) {
    QWidget* w = parent->findChild<QWidget*>(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
    return QString("missing");
  };
  {
    trayui::UpgradePrompt prompt(window->dlg());
    prompt.show();
    EXPECT_EQ(prompt.objectName(), "177");
    EXPECT_EQ(prompt.windowTitle(), chinese() ? "版本更新" : "Upgrade");
    EXPECT_EQ(text(&prompt, "1072"), chinese() ? "   发现新版本-V1.2.9" : "New version -V1.2.9");
    EXPECT_EQ(text(&prompt, "1063"), chinese() ? "立即更新" : "Upgrade");
    EXPECT_EQ(text(&prompt, "1073"), chinese() ? "以后再说" : "Later");
    Capture(&prompt, "upgrade_177" + Suffix());
    // Escape is "Later": the reminder starts.
    QTest::keyClick(&prompt, Qt::Key_Escape);
    // The reminder has just started, so the upgrade is not due again yet.
    EXPECT_EQ(IsUpgradeDue(), 0);
  }
  {
    trayui::AboutPage about(window->dlg());
    about.show();
    EXPECT_EQ(about.windowTitle(), chinese() ? "关于" : "About");
    EXPECT_EQ(text(&about, "1022"), chinese() ? "版本信息" : "Version Infomation");
    // The package version string is shown exactly as it is stored, in both languages.
    EXPECT_EQ(text(&about, "1051"), "NOVIQ 1.2.8 (2026)");
    EXPECT_EQ(text(&about, "1027"), chinese() ? "检查更新" : "Version Check");
    Capture(&about, "about_134" + Suffix());
  }
  {
    trayui::NewVersionDialog dialog(window->dlg());
    dialog.show();
    QApplication::processEvents();
    EXPECT_EQ(dialog.windowTitle(), chinese() ? "版本检查" : "VersionCheck");
    EXPECT_EQ(text(&dialog, "1061"), chinese() ? "发现新版本-V1.3.0" : "New version -V1.3.0");
    // Each semicolon of RELEASE_NOTE becomes a line break: "Faster;Fixes" gives two lines under
    // the heading. The heading is English in both languages.
    EXPECT_EQ(text(&dialog, "1047"), "Release note:\nFaster\nFixes\n");
    EXPECT_EQ(text(&dialog, "1063"), chinese() ? "点击更新" : "Upgrade");
    EXPECT_EQ(text(&dialog, "1064"), chinese() ? "以后再说" : "Cancel");
    // These two exist from the start but stay hidden until a download runs; the text of a hidden
    // label can still be read.
    EXPECT_FALSE(Find<QWidget>(&dialog, "1062")->isVisible());
    EXPECT_FALSE(Find<QWidget>(&dialog, "1071")->isVisible());
    EXPECT_EQ(text(&dialog, "1062"), chinese() ? "软件下载中" : "Software downloading");
    Capture(&dialog, "newversion_166" + Suffix());
  }
  {
    trayui::NewestVersionDialog newest(lang());
    newest.show();
    EXPECT_EQ(newest.windowTitle(), chinese() ? "版本检查" : "VersionCheck");
    EXPECT_EQ(text(&newest, "1057"),
              chinese() ? "当前版本已经是最新版本" : "The current version is already the latest version.");
    EXPECT_EQ(text(&newest, "1058"), chinese() ? "确定" : "OK");
    Capture(&newest, "newest_162" + Suffix());
  }
  // The storage and the working folder are shared by the whole process, so both are put back for
  // the tests that follow.
  ResetStorage();
  EXPECT_EQ(chdir(oldCwd), 0);
}

// A click on the icon while a page runs modally still opens the menu, and the
// page chosen there hides the open one. Under Xvfb, with a notification area
// for the icon and the click sent through the window system.
TEST_P(TrayUiTest, IconOpensTheMenuWhileAPageIsOpen) {
  // The click has to travel through a real window system, which the offscreen platform does not
  // have.
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under Xvfb";
  auto area = std::make_unique<NotificationArea>();
  ASSERT_TRUE(area->ok());
  // At the end the icon goes, then the area, and Qt learns of the area's end
  // before the next test asks for one.
  struct AtEnd {
    // The destructor runs on each way out of the test, also when an ASSERT returns early. Being
    // declared after area, the object is destroyed first, so f can still reset it.
    std::function<void()> f;
    ~AtEnd() { f(); }
  } atEnd{[&] {
    window.reset();
    area.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  }};
  // The window from SetUp was built before the area existed. It goes first, then a new one adds
  // its icon with the area in place.
  window.reset();
  window = std::make_unique<trayui::TrayWindow>(*client, lang());
  ASSERT_TRUE(window->dlg().iconAdded);
  QWindow* icon = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Qt shows the icon in an internal widget known only by this object name. The click is sent to
    // its native window, which is what the window system sees.
    if (w->objectName() == "QSystemTrayIconSys") icon = w->windowHandle();
  }
  ASSERT_NE(icon, nullptr);

  struct Case {
    unsigned open;
    QString openPage;
    Qt::MouseButton button;
    unsigned choose;
    QString chosenPage;
  };
  // The first case opens About (134), clicks the icon with the left button and chooses Language
  // (157). The two pages differ in every case, so their ids tell which one is on top.
  const Case cases[] = {{ID_MENU_ABOUT, "134", Qt::LeftButton, ID_MENU_LANGUAGE, "157"},
                        {ID_MENU_LANGUAGE, "157", Qt::RightButton, ID_MENU_ABOUT, "134"},
                        {ID_MENU_SETTINGS, "137", Qt::LeftButton, ID_MENU_ABOUT, "134"}};
  for (const Case& c : cases) {
    // Keeps Settings among the menu's entries in each round.
    window->dlg().features.show3d = 1;
    bool clicked = false, menuShown = false, openHidden = false, chosenShown = false;
    int ticks = 0;
    // Plays the user; each step is queued, as what it opens runs its own loop.
    QTimer user;
    // Runs every 20 ms inside whichever loop is active. The steps are: the open page appears, the
    // icon is clicked, the menu opens, an entry is chosen, the chosen page appears and is
    // rejected. The flags make sure that each step is taken once.
    QObject::connect(&user, &QTimer::timeout, [&] {
      // Looked at before the modal page, which can still be active underneath an open menu.
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        if (menuShown) return;
        menuShown = true;
        for (QAction* a : menu->actions()) {
          // Each entry carries its command id as data, so it is found without regard to its text
          // or position.
          if (a->data().toUInt() != c.choose) continue;
          const QPoint at = menu->actionGeometry(a).center();
          // The menu is the timer's context object: if it is deleted first, the click is dropped.
          // The position is copied because this lambda runs after the current one has returned.
          QTimer::singleShot(0, menu, [menu, at] { QTest::mouseClick(menu, Qt::LeftButton, {}, at); });
        }
        return;
      }
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      if (modal->objectName() == c.openPage && !clicked) {
        clicked = true;
        QTimer::singleShot(0, icon, [icon, &c] { QTest::mouseClick(icon, c.button, {}, QPoint(5, 5)); });
      } else if (modal->objectName() == c.chosenPage && clicked && !chosenShown) {
        chosenShown = true;
        for (QWidget* w : QApplication::topLevelWidgets()) {
          // The first page must still exist and be hidden. If it is not found among the windows,
          // openHidden stays false and the case fails.
          if (w->objectName() == c.openPage && w != modal) openHidden = !w->isVisible();
        }
        QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->reject(); });
      } else if (++ticks > 100) {
        // Only ticks with a page up and no step to take are counted, so this comes after about two
        // seconds (100 x 20 ms). It keeps a missing menu from blocking the test for good.
        static_cast<QDialog*>(modal)->reject();  // no menu came: give up
      }
    });
    user.start(20);
    // Returns only when the dialogs it started have closed, so the flags are final when they are
    // checked.
    window->dlg().OnCommand(c.open);
    user.stop();
    EXPECT_TRUE(clicked) << c.openPage.toStdString();
    EXPECT_TRUE(menuShown) << c.openPage.toStdString();
    EXPECT_TRUE(chosenShown) << c.openPage.toStdString();
    EXPECT_TRUE(openHidden) << c.openPage.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, TrayUiTest, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           // Gives names such as Languages/TrayUiTest.NoConnectionBox/Chinese
                           // instead of an index at the end.
                           return i.param == kLangChinese ? std::string("Chinese") : std::string("English");
                         });

}  // namespace

namespace {

using testsupport::TestSigner;

using UpgradeEndToEnd = TrayUiTest;

// About -> Version Check -> the new-version dialog -> Upgrade, against an
// object storage on 127.0.0.1: the signed package runs, an unsigned or
// wrongly signed one does not and the user is told.
TEST_P(UpgradeEndToEnd, ASignedNewerPackageIsOfferedAndStartedOthersAreNot) {
  testsupport::ObjectStorage storage;
  ASSERT_TRUE(storage.Start());
  // Set before any dialog opens, so that the requests go to the local storage.
  setenv(kTelvaroEndpointEnv, storage.Endpoint().c_str(), 1);
  char oldCwd[4096] = {};
  ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Two key pairs, but only signer's public key is put into the installation folder. A signature
  // by other is therefore well formed, yet made with a key the tray does not know.
  TestSigner signer, other;
  WriteFile(dir_ / kUpgradeSignerKeyFile, signer.PublicPem());
  for (auto [name, text] : {std::pair<const char*, const char*>{"NOVIQInternalVer", "1.2.8"}, {"Product", "NQP1"}})
    trayreg::RegWriteString(HKEY_LOCAL_MACHINE, kVersionKey, name, text, static_cast<DWORD>(strlen(text)));
  storage.Put("NOVIQ_UPD/NQP1/noviq_upgrade.cfg",
              "[NQP1]\nUPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=NQ_SetupV1.3.0.exe\nRELEASE_NOTE=Faster\n");

  struct Case {
    const char* name;
    const TestSigner* signedBy;
  };
  // Without a signer no .sig object is stored at all. Only the last case may start the package;
  // the first two must each end in one message box.
  const Case cases[] = {{"unsigned", nullptr}, {"wrong signer", &other}, {"signed", &signer}};
  for (const Case& c : cases) {
    const fs::path ran = dir_ / "ran.txt";
    // A file left by an earlier round would look like a package that ran.
    fs::remove(ran);
    // The package is a shell script that writes its arguments to ran.txt, so the file shows both
    // that it ran and how it was called.
    const std::string package = "#!/bin/sh\necho \"$*\" > '" + ran.string() + "'\n";
    storage.Put("NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe", package);
    // Takes away the signature of the round before, so that each case has only its own or none.
    fs::remove(storage.root() / "NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe.sig");
    if (c.signedBy) storage.Put("NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe.sig", c.signedBy->Sign(package));

    // Plays the user on whatever modal window is up. Each click is queued:
    // the dialog it opens runs its own loop, in which this timer goes on.
    QStringList seen, boxes;
    std::set<std::string> clicked;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      // A message box lies above the dialog that opened it, so it is dealt with first: its text is
      // noted and it is closed at once.
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        boxes << box->text();
        box->accept();
        return;
      }
      const QString id = modal->objectName();
      // The timer sees the same dialog many times, so repeats in a row count once. Coming back to
      // About after the new-version dialog would add a third entry and fail the check below.
      if (seen.isEmpty() || seen.back() != id) seen << id;
      auto click = [&](const char* button) {
        auto* b = modal->findChild<QPushButton*>(button);
        // The dialog id and the button id joined, for example "166" and "1063" to "1661063", the
        // key tested further down. Each button is pressed at most once per dialog, and a hidden
        // one is passed over until it shows again.
        const std::string key = id.toStdString() + button;
        if (!b || !b->isVisible() || clicked.count(key)) return;
        clicked.insert(key);
        QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
      };
      if (id == "134") {
        click("1027");
      } else if (id == "166" && !clicked.count("1661063")) {
        click("1063");
      } else if (id == "166") {
        click("1064");  // after a failure the buttons are back: leave
      }
    });
    user.start(20);
    // Blocks until the dialogs are closed; meanwhile the timer above does all the clicking.
    window->dlg().OnCommand(ID_MENU_ABOUT);
    user.stop();
    EXPECT_EQ(seen, (QStringList{"134", "166"})) << c.name;
    if (c.signedBy == &signer) {
      EXPECT_TRUE(boxes.isEmpty()) << c.name;
      // The package runs as a process of its own, so its output may come after the dialogs have
      // closed and is waited for. "/S" is the single argument it was given.
      EXPECT_TRUE(WaitFor([&] { return ReadFile(ran) == "/S\n"; })) << c.name;
    } else {
      // Exactly one box is expected, so a second message for the same failure would be noticed
      // too.
      EXPECT_EQ(boxes, QStringList{"Upgrade failed!"}) << c.name;
      EXPECT_FALSE(fs::exists(ran)) << c.name;
    }
  }
  const std::string signature = "NQ_SetupV1.3.0.exe.sig";
  // Shows that the signature was really requested from the storage.
  EXPECT_NE(storage.AccessLogWith(signature).find(signature), std::string::npos);
  unsetenv(kTelvaroEndpointEnv);
  EXPECT_EQ(chdir(oldCwd), 0);
}

// TEST_P goes by the name UpgradeEndToEnd, so the instantiation for both languages above does not
// cover this test. It runs in English alone, which the expected "Upgrade failed!" relies on.
INSTANTIATE_TEST_SUITE_P(English, UpgradeEndToEnd, ::testing::Values(kLangEnglish));

}  // namespace
