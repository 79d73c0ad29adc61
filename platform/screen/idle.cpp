#include "platform/screen/idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quorvel::platform {

// One connection of its own for the caller's thread (the window thread).
std::chrono::milliseconds idle_for() {
  thread_local Display* d = XOpenDisplay(nullptr);
  if (!d) return std::chrono::milliseconds(0);
  int ev = 0, err = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &err)) return std::chrono::milliseconds(0);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::chrono::milliseconds(0);
  std::chrono::milliseconds out(0);
  if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) out = std::chrono::milliseconds(info->idle);
  XFree(info);
  return out;
}

}  // namespace quorvel::platform
