/*
 * Replaces the store, clock, monitors, overlay windows, renderer, cursor, sound and page window
 * with in-memory versions. Tests steer them by setting public fields, and the calls they receive
 * are counted or kept for inspection. The overlay and renderer fakes belong together: each window
 * writes to a log entry under its monitor id, and the renderer uses that entry to file drawn
 * blocks under the same id. Windows and surfaces hold references into these fakes, so the fakes
 * must outlive them.
 */
#pragma once
// Doubles shared by the stain tests.
#include <cstdio>
#include <string>

#include <map>
#include <optional>
#include <vector>

#include "creature/desk/stain_field.hpp"
#include "creature/desk/stain_layer.hpp"

namespace quorvel::desk::testing {

// An in-memory stains.json that can be told to fail.
class MemoryStainStore final : public StainStore {
 public:
  std::string bytes;
  bool fail_read = false, fail_write = false;
  int writes = 0;
  Result<std::string> stains() override {
    if (fail_read) return Error("disk gone");
    return bytes;
  }
  // A failed write leaves the old bytes and the count untouched, so writes counts successful saves
  // only.
  Result<void> keep_stains(std::string_view b) override {
    if (fail_write) return Error("disk full");
    bytes = std::string(b);
    ++writes;
    return {};
  }
};

// The number fills the last 16 characters as hex and 'a' the rest: hex_id(1) is sixteen 'a's, then
// 0000000000000001. A len below 16 would make len - 16 wrap around and replace throw.
inline std::string hex_id(unsigned n, std::size_t len = 32) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  std::string s(len, 'a');
  s.replace(len - 16, 16, buf);
  return s;
}
inline std::string being(unsigned n) { return hex_id(n, 128); }

