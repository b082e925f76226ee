#pragma once
// Language (157), Restart (130), platform (135) and eye-tracking (132) pages.
// Controls carry their resource ids as object names.
#include <QDialog>
#include <QWidget>

#include "tray/pages.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace trayui {

class LanguagePage : public QDialog {
  Q_OBJECT
 public:
  LanguagePage(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

 private:
  void Show();
  tray::SUBDLG_LANGUAGE page_;
  QLabel* label_ = nullptr;
  QComboBox* combo_ = nullptr;
};

class RestartPage : public QDialog {
  Q_OBJECT
 public:
  RestartPage(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

 private:
  tray::CSUBDLG_General page_;
};

// Hidden children of the main dialog; they draw their page's state on each
// refresh.
class PlatformPage : public QWidget {
  Q_OBJECT
 public:
  PlatformPage(tray::CVantSVRtrayDlg& main, QWidget* parent);
  void UpdateControls();

 private:
  tray::CVantSVRtrayDlg& main_;
  QListWidget* current_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* switch_ = nullptr;
};

class EyeTrackPage : public QWidget {
  Q_OBJECT
 public:
  EyeTrackPage(tray::CVantSVRtrayDlg& main, QWidget* parent);
  void UpdateControls();

 private:
  tray::CVantSVRtrayDlg& main_;
  QListWidget* currentModule_ = nullptr;
  QListWidget* modules_ = nullptr;
  QPushButton* switchModule_ = nullptr;
  QListWidget* cameras_ = nullptr;
  QPushButton* switchCamera_ = nullptr;
  QListWidget* currentCamera_ = nullptr;
};

}  // namespace trayui
