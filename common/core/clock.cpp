/*
 * Implements the real clock over the standard system and steady clocks.
 */
#include "common/core/clock.hpp"

namespace quorvel {

namespace {
class SystemClock final : public Clock {
 public:
  // The qualified name picks the free function; a plain now_ms() would call this method without
  // end.
  std::int64_t now_ms() const override { return quorvel::now_ms(); }
  Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& system_clock() {
  // Built on the first call and shared by all callers.
  static SystemClock clock;
  return clock;
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace quorvel