// A clock tests move by whole nanoseconds (frames of 1/60 s).
class TestClock final : public Clock {
 public:
  // Wall time and monotonic time come from one counter, so they move together. Milliseconds are
  // cut from the running total, so no fraction is lost between steps: two advances of 16,666,667
  // ns give 33 ms.
  std::int64_t now_ms() const override { return 1'800'000'000'000 + ns_ / 1'000'000; }
  Monotonic monotonic() const override { return Monotonic(std::chrono::nanoseconds(ns_)); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::int64_t ns_ = 0;
};

struct FakeMonitors final : MonitorProvider {
  std::vector<StainMonitor> list;
  std::vector<StainMonitor> monitors() override { return list; }
  // Right and bottom edges are exclusive, so a point on the border of two adjoining monitors
  // belongs to one of them. A point outside them all falls to the first in the list.
  std::optional<std::string> monitor_at(ScreenPoint p) override {
    for (const auto& m : list)
      if (p.x >= m.work.left && p.x < m.work.right && p.y >= m.work.top && p.y < m.work.bottom) return m.handle;
    if (list.empty()) return std::nullopt;
    return list.front().handle;
  }
};

// Outlives the window it describes: counts add up over reopenings for the same monitor id, and
// alive tells whether a window exists now.
struct OverlayLog {
  int opened = 0, shows = 0, hides = 0, restacks = 0, grabs = 0, releases = 0;
  bool alive = false;
  WorkArea work;
  std::vector<StainDisc> input;
};

struct FakeOverlays final : OverlayPort {
  // A std::map keeps its entries in place as others are added, which the references held by open
  // windows rely on.
  std::map<std::string, OverlayLog> log;
  bool fail = false;
  struct Window final : OverlayWindow {
    OverlayLog& l;
    explicit Window(OverlayLog& log) : l(log) {}
    ~Window() override { l.alive = false; }
    void show() override { ++l.shows; }
    void hide() override { ++l.hides; }
    void restack() override { ++l.restacks; }
    void set_input(const std::vector<StainDisc>& d) override { l.input = d; }
    void grab() override { ++l.grabs; }
    void release_grab() override { ++l.releases; }
  };
  Result<std::unique_ptr<OverlayWindow>> open(const StainMonitor& m) override {
    // The failure comes before the log is touched, so a refused open leaves no entry and no count.
    if (fail) return Error("no window");
    auto& l = log[m.id];
    ++l.opened;
    l.alive = true;
    l.work = m.work;
    return std::unique_ptr<OverlayWindow>(new Window(l));
  }
};

struct FakeRenderer final : RendererPort {
  // fail_open refuses the device and fail_surface each new surface, while lost is what the device
  // reports until the next successful open.
  bool fail_open = false, fail_surface = false, lost = false;
  bool broken = false;  // surfaces fail for good: the context would not open
  int devices = 0, exposures = 0;
  std::map<const OverlayWindow*, std::string> names;
  std::map<std::string, std::vector<GpuBlock>> drawn;  // by monitor id
  FakeOverlays* overlays = nullptr;
  struct Surface final : RenderSurface {
    std::vector<GpuBlock>& out;
    int& exposures;
    Surface(std::vector<GpuBlock>& o, int& e) : out(o), exposures(e) {}
    Result<void> draw(const GpuBlock& b) override {
      out.push_back(b);
      return {};
    }
    void exposed() override { ++exposures; }
  };
  struct Device final : RenderDevice {
    FakeRenderer& r;
    explicit Device(FakeRenderer& fr) : r(fr) {}
    Result<std::unique_ptr<RenderSurface>> surface(OverlayWindow& w, std::uint32_t, std::uint32_t) override {
      if (r.broken) return Error("no OpenGL ES 3.0 device");
      if (r.fail_surface) return Error("no surface");
      // Without overlays attached there is no monitor id to find, so all surfaces draw into the
      // one list "any".
      if (!r.overlays) return std::unique_ptr<RenderSurface>(new Surface(r.drawn["any"], r.exposures));
      // The window is recognised by the address of its log entry. The cast holds only for windows
      // made by FakeOverlays.
      for (auto& [id, l] : r.overlays->log)
        if (&static_cast<FakeOverlays::Window&>(w).l == &l)
          return std::unique_ptr<RenderSurface>(new Surface(r.drawn[id], r.exposures));
      return Error("unknown window");
    }
    bool lost() override { return r.lost; }
    bool broken() const override { return r.broken; }
    std::string backend() const override { return "warp"; }
  };
  Result<std::unique_ptr<RenderDevice>> open() override {
    if (fail_open) return Error("no OpenGL ES 3.0 device");
    ++devices;
    // A new device starts out healthy, so a test can set lost and watch the recovery; broken stays
    // set.
    lost = false;
    return std::unique_ptr<RenderDevice>(new Device(*this));
  }
};

struct FakeCursor final : CursorSource {
  ScreenPoint at{-1000, -1000};
  ScreenPoint cursor() override { return at; }
};

struct Played {
  std::string name;
  std::uint32_t seed;
  double intensity, pan;
};
struct FakeSound final : StainSound {
  std::vector<Played> effects;
  int vacuums = 0, stops = 0;
  bool playing = false, muted = false;
  double flow = 0, progress = 0;
  void effect(std::string_view n, std::uint32_t s, double i, double p) override {
    effects.push_back({std::string(n), s, i, p});
  }
  bool start_vacuum(std::uint32_t) override {
    ++vacuums;
    playing = true;
    return true;
  }
  void drive_vacuum(double f, double p, double) override { flow = f, progress = p; }
  bool vacuum_playing() override { return playing; }
  // Playing ends at once here, with no fade to wait for.
  void stop_vacuum() override { ++stops, playing = false; }
  void set_muted(bool m) override { muted = m; }
  void close() override {}
};

struct FakeWindow final : StainWindow {
  bool sound = true;
  // Has three states: active, not active, and unknown when empty.
  std::optional<bool> resident = true;
  std::string owner = being(1);
  int owner_reads = 0;
  StainView placement{100, 100, 200, 200, 96};
  StainBody shape{40, 180, {0, 0, 1000, 800}};
  std::vector<std::string> told;
  bool sound_on() override { return sound; }
  std::optional<bool> residence_active() override { return resident; }
  Result<std::string> stain_owner() override {
    ++owner_reads;
    return owner;
  }
  std::optional<StainView> view() override { return placement; }
  StainBody body() override { return shape; }
  void tell(std::string_view j) override { told.emplace_back(j); }
  // Lists the op of each told text in order, so a test can compare the sequence without the whole
  // texts. Each text must be JSON with a string "op".
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& t : told) out.push_back(parse_json(t).value()["op"].get<std::string>());
    return out;
  }
};


}  // namespace quorvel::desk::testing
