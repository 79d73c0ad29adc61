#pragma once
// Time since the user's last input on an X display (the screen-saver
// extension), over a connection of its own so any one thread may ask.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace quorvel::platform {

class IdleWatch {
 public:
  explicit IdleWatch(std::string display_name = {});  // empty: $DISPLAY
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  // None when it cannot be told; a display that did not open is tried again.
  std::optional<std::chrono::milliseconds> idle();

 private:
  std::mutex mu_;
  std::string name_;
  Display* display_ = nullptr;
};

// The process's watch on $DISPLAY; 0 when it cannot be told.
std::chrono::milliseconds idle_for();

}  // namespace quorvel::platform
