#pragma once
// The creature window's side of the nest. Nest messages for the page arrive on
// the nest's tasks, often under the nest lock, but may only reach the page on
// the window's thread: the outbox holds them in between, coalesced and
// bounded, and hands them out in batches. The window side also starts and
// stops the nest by the mesh choice and the residence, builds the mesh items of
// the tray menu, applies the user's choice among them and shows one balloon per
// pairing request. Nothing here touches a window: the seams are functions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::nest {

class Nest;

inline constexpr std::size_t kOutboxControls = 256;
inline constexpr std::size_t kOutboxFrames = 1024;
inline constexpr std::size_t kOutboxFrameBytes = 16u << 20;
inline constexpr std::size_t kBatchTexts = 64;
inline constexpr std::size_t kBatchBytes = 2u << 20;
inline constexpr std::chrono::milliseconds kResetQuiet{30000};
inline constexpr std::size_t kMenuDevices = 32;

// The nest messages for the page, between the nest's tasks and the window thread.
class NestOutbox {
 public:
  explicit NestOutbox(const Clock* clock = nullptr) : clock_(clock ? clock : &system_clock()) {}

  struct Pushed {
    std::optional<std::string> dropped_cord;  // its parts could not be kept
    bool reset = false;                       // the controls overflowed
    bool post = false;                        // no delivery is on its way yet
  };
  Pushed push(const Json& message);

  struct Batch {
    std::vector<std::string> texts;
    bool more = false;
  };
  Batch take();

  // True while a reset waits for the page or the nest is held off after one.
  bool quiet();
  Clock::Monotonic clock() const { return clock_->monotonic(); }

 private:
  struct Control {
    std::string key, text;
  };
  struct Frame {
    std::string cord, text;
  };
  void drop_frames_locked(std::string_view cord);

  const Clock* clock_;
  std::mutex mu_;
  std::string state_;
  std::deque<Control> controls_;
  std::deque<Frame> frames_;
  std::size_t frame_bytes_ = 0;
  bool reset_ = false;
  Clock::Monotonic quiet_until_{};
  bool posted_ = false;
};

// What the window needs of the nest; `control_of` adapts the real one.
struct PendingPairing {
  std::string device_id, name, code;
};
struct PairedDevice {
  std::string device_id, name;
};
class NestControl {
 public:
  virtual ~NestControl() = default;
  virtual Result<void> start() = 0;
  virtual void stop() = 0;
  virtual void tick() = 0;
  virtual bool enabled() = 0;
  virtual std::optional<PendingPairing> pending() = 0;
  virtual void decide(std::string_view device_id, bool accept, std::string_view klass) = 0;
  virtual std::vector<PairedDevice> devices() = 0;
  virtual void forget(std::string_view device_id) = 0;
  virtual void overflow(std::string_view cord) = 0;
};
std::unique_ptr<NestControl> control_of(Nest& nest);

// The mesh words, Portuguese or English.
struct MeshWords {
  std::string_view mesh, pending, accept_owner, accept_family, refuse, forget, balloon;
};
const MeshWords& mesh_words(bool portuguese);
// Portuguese when the user's first language name starts with "pt".
bool portuguese_language(std::string_view first_language_name);
// Each "%s" in turn takes the next value; values are never scanned again.
std::string fill_words(std::string_view words, std::initializer_list<std::string_view> values);

// A tray menu item of the mesh as the menu reports it.
enum MeshItem : unsigned {
  kItemPending = 0,
  kItemMesh = 5,
  kItemAcceptOwner = 6,
  kItemAcceptFamily = 7,
  kItemRefuse = 8,
  kItemForgetFirst = 100,
};
struct MenuItem {
  unsigned id = 0;
  std::string text;
  bool checked = false;
  bool grayed = false;
};
struct NestMenu {
  std::vector<MenuItem> items;
  std::vector<PairedDevice> devices;  // what the forget items stand for
};

// The window's seams; the window posts its delivery message through `post`
// and runs `later` work on a task of its own, never on the caller's.
struct NestSeams {
  std::function<void(bool changed)> post;
  std::function<void(const std::string& script)> evaluate;
  std::function<void(const std::string& text)> balloon;
  std::function<void(std::function<void()>)> later;
  std::function<void(const std::string&)> log;
  std::function<bool()> residing;
  std::function<bool()> mesh_chosen;
  std::function<Result<void>(bool on)> choose_mesh;
  bool portuguese = false;
};

class NestWindow {
 public:
  // `nest` may be null: a window without the nest store has no mesh.
  NestWindow(NestControl* nest, NestSeams seams, const Clock* clock = nullptr);

  // Any task, also under the nest lock.
  void tell_nest(const Json& message);
  void nest_changed();
  // Window thread.
  void deliver_nest(bool changed);
  void nest_tick();
  void set_mesh(bool on);
  NestMenu nest_menu();
  bool nest_chosen(unsigned id, const std::vector<PairedDevice>& devices);

  NestOutbox& outbox() { return outbox_; }

 private:
  bool mesh_on() const;

  NestControl* nest_;
  NestSeams seams_;
  NestOutbox outbox_;
  std::string told_;
  // The user's switch when the choice could not be written.
  std::optional<bool> mesh_override_;
};

}  // namespace quorvel::nest
