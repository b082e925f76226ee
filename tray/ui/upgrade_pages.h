#pragma once
// The upgrade prompt (177), the About page (134), the new-version dialog (166)
// and the latest-version dialog (162). Controls carry their resource ids as
// object names.
#include <QDialog>

#include "tray/upgrade.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace trayui {

class UpgradePrompt : public QDialog {
  Q_OBJECT
 public:
  UpgradePrompt(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);
  // Escape and the close box are "Later".
  void reject() override;

 private:
  tray::SUBDLG_UPGRADE page_;
};

class AboutPage : public QDialog {
  Q_OBJECT
 public:
  AboutPage(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

 private:
  tray::CSUBDLG_Version page_;
};

class NewVersionDialog : public QDialog {
  Q_OBJECT
 public:
  NewVersionDialog(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

 private:
  void Draw();
  tray::CSUBDLG_GETNEWVERSION page_;
  QLabel* title_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QLabel* downloading_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* upgrade_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class NewestVersionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit NewestVersionDialog(unsigned lang, QWidget* parent = nullptr);
};

}  // namespace trayui
