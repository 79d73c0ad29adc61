#include "runtime/transport/vospex/time/deadline_clock.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/clock.hpp"

namespace quorvel::vospex {
namespace {

class SystemDeadlineClock final : public DeadlineClock {
 public:
  std::int64_t wall_ms() const override { return quorvel::now_ms(); }
  Monotonic now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(Monotonic deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(deadline);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

}  // namespace

std::shared_ptr<DeadlineClock> system_deadline_clock() {
  static auto clock = std::make_shared<SystemDeadlineClock>();
  return clock;
}

ManualDeadlineClock::ManualDeadlineClock(std::int64_t wall_start_ms) : wall_(wall_start_ms) {}

std::int64_t ManualDeadlineClock::wall_ms() const {
  std::lock_guard l(m_);
  return wall_;
}

Monotonic ManualDeadlineClock::now() const {
  std::lock_guard l(m_);
  return Monotonic(mono_);
}

void ManualDeadlineClock::set_wall_ms(std::int64_t v) {
  std::lock_guard l(m_);
  wall_ = v;
}

std::size_t ManualDeadlineClock::sleepers() const {
  std::lock_guard l(m_);
  return timers_.size();
}

void ManualDeadlineClock::advance(std::chrono::milliseconds d) {
  std::lock_guard l(m_);
  wall_ += d.count();
  mono_ += d;
  for (auto& t : timers_) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<void> ManualDeadlineClock::sleep_until(Monotonic deadline) {
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Monotonic::max());
  for (;;) {
    {
      std::lock_guard l(m_);
      if (Monotonic(mono_) >= deadline) break;
      timers_.push_back(t);
    }
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard l(m_);
      timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    t->expires_at(Monotonic::max());
  }
}

}  // namespace quorvel::vospex
