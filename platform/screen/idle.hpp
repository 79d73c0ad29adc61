#pragma once
// Time since the user's last input on this X display; 0 when it cannot be told.
#include <chrono>

namespace quorvel::platform {
std::chrono::milliseconds idle_for();
}
