#pragma once
#include <string_view>

#include "platform/webshell/app.hpp"

namespace quorvel::runtime {

// The runtime's whole start-up. Returns the process exit status after a
// start-up failure; on success the event loop owns the process.
int run(int argc, char** argv);

// The window-event hook: closing window "main" hides it. True when handled.
bool on_main_window_event(platform::App& app, std::string_view label, platform::WindowEvent e);

}  // namespace quorvel::runtime
