/*
 * Packs the view, cursor, stain records and falls into the flat float block the renderer draws
 * from. Slots past the given records or falls stay zero.
 */
#include "creature/desk/stain_gpu.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::desk {

GpuBlock gpu_controls(const std::vector<GpuStain>& records, int pulled, const std::vector<GpuFall>& falls,
                      float width, float height, double seconds, float cursor_x, float cursor_y, float flow) {
  GpuBlock b{};
  // Records past the 48th are left out, so the offsets below stay inside their parts.
  const std::size_t n = std::min(records.size(), kGpuRecords);
  b[kGpuView + 0] = width;
  b[kGpuView + 1] = height;
  // Wrapped each hour to keep float precision: 3725 s becomes 125, and negative time becomes 0.
  b[kGpuView + 2] = static_cast<float>(std::fmod(std::max(0.0, seconds), 3600.0));
  b[kGpuView + 3] = static_cast<float>(n);
  b[kGpuCursor + 0] = cursor_x;
  b[kGpuCursor + 1] = cursor_y;
  b[kGpuCursor + 2] = flow;
  // An index outside the kept records becomes -1, meaning none is pulled.
  b[kGpuCursor + 3] = pulled >= 0 && static_cast<std::size_t>(pulled) < n ? static_cast<float>(pulled) : -1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const GpuStain& r = records[i];
    float* s = &b[kGpuShape + 4 * i];
    float* t = &b[kGpuState + 4 * i];
    s[0] = r.x, s[1] = r.y, s[2] = r.radius, s[3] = r.seed;
    t[0] = r.phase, t[1] = r.corroding, t[2] = r.cleaned, t[3] = r.finish;
  }
  for (std::size_t i = 0; i < std::min(falls.size(), kGpuFalls); ++i) {
    float* f = &b[kGpuFall + 4 * i];
    f[0] = falls[i].x, f[1] = falls[i].y, f[2] = falls[i].radius, f[3] = falls[i].alpha;
  }
  return b;
}

}  // namespace quorvel::desk
