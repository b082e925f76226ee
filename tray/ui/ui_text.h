#pragma once
// The tray's user texts, in the user's language, as Qt strings.
#include <QString>

#include "tray/texts.h"

namespace trayui {

inline QString T(tray::Text id, unsigned lang) { return QString::fromUtf8(tray::TrayText(id, lang)); }

}  // namespace trayui
