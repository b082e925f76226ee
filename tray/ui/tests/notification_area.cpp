/*
 * Claims the system-tray selection of an X display with a 1x1 window that is never mapped, then
 * polls its own connection for a dock request.
 */
#include "notification_area.h"

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

NotificationArea::NotificationArea(const char* display) : display_(XOpenDisplay(display)) {
  if (!display_) return;
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
  // The name ends in the screen number, for example _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  XSetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False), window_, CurrentTime);
  // Waits until the server has handled the claim.
  XSync(display_, False);
}

NotificationArea::~NotificationArea() {
  if (!display_) return;
  // Destroying the owner window also gives up the selection.
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool NotificationArea::WaitForIcon(int timeoutMs) {
  if (!display_) return false;
  const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
  constexpr long kRequestDock = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == kRequestDock)
        return true;
    }
    // Checked after the queue is drained, so a timeout of 0 still sees waiting events.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
