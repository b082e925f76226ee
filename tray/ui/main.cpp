// NOVIQTray: the user's program of the system, in the notification area.
#include "tray_window.h"

int main(int argc, char* argv[]) { trayui::RunTray(argc, argv); }
