/*
 * Puts Qt widgets over the tray's page objects, which hold the state and make the decisions. A
 * constructor builds the controls, connects user actions to page methods and shows the initial
 * state. The platform and eye-tracking pages live in the main dialog object and call back through
 * updateControls when they want a redraw; list selections travel the other way through Track.
 * Signals of the tracked lists are blocked during a redraw, so that drawing does not change the
 * state being drawn.
 */
#include "pages.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "qt_language.h"
#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "ui_text.h"

namespace trayui {

using tray::Text;

namespace {

// The parent owns the new widget and deletes it, as with the other two helpers.
QLabel* Label(Text id, unsigned lang, const char* name, QWidget* parent) {
  auto* l = new QLabel(T(id, lang), parent);
  l->setObjectName(name);
  return l;
}

QListWidget* ListBox(const char* name, QWidget* parent) {
  auto* l = new QListWidget(parent);
  l->setObjectName(name);
  return l;
}

QPushButton* Button(Text id, unsigned lang, const char* name, QWidget* parent) {
  auto* b = new QPushButton(T(id, lang), parent);
  b->setObjectName(name);
  // Buttons in a QDialog are auto-default by default, which would let Enter press one of them.
  b->setAutoDefault(false);
  return b;
}

// The list box takes the page's entries, selection and enable state.
void Draw(QListWidget* w, const tray::ListBoxState& s) {
  // Clearing a list moves its current row to -1 and signals that. For a tracked list the caller
  // must block signals first, or Track would overwrite s.selected before it is read below.
  w->clear();
  for (const std::string& e : s.entries) w->addItem(QString::fromUtf8(e.c_str()));
  w->setCurrentRow(s.selected);
  w->setEnabled(s.enabled);
}

// A selection made on the list box goes back to the page's state.
void Track(QListWidget* w, tray::ListBoxState* s) {
  // The list is also the connection's context, so the connection ends with it. The state behind s
  // must live at least as long as the list.
  QObject::connect(w, &QListWidget::currentRowChanged, w, [s](int row) { s->selected = row; });
}

}  // namespace

LanguagePage::LanguagePage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), page_(main) {
  setObjectName("157");
  label_ = Label(Text::LanguageLabel, main.lang(), "1056", this);
  combo_ = new QComboBox(this);
  combo_->setObjectName("1055");
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(label_);
  layout->addWidget(combo_, 1);
  // Must come before the caption and the items are read, since it prepares the page's state for
  // them.
  page_.OnInitDialog();
  setWindowTitle(QString::fromUtf8(page_.caption.c_str()));
  Show();
  // activated fires only for a choice made by the user, so the setCurrentIndex call in Show does
  // not lead back here. Show runs even when OnSelChange returns false, which puts the box back on
  // the page's own selection.
  connect(combo_, QOverload<int>::of(&QComboBox::activated), this, [this, &main](int item) {
    if (page_.OnSelChange(item)) {
      // main.lang() is asked at the time of the change, not captured at construction, so Qt's
      // texts follow the language now in force.
      UseQtLanguage(main.lang());
      setWindowTitle(QString::fromUtf8(page_.caption.c_str()));
      label_->setText(QString::fromUtf8(page_.caption.c_str()));
    }
    Show();
  });
  // Opened by the menu or after a self-restart: it comes to the front.
  QTimer::singleShot(0, this, [this] {
    // The zero timer runs this from the event loop, after the constructor has returned; raising a
    // window that is not yet shown would have no use.
    raise();
    activateWindow();
  });
}

void LanguagePage::Show() {
  const QSignalBlocker block(combo_);
  combo_->clear();
  for (const std::string& item : page_.items) combo_->addItem(QString::fromUtf8(item.c_str()));
  // Refilling the box loses its current item, so the selection is set again from the page each
  // time.
  combo_->setCurrentIndex(page_.selected);
}

