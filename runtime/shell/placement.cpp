#include "runtime/shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel::runtime {

namespace {

int saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(std::clamp(v, lo, hi));
}

}  // namespace

platform::PixelRect main_window_placement(const platform::PixelRect& wa) {
  const double W = wa.width, H = wa.height;
  const double w = std::round(std::min(W * 0.86, H * 0.86 * 1.6));
  const double h = std::round(w / 1.6);
  // std::round rounds halves away from zero, as the placement rule needs.
  const double left = static_cast<double>(wa.x) + saturate(std::round((W - w) * 0.5));
  const double top = static_cast<double>(wa.y) + saturate(std::round((H - h) * 0.5));
  return {saturate(left), saturate(top), saturate(w), saturate(h)};
}

void place_main_window(platform::App& app) {
  auto mon = app.main_window_monitor();
  if (!mon) mon = app.primary_monitor();
  if (!mon) return;
  app.set_main_window_geometry(main_window_placement(mon->work_area));
}

}  // namespace quorvel::runtime
