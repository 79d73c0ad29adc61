#pragma once
// A monitor as both programs' windows read it: its RandR output name, the
// EDID identity, geometry and work area in physical pixels.
#include <optional>
#include <string>

#include "platform/webshell/app.hpp"

typedef struct _GdkMonitor GdkMonitor;

namespace quorvel::platform {

// The screen's identity: name "#" device id, or the name alone.
inline std::string screen_identity(const MonitorInfo& m) {
  return m.device_id.empty() ? m.name : m.name + "#" + m.device_id;
}

// Reads a GDK monitor (X11: its output's name and EDID); nothing for null.
std::optional<MonitorInfo> read_monitor(GdkMonitor* m);

}  // namespace quorvel::platform
