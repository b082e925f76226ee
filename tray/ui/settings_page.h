#pragma once
// Settings page (dialog 137): the hotkey edit with its key capture, the action
// combo, the ELAC check box and its combo. Controls carry their resource ids
// as object names.
#include <QDialog>

#include "tray/control3d.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace trayui {

class SettingsPage : public QDialog {
  Q_OBJECT
 public:
  SettingsPage(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

  tray::CSUBDLG_3DControl& control() { return control_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  tray::CSUBDLG_3DControl control_;
  QLineEdit* hotkey_ = nullptr;
  QComboBox* action_ = nullptr;
  QCheckBox* elac_ = nullptr;
  QComboBox* elacMode_ = nullptr;
};

}  // namespace trayui
