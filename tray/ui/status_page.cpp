/*
 * Builds a device status dialog and a small two-button test dialog from Qt widgets. The status
 * dialog first creates its labels with default texts, then lets its page_ member work out the
 * state and copies the resulting flags and strings into them. That copy happens once, in the
 * constructor, so a dialog already open does not follow later changes of the state.
 */
#include "status_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "ui_text.h"

namespace trayui {

using tray::Text;

StatusPage::StatusPage(tray::CVantSVRtrayDlg& main, QWidget* parent) : QDialog(parent), page_(main) {
  const unsigned lang = main.lang();
  setObjectName("138");
  setWindowTitle(T(Text::TitleStatus, lang));
  // 176 x 98 dialog units.
  setMinimumSize(330, 160);

  auto* exception = new QLabel(T(Text::StatusException, lang), this);
  exception->setObjectName("1052");
  exception->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  auto* state = new QLabel(T(Text::StatusNormal, lang), this);
  state->setObjectName("1049");
  state->setAlignment(Qt::AlignCenter);
  auto* detail = new QLabel(this);
  detail->setObjectName("1050");
  detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  detail->setWordWrap(true);
  // Plain text keeps Qt from taking the detail for rich text, so markup characters show as they
  // are.
  detail->setTextFormat(Qt::PlainText);
  auto* ok = new QPushButton(T(Text::StatusOk, lang), this);
  ok->setObjectName("1077");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(exception);
  layout->addWidget(state);
  layout->addWidget(detail, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addStretch();
  layout->addLayout(buttons);

  // Has to run before the lines below, which read the flags and strings it leaves in page_.
  page_.OnInitDialog();
  exception->setVisible(page_.showException);
  detail->setVisible(page_.showDetail);
  state->setVisible(page_.showState);
  // The default text stays in the label when the state line is hidden.
  if (page_.showState) state->setText(QString::fromUtf8(page_.stateText.c_str()));
  detail->setText(QString::fromUtf8(page_.detailText.c_str()));
}

TestDialog::TestDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("146");
  setWindowTitle(QString());
  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  ok->setObjectName("1");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* cancel = new QPushButton(QString::fromUtf8("取消"), this);
  cancel->setObjectName("2");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(ok);
  layout->addWidget(cancel);
}

}  // namespace trayui
