/*
 * Builds four tray dialogs whose labels and buttons are Qt widgets, while the text, progress and
 * decisions of three of them come from a page object held as a member. The constructors of those
 * three run the page's OnInitDialog before they read its fields, and button clicks go back into
 * the page. In NewVersionDialog the page also drives the view, through the callbacks repaint and
 * close. NewestVersionDialog needs only a language, because it shows fixed text and an OK button.
 */
#include "upgrade_pages.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "ui_text.h"

namespace trayui {

using tray::Text;

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.c_str()); }

QPushButton* Button(Text id, unsigned lang, const char* name, QWidget* parent) {
  auto* b = new QPushButton(T(id, lang), parent);
  b->setObjectName(name);
  return b;
}

QLabel* Label(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

// The stretch at both ends keeps the widgets centred at their own width. The row has no parent
// until the caller hands it to addLayout, which takes ownership; the widgets already belong to the
// dialog.
QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (QWidget* w : widgets) row->addWidget(w);
  row->addStretch();
  return row;
}

}  // namespace

UpgradePrompt::UpgradePrompt(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent) {
  const unsigned lang = main.lang();
  setObjectName("177");
  setWindowTitle(T(Text::TitleUpgrade, lang));
  page_.OnInitDialog(lang);
  auto* text = Label(Q(page_.newVersionText), "1072", this);
  auto* upgrade = Button(Text::UpgradeNow, lang, "1063", this);
  upgrade->setDefault(true);
  auto* later = Button(Text::UpgradeLater, lang, "1073", this);
  // accept() does not pass through reject(), so choosing the upgrade never reports OnLater to the
  // page as well.
  connect(upgrade, &QPushButton::clicked, this, [this] {
    page_.OnUpgrade();
    accept();
  });
  connect(later, &QPushButton::clicked, this, &UpgradePrompt::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addLayout(Row({upgrade, later}));
}

// The Later button is connected here too, so each way of postponing tells the page before the
// dialog closes. The base call must stay qualified, or the function would call itself.
void UpgradePrompt::reject() {
  page_.OnLater();
  QDialog::reject();
}

AboutPage::AboutPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), page_(main) {
  const unsigned lang = main.lang();
  setObjectName("134");
  setWindowTitle(T(Text::TitleAbout, lang));
  page_.OnInitDialog();
  auto* info = Label(T(Text::AboutVersionInfo, lang), "1022", this);
  auto* version = Label(Q(page_.packageVersion), "1051", this);
  auto* check = Button(Text::AboutVersionCheck, lang, "1027", this);
  // The page receives the means to close this dialog and decides itself whether and when to use
  // it.
  connect(check, &QPushButton::clicked, this, [this] { page_.OnVersionCheck([this] { accept(); }); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(info);
  layout->addWidget(version);
  layout->addLayout(Row({check}));
}

NewVersionDialog::NewVersionDialog(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), page_(main) {
  const unsigned lang = main.lang();
  setObjectName("166");
  setWindowTitle(T(Text::TitleVersionCheck, lang));
  title_ = Label(QString(), "1061", this);
  note_ = new QPlainTextEdit(this);
  note_->setObjectName("1047");
  note_->setReadOnly(true);
  downloading_ = Label(T(Text::NewVersionDownloading, lang), "1062", this);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("1071");
  progress_->setRange(0, 100);
  upgrade_ = Button(Text::NewVersionUpgrade, lang, "1063", this);
  cancel_ = Button(Text::NewVersionCancel, lang, "1064", this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(note_, 1);
  layout->addWidget(downloading_);
  layout->addWidget(progress_);
  layout->addLayout(Row({upgrade_, cancel_}));

  // Shows a new state before control returns to the page, so progress is visible even while the
  // page is busy. User input is held back during this call, so a click on Upgrade or Cancel cannot
  // re-enter the page from here.
  page_.repaint = [this] {
    Draw();
    repaint();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
  page_.close = [this] { accept(); };
  // Both callbacks are set and all widgets exist by now, so the page may redraw or close from this
  // call onwards.
  page_.OnInitDialog();
  // The note is copied once; Draw() changes only its visibility, so a later change to page_.note
  // would not appear.
  note_->setPlainText(Q(page_.note));
  Draw();
  connect(upgrade_, &QPushButton::clicked, this, [this] { page_.OnUpgrade(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { page_.OnCancel(); });
}

// Copies the page's state into the widgets and keeps none of its own, so it can run any number of
// times. The bar ignores a progress value outside 0 to 100 and keeps its previous one.
void NewVersionDialog::Draw() {
  title_->setText(Q(page_.title));
  note_->setVisible(page_.noteShown);
  downloading_->setVisible(page_.downloadingShown);
  progress_->setVisible(page_.progressShown);
  progress_->setValue(page_.progress);
  upgrade_->setVisible(page_.upgradeShown);
  cancel_->setVisible(page_.cancelShown);
}

NewestVersionDialog::NewestVersionDialog(unsigned lang, QWidget* parent) : QDialog(parent) {
  setObjectName("162");
  setWindowTitle(T(Text::TitleVersionCheck, lang));
  auto* text = Label(T(Text::NewestVersion, lang), "1057", this);
  auto* ok = Button(Text::NewestOk, lang, "1058", this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addLayout(Row({ok}));
}

}  // namespace trayui
