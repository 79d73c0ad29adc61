#pragma once
// The stains on the creature window's run: the page's stain texts, the
// layer's sounds on the effect mixer, the body from the companion, overlays
// on this desktop and stains.json in the home. `hook` fills the window's
// hooks before the window is made; `open` runs once it is shown (the
// overlays restack below its frame, so they need its X window).
#include <functional>
#include <memory>
#include <string_view>

#include "creature/desk/listener.hpp"
#include "creature/desk/stain_layer.hpp"
#include "creature/desk/voices.hpp"

namespace quorvel::home {
class Home;
}
namespace quorvel::platform {
class WindowPort;
}

namespace quorvel::shell {

class CreatureWindow;
class DriftCompanion;
struct WindowHooks;

// The layer's voices on the window's effect mixer; `wake` starts its output.
class MixerStainSound final : public desk::StainSound {
 public:
  MixerStainSound(desk::VoiceMixer& mixer, std::function<void()> wake) : mixer_(mixer), wake_(std::move(wake)) {}
  void effect(std::string_view name, std::uint32_t seed, double intensity, double pan) override;
  bool start_vacuum(std::uint32_t seed) override;
  void drive_vacuum(double flow, double progress, double pan) override;
  // The mixer holds the only strong reference: a dropped voice is gone here too.
  bool vacuum_playing() override { return !vacuum_.expired(); }
  void stop_vacuum() override;
  // The window's sound switch mutes the mixer itself.
  void set_muted(bool) override {}
  void close() override { stop_vacuum(); }

 private:
  desk::VoiceMixer& mixer_;
  std::function<void()> wake_;
  std::weak_ptr<desk::VacuumVoice> vacuum_;
};

struct WindowStainsSetup {
  home::Home& home;
  platform::WindowPort& view;
  DriftCompanion& companion;
  desk::VoiceMixer& mixer;
  std::function<void()> wake_output;
  std::function<bool()> residence;
};

class WindowStains {
 public:
  explicit WindowStains(WindowStainsSetup setup);
  ~WindowStains();
  WindowStains(const WindowStains&) = delete;
  WindowStains& operator=(const WindowStains&) = delete;

  void hook(WindowHooks& hooks, desk::ListenerRoutes& routes);
  // Window shown, loop not yet running (reads the device seed from the home).
  void open(CreatureWindow& window);

 private:
  struct Parts;
  std::unique_ptr<Parts> p_;
};

}  // namespace quorvel::shell
