#pragma once
// Runs one action after a delay on a thread of its own, unless it is
// destroyed first (the window closed): destruction wakes and joins it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "creature/home/home.hpp"

namespace quorvel::shell {

class DelayedAction {
 public:
  DelayedAction(std::chrono::milliseconds delay, std::function<void()> action);
  ~DelayedAction();
  DelayedAction(const DelayedAction&) = delete;
  DelayedAction& operator=(const DelayedAction&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// The window's release of the databases' dead space, logged in MB when at
// least one byte came back.
void release_dead_space_logged(home::Home& home);

}  // namespace quorvel::shell
