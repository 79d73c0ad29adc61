#pragma once
// Size and place of the main window on its monitor's work area.
#include "platform/webshell/app.hpp"

namespace quorvel::runtime {

// At most 86% of the work area each way, ratio 1.6, centred; physical pixels,
// rounded half away from zero.
platform::PixelRect main_window_placement(const platform::PixelRect& work_area);

// Sizes and centres window "main" on its monitor (or the primary one).
void place_main_window(platform::App& app);

}  // namespace quorvel::runtime
