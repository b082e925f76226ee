#pragma once
// Qt's own texts (the standard buttons of message boxes, the edit menus) in
// the tray's language, like the system's own buttons on Windows.

namespace trayui {

// Qt's Simplified Chinese translation while the language is Chinese (primary
// language 4), Qt's built-in English otherwise. Needs the application object.
void UseQtLanguage(unsigned lang);

}  // namespace trayui
