#pragma once
// The creature window's private messages: posted from any thread into one
// FIFO, drained on the window thread in arrival order. Messages posted before
// the window is ready are dropped, and after it was destroyed refused.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorvel::shell {

// Ours beside the table: seed (a device seed read again off the window
// thread is ready), raise (a second copy knocked), close (a stop signal).
enum class WindowMessage : std::uint32_t {
  destroy = 1, tray = 2, seen = 3, drift = 4, output = 6, reply = 7, nest = 8, seed = 9, raise = 10, close = 11
};

class WindowPump {
 public:
  using Handler = std::function<void(WindowMessage, std::uint64_t wparam)>;

  // `wake` is thread-safe and makes `drain` run on the window thread.
  void attach(Handler handler, std::function<void()> wake);
  void set_ready();
  // After WM_DESTROY: later posts are refused, queued ones dropped.
  void end();

  // Any thread. False when dropped (not ready) or refused (ended).
  bool post(WindowMessage message, std::uint64_t wparam = 0);
  // Window thread.
  void drain();
  std::size_t pending();

 private:
  std::mutex mu_;
  std::deque<std::pair<WindowMessage, std::uint64_t>> queue_;
  bool ready_ = false, ended_ = false, woken_ = false;
  Handler handler_;
  std::function<void()> wake_;
};

}  // namespace quorvel::shell
