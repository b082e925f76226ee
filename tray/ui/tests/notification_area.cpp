#include "notification_area.h"

#include <X11/Xlib.h>

#include <string>

NotificationArea::NotificationArea() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  XSetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False), window_, CurrentTime);
  XSync(display_, False);
}

NotificationArea::~NotificationArea() {
  if (!display_) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}
