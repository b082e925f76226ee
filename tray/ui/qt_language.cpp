/*
 * Keeps Qt's own texts in step with the tray's language by installing or removing one translator.
 * Static state remembers the loading attempt and what is installed, so repeated calls change
 * nothing.
 */
#include "qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "common/log.h"
#include "tray/texts.h"

namespace trayui {

void UseQtLanguage(unsigned lang) {
  // Loaded once, kept for the process; a switch installs or removes it.
  static QTranslator* chinese = nullptr;
  // Set before loading, so a missing file is looked for and logged only once.
  static bool tried = false;
  static bool installed = false;
  const bool wanted = tray::PrimaryLanguage(lang) == 4;
  if (wanted && !tried) {
    tried = true;
    auto* t = new QTranslator(QCoreApplication::instance());
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (t->load("qtbase_zh_CN", folder)) {
      chinese = t;
    } else {
      delete t;
      LogPrint(1, "Qt's Chinese texts qtbase_zh_CN.qm not found in %s.\n", folder.toUtf8().constData());
    }
  }
  // Without a loaded translation Qt's texts stay as they are.
  if (!chinese || wanted == installed) return;
  if (wanted) {
    QCoreApplication::installTranslator(chinese);
  } else {
    QCoreApplication::removeTranslator(chinese);
  }
  installed = wanted;
}

}  // namespace trayui
