/*
 * Shows the settings dialog for the hotkey, its action and the ELAC options, and leaves the
 * decisions to control_. The constructor builds the controls, fills them from the view that
 * OnInitDialog returns and only then connects them. Key events on the hotkey field pass through
 * eventFilter, which translates them to Windows terms, hands them to control_ and applies the
 * returned edit to the field.
 */
#include "settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "keymap.h"
#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "ui_text.h"

namespace trayui {

using tray::Text;

SettingsPage::SettingsPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), control_(main) {
  const unsigned lang = main.lang();
  setObjectName("137");
  setWindowTitle(T(Text::TitleSettings, lang));

  auto* hotkeyLabel = new QLabel(T(Text::SettingsHotkey, lang), this);
  hotkeyLabel->setObjectName("1043");
  hotkey_ = new QLineEdit(this);
  hotkey_->setObjectName("1038");
  // Without an input method, keystrokes arrive as plain key events instead of being taken up for
  // composing text.
  hotkey_->setAttribute(Qt::WA_InputMethodEnabled, false);
  auto* actionLabel = new QLabel(T(Text::SettingsAction, lang), this);
  actionLabel->setObjectName("1044");
  action_ = new QComboBox(this);
  action_->setObjectName("1031");
  elac_ = new QCheckBox(T(Text::SettingsElac, lang), this);
  elac_->setObjectName("1079");
  elacMode_ = new QComboBox(this);
  elacMode_->setObjectName("1032");
  auto* ok = new QPushButton(T(Text::SettingsOk, lang), this);
  ok->setObjectName("1042");
  // Keeps Enter from pressing the button while the hotkey field has the focus.
  ok->setAutoDefault(false);
  auto* cancel = new QPushButton(T(Text::SettingsCancel, lang), this);
  cancel->setObjectName("1041");
  cancel->setAutoDefault(false);

  auto* grid = new QGridLayout(this);
  grid->addWidget(hotkeyLabel, 0, 0, 1, 2);
  grid->addWidget(hotkey_, 1, 0, 1, 2);
  grid->addWidget(actionLabel, 2, 0, 1, 2);
  grid->addWidget(action_, 3, 0, 1, 2);
  grid->addWidget(elac_, 4, 0);
  grid->addWidget(elacMode_, 4, 1);
  grid->addWidget(ok, 5, 0);
  grid->addWidget(cancel, 5, 1);

  // Page start; the controls are filled without their change handlers.
  const tray::CSUBDLG_3DControl::PageView view = control_.OnInitDialog();
  hotkey_->setText(QString::fromUtf8(view.hotkeyText.c_str()));
  action_->addItems({"3D-LR", "3D-2DZ"});
  action_->setCurrentIndex(view.actionItem);
  elac_->setChecked(view.elacChecked);
  elacMode_->addItems({"2D", "3D2"});
  elacMode_->setCurrentIndex(view.elacItem);
  hotkey_->installEventFilter(this);
  // The filter captures keys only while the field has the focus, so the dialog is ready for a
  // hotkey as soon as it opens.
  hotkey_->setFocus();

  // activated and clicked report user actions only; later changes made by code would not call
  // these handlers.
  connect(action_, QOverload<int>::of(&QComboBox::activated), this,
          [this](int item) { control_.OnActionChanged(item); });
  connect(elac_, &QCheckBox::clicked, this, [this](bool checked) { control_.OnElacClicked(checked); });
  connect(elacMode_, QOverload<int>::of(&QComboBox::activated), this,
          [this](int item) { control_.OnElacModeChanged(item); });
  connect(ok, &QPushButton::clicked, this, [this] {
    // The page finishes its work before the dialog closes. Cancel closes it without calling the
    // page.
    control_.OnOK();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Captures the hotkey by turning key presses and releases into the kinds Windows reports. Alt's
// own code, 0x12, counts as a system key even if the Alt modifier is not set on its event. Events
// other than keys go to the base class.
bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != hotkey_ || !hotkey_->hasFocus()) return QDialog::eventFilter(watched, event);
  using tray::KeyEvent;
  KeyEvent kind = KeyEvent::Other;
  unsigned vk = 0;
  bool ctrl = false, alt = false;
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A key without a mapping gives 0 and is still passed on, so control_ has to cope with that
    // code.
    vk = VirtualKeyOf(key->key());
    ctrl = key->modifiers() & Qt::ControlModifier;
    alt = key->modifiers() & Qt::AltModifier;
    // A key with Alt down is a system key, as Windows reports it.
    const bool sys = alt || vk == 0x12;
    if (event->type() == QEvent::KeyPress) {
      kind = sys ? KeyEvent::SysKeyDown : KeyEvent::KeyDown;
    } else {
      kind = sys ? KeyEvent::SysKeyUp : KeyEvent::KeyUp;
    }
  } else if (event->type() != QEvent::ShortcutOverride) {
    return QDialog::eventFilter(watched, event);
  }
  if (event->type() == QEvent::ShortcutOverride) {
    // Keys go to the capture, not to shortcuts of the dialog.
    event->accept();
    // An accepted override makes Qt deliver the key as an ordinary press, which comes through this
    // filter again and is captured then.
    return false;
  }
  const tray::CaptureOutcome out = control_.PreTranslateKey(kind, vk, ctrl, alt);
  switch (out.edit) {
    case tray::CaptureOutcome::Edit::SetText:
      hotkey_->setText(QString::fromUtf8(out.text.c_str()));
      hotkey_->end(false);
      break;
    case tray::CaptureOutcome::Edit::Refresh:
      // Setting the same text again drops any selection, and end puts the cursor behind the last
      // character.
      hotkey_->setText(hotkey_->text());
      hotkey_->end(false);
      break;
    case tray::CaptureOutcome::Edit::Clear: hotkey_->clear(); break;
    case tray::CaptureOutcome::Edit::Unchanged: break;
  }
  // A consumed key stops here, so the line edit does not also type its character.
  return out.consumed || QDialog::eventFilter(watched, event);
}

}  // namespace trayui
