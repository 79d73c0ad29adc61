#pragma once
// The renderer's input: one 1632-byte block of 102 four-float vectors
// (view, cursor, shape[48], state[48], fall[4]), written whole every frame.
#include <array>
#include <cstdint>
#include <vector>

namespace quorvel::desk {

inline constexpr std::size_t kGpuRecords = 48;
inline constexpr std::size_t kGpuFalls = 4;
inline constexpr std::size_t kGpuBlockFloats = 408;
inline constexpr std::size_t kGpuBlockBytes = kGpuBlockFloats * 4;
// Float offsets of the block's parts.
inline constexpr std::size_t kGpuView = 0, kGpuCursor = 4, kGpuShape = 8, kGpuState = 200, kGpuFall = 392;

struct GpuStain {
  float x = 0, y = 0, radius = 0, seed = 0, phase = 0, corroding = 0, cleaned = 0, finish = 0;
};
struct GpuFall {
  float x = 0, y = 0, radius = 0, alpha = 0;
};
using GpuBlock = std::array<float, kGpuBlockFloats>;

GpuBlock gpu_controls(const std::vector<GpuStain>& records, int pulled, const std::vector<GpuFall>& falls,
                      float width, float height, double seconds, float cursor_x, float cursor_y, float flow);

}  // namespace quorvel::desk