RestartPage::RestartPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), page_(main) {
  const unsigned lang = main.lang();
  setObjectName("130");
  setWindowTitle(T(Text::TitleRestart, lang));
  auto* question = Label(Text::RestartQuestion, lang, "1002", this);
  question->setAlignment(Qt::AlignCenter);
  auto* yes = Button(Text::RestartYes, lang, "1027", this);
  auto* no = Button(Text::RestartNo, lang, "1054", this);
  connect(yes, &QPushButton::clicked, this, [this] {
    // The dialog is closed as accepted before the page acts, so it is already hidden when OnYes
    // runs. For No the page is told first.
    accept();
    page_.OnYes();
  });
  connect(no, &QPushButton::clicked, this, [this] {
    page_.OnNo();
    reject();
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(question);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(yes);
  buttons->addWidget(no);
  layout->addLayout(buttons);
}

PlatformPage::PlatformPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QWidget(parent), main_(main) {
  const unsigned lang = main.lang();
  setObjectName("135");
  auto* grid = new QGridLayout(this);
  grid->addWidget(Label(Text::PlatformCurrent, lang, "1017", this), 0, 0);
  current_ = ListBox("1015", this);
  grid->addWidget(current_, 1, 0);
  grid->addWidget(Label(Text::PlatformList, lang, "1018", this), 2, 0);
  list_ = ListBox("1016", this);
  grid->addWidget(list_, 3, 0);
  switch_ = Button(Text::PlatformSwitch, lang, "1019", this);
  grid->addWidget(switch_, 4, 0);
  // The page belongs to the main dialog object, not to this widget, so Track may keep a pointer
  // into it.
  tray::CSUBDLG_Platform& page = main_.platformPage;
  Track(list_, &page.list);
  connect(switch_, &QPushButton::clicked, this, [this] { main_.platformPage.OnSwitch(); });
  // The callback captures this widget, so the page must not call it once the widget is gone.
  page.updateControls = [this] { UpdateControls(); };
  UpdateControls();
  hide();
}

void PlatformPage::UpdateControls() {
  const tray::CSUBDLG_Platform& page = main_.platformPage;
  // Only this list is tracked; current_ merely displays, so its signals reach no handler here.
  const QSignalBlocker block(list_);
  Draw(current_, page.current);
  Draw(list_, page.list);
  switch_->setEnabled(page.switchEnabled);
}

EyeTrackPage::EyeTrackPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QWidget(parent), main_(main) {
  const unsigned lang = main.lang();
  setObjectName("132");
  auto* grid = new QGridLayout(this);
  grid->addWidget(Label(Text::EyeTrackCurrentModule, lang, "1009", this), 0, 0);
  currentModule_ = ListBox("1012", this);
  grid->addWidget(currentModule_, 1, 0);
  grid->addWidget(Label(Text::EyeTrackModuleList, lang, "1011", this), 2, 0);
  modules_ = ListBox("1010", this);
  grid->addWidget(modules_, 3, 0);
  switchModule_ = Button(Text::EyeTrackSwitchModule, lang, "1016", this);
  grid->addWidget(switchModule_, 4, 0);
  // The camera list's caption has no id of its own.
  grid->addWidget(new QLabel(T(Text::EyeTrackCameraList, lang), this), 0, 1);
  cameras_ = ListBox("1028", this);
  grid->addWidget(cameras_, 1, 1);
  switchCamera_ = Button(Text::EyeTrackSwitchCamera, lang, "1029", this);
  grid->addWidget(switchCamera_, 2, 1);
  grid->addWidget(Label(Text::EyeTrackCurrentCamera, lang, "1030", this), 3, 1);
  currentCamera_ = ListBox("1025", this);
  grid->addWidget(currentCamera_, 4, 1);
  tray::CSUBDLG_EyeTrack& page = main_.eyeTrackPage;
  Track(modules_, &page.modules);
  Track(cameras_, &page.cameras);
  connect(switchModule_, &QPushButton::clicked, this, [this] { main_.eyeTrackPage.OnSwitchModule(); });
  connect(switchCamera_, &QPushButton::clicked, this, [this] { main_.eyeTrackPage.OnSwitchCamera(); });
  page.updateControls = [this] { UpdateControls(); };
  // Draws what the page already holds, as updateControls reports only later changes.
  UpdateControls();
  hide();
}

void EyeTrackPage::UpdateControls() {
  const tray::CSUBDLG_EyeTrack& page = main_.eyeTrackPage;
  // Both selectable lists are blocked until the function returns. Otherwise clearing them would
  // store -1 as the page's selection.
  const QSignalBlocker blockModules(modules_);
  const QSignalBlocker blockCameras(cameras_);
  Draw(currentModule_, page.currentModule);
  Draw(modules_, page.modules);
  switchModule_->setEnabled(page.switchModuleEnabled);
  Draw(cameras_, page.cameras);
  switchCamera_->setEnabled(page.switchCameraEnabled);
  Draw(currentCamera_, page.currentCamera);
}

}  // namespace trayui
