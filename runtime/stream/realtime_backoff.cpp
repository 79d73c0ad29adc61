#include "runtime/stream/realtime_backoff.hpp"

#include <algorithm>

namespace quorvel::stream {

RealtimeBackoff::Step RealtimeBackoff::decide(Monotonic now) {
  std::lock_guard l(mu_);
  if (!next_) return Step::front;
  if (attempt_running_ || now < *next_) return Step::skip;
  attempt_running_ = true;
  return Step::background;
}

bool RealtimeBackoff::clear() const {
  std::lock_guard l(mu_);
  return !next_;
}

void RealtimeBackoff::failed(Monotonic now) {
  std::lock_guard l(mu_);
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
  next_ = now + delay_;
  attempt_running_ = false;
}

void RealtimeBackoff::succeeded() {
  std::lock_guard l(mu_);
  next_.reset();
  delay_ = std::chrono::milliseconds{0};
  attempt_running_ = false;
}

std::optional<RealtimeBackoff::Monotonic> RealtimeBackoff::next_attempt() const {
  std::lock_guard l(mu_);
  return next_;
}

std::chrono::milliseconds RealtimeBackoff::delay() const {
  std::lock_guard l(mu_);
  return delay_;
}

}  // namespace quorvel::stream
