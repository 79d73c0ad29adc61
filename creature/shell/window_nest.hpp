#pragma once
// The nest as the creature window holds it: the `Nest` over the home's nest
// store, its outbox and menu, and the seams to the window, the page router and
// the tray. Built before the window (its hooks go into the window's), attached
// once the window exists, and stopped in the window's shutdown.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "creature/desk/listener.hpp"
#include "creature/home/home.hpp"
#include "creature/nest/nest.hpp"
#include "creature/nest/outbox.hpp"
#include "creature/shell/creature_window.hpp"
#include "creature/shell/tray.hpp"

namespace quorvel::shell {

struct WindowNestSeams {
  nest::NestStore store;
  WindowChoices* choices = nullptr;
  std::function<bool()> residing;
  // Window thread: scripts into the page.
  std::function<void(const std::string&)> run_script;
  bool portuguese = false;
};
// The home's nest store.
nest::NestStore home_nest_store(home::Home& h);

class WindowNest {
 public:
  explicit WindowNest(WindowNestSeams seams);
  ~WindowNest();
  WindowNest(const WindowNest&) = delete;
  WindowNest& operator=(const WindowNest&) = delete;

  // The window's nest tick, delivery and shutdown hooks and the router's nest route.
  void hook(WindowHooks& hooks, desk::ListenerRoutes& routes);
  // Where deliveries are posted; before the window's loop runs.
  void attach(CreatureWindow& window);
  // Window thread: balloons and menu refreshes go to this tray (none when null).
  void set_tray(Tray* tray);
  NestItems tray_items();
  NestChoice tray_choice();

  nest::Nest& nest() { return *nest_; }
  nest::NestWindow& window_side() { return *side_; }

 private:
  void later(std::function<void()> task);
  void deliver(std::uint64_t wparam);
  void stop();

  WindowNestSeams seams_;
  Tray* tray_ = nullptr;
  std::vector<nest::PairedDevice> menu_devices_;

  // Deliveries posted from nest tasks reach the window only until it shuts down.
  std::mutex post_mu_;
  CreatureWindow* window_ = nullptr;

  // One task of our own for the calls back into the nest that may not run
  // under its lock; joined before the nest goes.
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_closed_ = false;
  std::thread task_thread_;

  std::unique_ptr<nest::NestWindow> side_;
  std::unique_ptr<nest::Nest> nest_;
  std::unique_ptr<nest::NestControl> control_;
};

}  // namespace quorvel::shell
