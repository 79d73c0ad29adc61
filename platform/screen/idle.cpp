/*
 * Asks the X screen-saver extension how long the user has been idle, opening the display on first
 * use and keeping it for later calls.
 */
#include "platform/screen/idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quorvel::platform {

IdleWatch::IdleWatch(std::string display_name) : name_(std::move(display_name)) {}

IdleWatch::~IdleWatch() {
  if (display_) XCloseDisplay(display_);
}

std::optional<std::chrono::milliseconds> IdleWatch::idle() {
  // Held for the whole query, since callers share one connection.
  std::lock_guard lock(mu_);
  if (!display_) display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (!display_) return std::nullopt;
  int ev = 0, err = 0;
  if (!XScreenSaverQueryExtension(display_, &ev, &err)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::chrono::milliseconds> out;
  if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info)) out = std::chrono::milliseconds(info->idle);
  XFree(info);
  return out;
}

std::chrono::milliseconds idle_for() {
  static IdleWatch watch;
  // An unknown time reads as 0, the same as input just now.
  return watch.idle().value_or(std::chrono::milliseconds(0));
}

}  // namespace quorvel::platform
