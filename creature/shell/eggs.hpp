#pragma once
// Eggs on the desktop: each egg the page lays is a small window of its own
// that flies out of the body to the bottom of the work area and waits there
// until it is clicked (its invitation goes to the clipboard) or it leaves.
// The math is in plain functions; `EggShelf` runs it on the window thread
// over an `EggWindows` port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "creature/shell/companion.hpp"
#include "platform/creaturewindow/desktop_items.hpp"

namespace quorvel::shell {

inline constexpr std::size_t kMaxEggs = 12;
inline constexpr std::size_t kMaxEggFrameText = 524'288;

// One decoded frame: premultiplied BGRA rows of side x 4 bytes, top-down
// (cairo's ARGB32 on a little-endian machine).
struct EggFrame {
  std::int32_t side = 0;
  std::vector<std::uint8_t> pixels;
};
Result<EggFrame> egg_bitmap(std::string_view base64, std::int32_t side);

struct EggMessage {
  std::string key;
  std::int32_t side = 0;
  std::int32_t every_ms = 0;
  bool fly = false;
  std::vector<std::string> frames;
};
// Types only; the ranges are the shelf's to refuse.
Result<EggMessage> read_egg_message(std::string_view json);
bool egg_key(std::string_view key);

using platform::EggHandle;

struct ScreenEgg {
  std::string key;
  EggHandle window = 0;
  std::vector<EggFrame> frames;
  std::int32_t side = 0;
  std::chrono::milliseconds every{};
  CompanionTime born{};
  std::int32_t rest_x = 0, rest_y = 0, from_x = 0, from_y = 0;
  std::optional<CompanionTime> launch, leaving;
  bool picked = false, asking = false, visible = false;
  int painted_frame = -1;
  std::int32_t painted_x = 0, painted_y = 0;
  std::uint8_t painted_alpha = 0;
};

struct EggPlace {
  std::int32_t x = 0, y = 0;
  std::uint8_t alpha = 0;
  bool finished = false;
};
// Where the egg is drawn at `now`; clears `launch` once it has landed.
EggPlace place_egg(ScreenEgg& egg, CompanionTime now);

// Uniform in [0, n) from the program's random source.
std::uint32_t random_below(std::uint32_t n);
// The resting place of a new egg of `side` beside the others, around the
// body of `box` whose window is at `left`.
using EggDraw = std::function<std::uint32_t(std::uint32_t n)>;
Point egg_spot(std::int32_t side, const platform::PixelRect& work, std::int32_t box, std::int32_t left,
               const std::vector<ScreenEgg>& eggs, const EggDraw& draw = random_below);

using platform::EggWindows;

struct EggShelfHooks {
  std::function<void(const std::string& script)> run_script;
  std::function<void(std::string_view text)> balloon;
  std::function<void(std::string_view line)> log;
  std::function<bool()> hidden;
  std::function<bool()> ready;
  std::function<CompanionTime()> now = CompanionClock::now;
};

class EggShelf {
 public:
  EggShelf(EggWindows& windows, DriftCompanion& companion, EggShelfHooks hooks);
  ~EggShelf();
  EggShelf(const EggShelf&) = delete;
  EggShelf& operator=(const EggShelf&) = delete;

  // "egg:" page texts; true when the text was one of them.
  bool hear(std::string_view text);
  Result<void> show_egg(std::string_view json);
  void frame(CompanionTime now);
  void hide_eggs();
  void close_all();
  void clicked(EggHandle h);

  const std::vector<ScreenEgg>& eggs() const { return list_; }

 private:
  void close(ScreenEgg& egg);
  ScreenEgg* find(std::string_view key);
  void log(std::string_view line);

  EggWindows& windows_;
  DriftCompanion& companion_;
  EggShelfHooks hooks_;
  std::vector<ScreenEgg> list_;
  CompanionTime next_launch_{};
};

}  // namespace quorvel::shell
