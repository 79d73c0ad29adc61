#pragma once
// When an exchange tries the realtime connection. While it works (or was never
// tried) every exchange without a session connects first, in front of its
// command. After a failed connect (a network that drops UDP waits out the whole
// QUIC handshake limit) exchanges go straight to HTTPS; once the back-off has
// passed, one attempt runs beside them in the background. The back-off starts
// at 30 s, doubles up to 10 minutes, and a session that opens resets it.
#include <chrono>
#include <mutex>
#include <optional>

#include "common/core/clock.hpp"

namespace quorvel::stream {

class RealtimeBackoff {
 public:
  using Monotonic = Clock::Monotonic;
  static constexpr std::chrono::milliseconds kFirst{30'000};
  static constexpr std::chrono::milliseconds kLongest{600'000};

  enum class Step {
    front,       // connect before the command
    background,  // start one attempt beside the command (the caller owns it now)
    skip,        // HTTPS only
  };
  Step decide(Monotonic now);
  // True while no connect has failed since the last session opened.
  bool clear() const;

  void failed(Monotonic now);
  void succeeded();

  std::optional<Monotonic> next_attempt() const;
  std::chrono::milliseconds delay() const;

 private:
  mutable std::mutex mu_;
  std::optional<Monotonic> next_;
  std::chrono::milliseconds delay_{0};
  bool attempt_running_ = false;
};

}  // namespace quorvel::stream
