#pragma once
// The shell's stain layer: the stored stains and drops in flight shown on
// per-monitor overlays, and the press-and-hold vacuum that cleans them. Every
// outside thing (monitors, windows, GPU, cursor, sounds, the creature window)
// comes through a narrow port, so the layer runs headless in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "creature/desk/stain_field.hpp"
#include "creature/desk/stain_gpu.hpp"
#include "creature/desk/stain_messages.hpp"

namespace quorvel::desk {

struct StainMonitor {
  std::string handle;  // the system's name for it
  std::string id;      // 64 lowercase hex digits, stored with each stain
  WorkArea work;
  bool primary = false;
};
// Hex SHA-256 of the monitor's stable screen identity.
std::string stain_monitor_id(std::string_view screen_identity);

class MonitorProvider {
 public:
  virtual ~MonitorProvider() = default;
  virtual std::vector<StainMonitor> monitors() = 0;
  // The handle of the monitor holding the point, else of the nearest one.
  virtual std::optional<std::string> monitor_at(ScreenPoint p) = 0;
};

// A disc of the overlay's input shape, in overlay pixels.
struct StainDisc {
  double x = 0, y = 0, r = 0;
  bool operator==(const StainDisc&) const = default;
};

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;  // destroys the window
  virtual void show() = 0;             // without taking focus, then restacked below the creature
  virtual void hide() = 0;
  virtual void restack() = 0;
  // Clicks reach the overlay only inside these discs; empty lets all through.
  virtual void set_input(const std::vector<StainDisc>& discs) = 0;
  virtual void grab() = 0;
  virtual void release_grab() = 0;
  // The system's window id, for a renderer drawing on it (0 when none).
  virtual unsigned long native() const { return 0; }
};

class OverlayPort {
 public:
  virtual ~OverlayPort() = default;
  virtual Result<std::unique_ptr<OverlayWindow>> open(const StainMonitor& monitor) = 0;
};

class RenderSurface {
 public:
  virtual ~RenderSurface() = default;
  virtual Result<void> draw(const GpuBlock& block) = 0;
  // The window lost its contents: the next draw paints it whole.
  virtual void exposed() {}
};

class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  virtual Result<std::unique_ptr<RenderSurface>> surface(OverlayWindow& window, std::uint32_t width,
                                                         std::uint32_t height) = 0;
  virtual bool lost() = 0;
  // True once the device showed it cannot draw at all (its context would not
  // open): the layer then stops as when the device could not be opened.
  virtual bool broken() const { return false; }
  virtual std::string backend() const = 0;  // "gpu" or "warp"
};

class RendererPort {
 public:
  virtual ~RendererPort() = default;
  virtual Result<std::unique_ptr<RenderDevice>> open() = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  virtual ScreenPoint cursor() = 0;
};

// The layer's voice mixer and effect output (a silent one until sound lands).
class StainSound {
 public:
  virtual ~StainSound() = default;
  virtual void effect(std::string_view name, std::uint32_t seed, double intensity, double pan) = 0;
  // True when the mixer took the voice.
  virtual bool start_vacuum(std::uint32_t seed) = 0;
  virtual void drive_vacuum(double flow, double progress, double pan) = 0;
  // False once the mixer has dropped the voice.
  virtual bool vacuum_playing() = 0;
  virtual void stop_vacuum() = 0;
  virtual void set_muted(bool muted) = 0;
  virtual void close() = 0;
};

// What the layer needs of the creature window.
struct StainBody {
  std::int32_t box = 0, left = 0;
  WorkArea work;
};
class StainWindow {
 public:
  virtual ~StainWindow() = default;
  virtual bool sound_on() = 0;
  // None when the window has no residence test.
  virtual std::optional<bool> residence_active() = 0;
  virtual Result<std::string> stain_owner() = 0;
  virtual std::optional<StainView> view() = 0;
  virtual StainBody body() = 0;
  // One answer for the page (a JSON text).
  virtual void tell(std::string_view json) = 0;
};

struct StainPorts {
  MonitorProvider& monitors;
  OverlayPort& overlays;
  RendererPort& renderer;
  CursorSource& cursor;
  StainSound& sound;
  StainWindow& window;
  Clock& clock;
  std::function<void(std::string_view)> log;
};

