#include "creature/shell/dead_space_timer.hpp"

#include <cstdio>

#include "creature/home/log.hpp"

namespace quorvel::shell {

DelayedAction::DelayedAction(std::chrono::milliseconds delay, std::function<void()> action) {
  thread_ = std::thread([this, delay, action = std::move(action)] {
    {
      std::unique_lock<std::mutex> g(mu_);
      if (cv_.wait_for(g, delay, [&] { return cancelled_; })) return;
    }
    action();
  });
}

DelayedAction::~DelayedAction() {
  {
    std::lock_guard<std::mutex> g(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void release_dead_space_logged(home::Home& home) {
  auto released = home.release_dead_space();
  if (!released.ok() || *released == 0) return;
  char buf[96];
  std::snprintf(buf, sizeof buf, "espaco morto dos bancos devolvido ao disco: %.1f MB",
                static_cast<double>(*released) / 1048576.0);
  home::log_line(buf);
}

}  // namespace quorvel::shell
