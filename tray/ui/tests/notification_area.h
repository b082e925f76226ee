#pragma once
// A stand-in for a desktop's notification area on the tests' X display (the
// Xvfb run): it owns the system-tray selection, so that Qt puts the tray's icon
// up as a window of its own, and a click on that window goes through the
// window system as a user's would.
#include <memory>

class NotificationArea {
 public:
  explicit NotificationArea(const char* display = nullptr);  // nullptr: DISPLAY
  ~NotificationArea();
  NotificationArea(const NotificationArea&) = delete;
  NotificationArea& operator=(const NotificationArea&) = delete;
  // False when the display could not be opened.
  bool ok() const { return display_ != nullptr; }
  // Waits until a program asks the area to dock its icon (the system-tray
  // protocol's dock request, as Qt sends it for a shown icon).
  bool WaitForIcon(int timeoutMs);

 private:
  struct _XDisplay* display_ = nullptr;  // Xlib's Display
  unsigned long window_ = 0;
};
