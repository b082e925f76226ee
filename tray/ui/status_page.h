#pragma once
// Device status page (dialog 138) and the empty test dialog (146). Controls
// carry their resource ids as object names.
#include <QDialog>

#include "tray/status_page.h"

namespace trayui {

class StatusPage : public QDialog {
  Q_OBJECT
 public:
  StatusPage(tray::CVantSVRtrayDlg& main, QWidget* parent = nullptr);

 private:
  tray::CSUBDLG_Register page_;
};

// TEST_DLG: only a Chinese template, without caption.
class TestDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TestDialog(QWidget* parent = nullptr);
};

}  // namespace trayui
