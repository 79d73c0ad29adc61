/*
 * Builds the nest, its control and the window side, and carries news between them and the window.
 * A nest change posts WindowMessage::nest, whose hook reaches deliver(), and a parameter of 1 also
 * rebuilds the tray menu. Tasks given to later() run in order on one worker thread. The window
 * pointer is guarded by post_mu_ and cleared at stop or destruction; posts made without a window
 * are dropped.
 */
#include "creature/shell/window_nest.hpp"

#include <utility>

#include "creature/home/log.hpp"

namespace quorvel::shell {

nest::NestStore home_nest_store(home::Home& h) {
  return {[&h] { return h.nest_key(); }, [&h] { return h.nest_devices(); },
          [&h](std::string_view bytes) { return h.keep_nest_devices(bytes); }};
}

WindowNest::WindowNest(WindowNestSeams seams) : seams_(std::move(seams)) {
  task_thread_ = std::thread([this] {
    std::unique_lock<std::mutex> g(task_mu_);
    for (;;) {
      task_cv_.wait(g, [this] { return tasks_closed_ || !tasks_.empty(); });
      // Returns only once the queue is empty, so tasks queued before closing still run.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, so that it can call later() itself without deadlock.
      g.unlock();
      task();
      g.lock();
    }
  });
  // The page function is not called before the nest starts, by when the window side exists.
  nest_ = std::make_unique<nest::Nest>(
      seams_.store, [this](const Json& m) { side_->tell_nest(m); }, [this] { side_->nest_changed(); },
      seams_.residing);
  control_ = nest::control_of(*nest_);
  nest::NestSeams s;
  s.post = [this](bool changed) {
    // Held across the post, so stop() cannot clear the window between the check and its use.
    std::lock_guard<std::mutex> g(post_mu_);
    if (window_) window_->post(WindowMessage::nest, changed ? 1 : 0);
  };
  s.evaluate = seams_.run_script;
  s.balloon = [this](const std::string& text) {
    if (tray_) tray_->tell_balloon(text);
  };
  s.later = [this](std::function<void()> task) { later(std::move(task)); };
  s.residing = seams_.residing;
  // Without choices the mesh reads as off, and choosing it succeeds but stores nothing.
  WindowChoices* choices = seams_.choices;
  s.mesh_chosen = [choices] { return choices && choices->chosen("mesh"); };
  s.choose_mesh = [choices](bool on) -> Result<void> {
    if (!choices) return {};
    return choices->choose("mesh", on);
  };
  s.portuguese = seams_.portuguese;
  side_ = std::make_unique<nest::NestWindow>(control_.get(), std::move(s));
}

WindowNest::~WindowNest() {
  {
    std::lock_guard<std::mutex> g(post_mu_);
    window_ = nullptr;
  }
  tray_ = nullptr;
  {
    std::lock_guard<std::mutex> g(task_mu_);
    tasks_closed_ = true;
  }
  task_cv_.notify_all();
  // The worker finishes the queued tasks while the nest and the window side still exist.
  task_thread_.join();
  // The nest's own tasks end with it; they may still tell the window side.
  nest_.reset();
  control_.reset();
  side_.reset();
}

void WindowNest::later(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(task_mu_);
    if (tasks_closed_) return;
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();
}

void WindowNest::hook(WindowHooks& hooks, desk::ListenerRoutes& routes) {
  hooks.nest_tick = [this] { side_->nest_tick(); };
  hooks.nest = [this](std::uint64_t wparam) { deliver(wparam); };
  hooks.stop_nest = [this] { stop(); };
  routes.nest = [this](std::string_view text) { nest_->hear(text); };
}

void WindowNest::attach(CreatureWindow& window) {
  std::lock_guard<std::mutex> g(post_mu_);
  window_ = &window;
}

void WindowNest::set_tray(Tray* tray) { tray_ = tray; }

void WindowNest::deliver(std::uint64_t wparam) {
  bool changed = wparam == 1;
  side_->deliver_nest(changed);
  // A pairing asked or decided, a device kept or forgotten: the menu follows.
  if (changed && tray_) tray_->refresh(tray_->absorbing(), tray_->sound());
}

void WindowNest::stop() {
  {
    // Cleared before nest_->stop(), so whatever the nest posts while stopping is dropped.
    std::lock_guard<std::mutex> g(post_mu_);
    window_ = nullptr;
  }
  tray_ = nullptr;
  nest_->stop();
}

NestItems WindowNest::tray_items() {
  return [this] {
    auto menu = side_->nest_menu();
    // Keeps the devices behind the menu just built, so tray_choice() resolves an id against what
    // the user saw rather than a newer list.
    menu_devices_ = std::move(menu.devices);
    std::vector<TrayItem> items;
    for (auto& m : menu.items) {
      // The mesh switch is tested first, so it stays a check item even when grayed.
      auto kind = m.id == nest::kItemMesh ? TrayItemKind::check
                  : m.grayed              ? TrayItemKind::grayed
                                          : TrayItemKind::plain;
      items.push_back({static_cast<int>(m.id), kind, std::move(m.text), m.checked});
    }
    return items;
  };
}

NestChoice WindowNest::tray_choice() {
  // The test comes before the cast, which would turn -1 into 4294967295.
  return [this](int id) { return id > 0 && side_->nest_chosen(static_cast<unsigned>(id), menu_devices_); };
}

}  // namespace quorvel::shell
