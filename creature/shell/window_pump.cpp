#include "creature/shell/window_pump.hpp"

namespace quorvel::shell {

void WindowPump::attach(Handler handler, std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(handler);
  wake_ = std::move(wake);
}

void WindowPump::set_ready() {
  std::lock_guard<std::mutex> g(mu_);
  if (!ended_) ready_ = true;
}

void WindowPump::end() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  ready_ = false;
  queue_.clear();
}

bool WindowPump::post(WindowMessage message, std::uint64_t wparam) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ready_) return false;
  queue_.emplace_back(message, wparam);
  // One wake-up per batch: the drain takes everything queued so far. Woken
  // under the lock, so nothing wakes a window that has ended.
  if (!woken_ && wake_) {
    woken_ = true;
    wake_();
  }
  return true;
}

void WindowPump::drain() {
  std::deque<std::pair<WindowMessage, std::uint64_t>> batch;
  Handler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    woken_ = false;
    batch.swap(queue_);
    handler = handler_;
  }
  for (auto& [m, w] : batch) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ended_) return;
    }
    if (handler) handler(m, w);
  }
}

std::size_t WindowPump::pending() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

}  // namespace quorvel::shell