struct StainShape {
  std::string id;
  double x = 0, y = 0, radius = 0;
};
StainShape stain_shape_in(const WorkArea& work, double corrosion, const Stain& s);
// The topmost shape within 1.1 radii of the point, or none.
std::optional<std::size_t> stain_under(const std::vector<StainShape>& shapes, double x, double y);

struct StainVacuum {
  using Time = std::chrono::steady_clock::time_point;
  std::string id;
  Time started, last;
  double base = 0, mass = 0, taken = 0, flow = 0;
  // One frame: returns whether the stain is gone.
  bool step(Time now, bool held);
};

struct StainFall {
  std::string id, monitor;
  double from_x = 0, from_y = 0, to_x = 0, to_y = 0, radius = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds flight{0};
  double mass = 0;
  std::uint32_t seed = 0;
};

struct StainFinish {
  std::string monitor;
  double x = 0, y = 0, radius = 0;
  float seed = 0, phase = 0;
  std::chrono::steady_clock::time_point started;
};

class StainLayer {
 public:
  // None (logged) when there is no store or the stored field does not open.
  static std::unique_ptr<StainLayer> open(StainStore* store, const StainPorts& ports, std::string_view device_seed);
  ~StainLayer();

  // A decoded page text: true when it was a stain message.
  bool hear(const Json& doc);
  void reconcile();
  void frame();
  // From an overlay's button 1 press and release, and a broken grab.
  void press(const std::string& monitor_id);
  void release(bool release_grab);
  void grab_broken(const std::string& monitor_id);
  // An overlay's window lost what it showed.
  void exposed(const std::string& monitor_id);
  void hide();
  void close();
  void tell_state();

  const std::string& host() const { return host_; }
  StainField& field() { return *field_; }
  bool failed() const { return failed_; }
  std::size_t overlay_count() const { return overlays_.size(); }
  bool has_overlay(const std::string& monitor_id) const { return overlays_.count(monitor_id) != 0; }
  const std::optional<StainVacuum>& vacuum() const { return vacuum_; }
  std::size_t falls() const { return falls_.size(); }
  std::uint64_t frames() const { return frames_; }

 private:
  struct Overlay {
    StainMonitor monitor;
    std::unique_ptr<OverlayWindow> window;
    std::unique_ptr<RenderSurface> surface;
    std::vector<StainDisc> input;
    bool visible = false;
  };
  StainLayer(std::unique_ptr<StainField> field, const StainPorts& ports);

  std::string drop(const StainMessage& m);
  const StainMonitor* monitor_for(std::string_view id) const;
  std::vector<StainShape> shapes(const Overlay& o, std::vector<const Stain*>* stains,
                                 const std::vector<Stain>& all) const;
  void draw_overlay(Overlay& o, ScreenPoint cursor);
  void finish(Overlay& o, const StainShape& shape, const Stain& s);
  void drop_overlay(const std::string& id);
  void send(const std::string& json);
  std::chrono::steady_clock::time_point mono() const { return ports_.clock.monotonic(); }
  std::int64_t wall_ns() const { return ports_.clock.now_ms() * 1'000'000; }

  std::unique_ptr<StainField> field_;
  StainPorts ports_;
  std::string owner_, host_;
  std::unique_ptr<RenderDevice> gpu_;
  bool failed_ = false, dirty_ = true, closed_ = false;
  std::map<std::string, Overlay> overlays_;
  std::vector<StainMonitor> monitors_;
  std::vector<StainFall> falls_;
  std::vector<StainFinish> finishes_;
  std::optional<StainVacuum> vacuum_;
  std::string pressed_;
  ActEar ear_;
  std::chrono::steady_clock::time_point born_;
  std::uint64_t frames_ = 0;
  double cost_ms_ = 0;
  std::optional<std::uint64_t> rest_revision_;
  std::int64_t rest_at_ = 0;  // Unix ns from which every stored stain has corroded
};

// The window's entry: without a layer a stain message is still consumed.
bool hear_stains(StainLayer* layer, const Json& doc);
// The same from a page text (decoded here).
bool hear_stain_text(StainLayer* layer, std::string_view text);

}  // namespace quorvel::desk
