/*
 * Implements the desk's overlay, rendering, monitor and pointer interfaces on GDK, X11 and GLX.
 * `X11Overlays::open` makes a window for a monitor, and `GlxDevice::surface` takes that window's
 * native id and returns a surface drawing through a renderer shared by the whole device. Window
 * events travel the other way, to `layer_`, mostly tagged with the monitor's id. Pointer positions
 * and point lookups are converted between GDK's logical pixels and device pixels.
 */
#include "creature/desk/stain_desktop.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "platform/stainview/gl_renderer.hpp"
#include "platform/stainview/overlay_window.hpp"
#include "platform/webshell/monitor.hpp"

namespace quorvel::desk {
namespace {

// The object's address serves as an opaque key. `monitors` and `monitor_at` both build it here, so
// their handles can be compared as strings.
std::string handle_of(GdkMonitor* m) {
  // The GdkMonitor object lives as long as the monitor is plugged.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(m));
  return buf;
}

// Owns the overlay window and remembers the creature's X window id, below which `restack` places
// the overlay.
class X11Overlay final : public OverlayWindow {
 public:
  X11Overlay(std::unique_ptr<stainview::StainOverlayWindow> w, unsigned long creature)
      : w_(std::move(w)), creature_(creature) {}
  void show() override { w_->show(); }
  void hide() override { w_->hide(); }
  void restack() override { w_->restack_below(creature_); }
  void set_input(const std::vector<StainDisc>& discs) override {
    std::vector<stainview::OverlayDisc> d;
    for (const auto& s : discs) d.push_back({s.x, s.y, s.r});
    w_->set_input(d);
  }
  void grab() override { w_->grab(); }
  void release_grab() override { w_->release_grab(); }
  unsigned long native() const override { return w_->xid(); }

 private:
  std::unique_ptr<stainview::StainOverlayWindow> w_;
  unsigned long creature_;
};

// Borrows the device's renderer by reference and calls it again on destruction, so each surface
// must be gone before its `GlxDevice`.
class GlxSurface final : public RenderSurface {
 public:
  GlxSurface(stainview::GlStainRenderer& gl, unsigned long window, std::uint32_t w, std::uint32_t h)
      : gl_(gl), window_(window), w_(w), h_(h) {}
  ~GlxSurface() override { gl_.forget(window_); }
  Result<void> draw(const GpuBlock& block) override { return gl_.draw_window(window_, w_, h_, block); }
  void exposed() override { gl_.forget(window_); }

 private:
  stainview::GlStainRenderer& gl_;
  unsigned long window_;
  // The size is fixed at construction and passed to each draw; a window of another size needs a
  // new surface.
  std::uint32_t w_, h_;
};

// The renderer is opened with the first surface rather than with the device, because `open_glx`
// needs a window. Later surfaces reuse it, and until then `lost` is false and `backend` says
// "none".
class GlxDevice final : public RenderDevice {
 public:
  Result<std::unique_ptr<RenderSurface>> surface(OverlayWindow& window, std::uint32_t width,
                                                 std::uint32_t height) override {
    if (!window.native()) return Error("no X window");
    if (!gl_) {
      GdkDisplay* d = gdk_display_get_default();
      if (!d || !GDK_IS_X11_DISPLAY(d)) return Error("no X11 display");
      auto gl = stainview::GlStainRenderer::open_glx(GDK_DISPLAY_XDISPLAY(d), window.native());
      if (!gl.ok()) {
        // Only a failed renderer open marks the device broken; a missing window or display returns
        // an error and leaves the flag alone.
        broken_ = true;
        return std::move(gl).error();
      }
      gl_ = std::move(*gl);
    }
    return std::unique_ptr<RenderSurface>(new GlxSurface(*gl_, window.native(), width, height));
  }
  bool lost() override { return gl_ && gl_->lost(); }
  bool broken() const override { return broken_; }
  std::string backend() const override { return gl_ ? gl_->backend() : "none"; }

 private:
  std::unique_ptr<stainview::GlStainRenderer> gl_;
  bool broken_ = false;
};

}  // namespace

// Checks only that an X11 display exists. Failures of OpenGL itself show up later, at the first
// `surface` call.
Result<std::unique_ptr<RenderDevice>> GlxRenderer::open() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return Error("no OpenGL ES 3.0 device");
  return std::unique_ptr<RenderDevice>(new GlxDevice());
}

// Lists the monitors whose details can be read, skipping the others, and returns an empty list
// without a display.
std::vector<StainMonitor> GdkMonitors::monitors() {
  std::vector<StainMonitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    auto info = platform::read_monitor(m);
    if (!info) continue;
    const auto& w = info->work_area;
    // The work area changes from position and size to edges: x 1920 with width 1920 becomes left
    // 1920, right 3840.
    out.push_back({handle_of(m), stain_monitor_id(platform::screen_identity(*info)),
                   {w.x, w.y, w.x + w.width, w.y + w.height}, gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

// Takes a point in device pixels: at scale 2, (3000, 500) is looked up as (1500, 250).
std::optional<std::string> GdkMonitors::monitor_at(ScreenPoint p) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  // GDK works in logical pixels; every monitor here shares the display's scale.
  GdkMonitor* first = gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr;
  const int s = first ? std::max(1, gdk_monitor_get_scale_factor(first)) : 1;
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, p.x / s, p.y / s);
  if (!m) return std::nullopt;
  return handle_of(m);
}

// Goes the opposite way to `monitor_at`: at scale 2 a logical (1500, 250) is returned as (3000,
// 500). Without a display the result is a default point.
ScreenPoint GdkPointer::cursor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return {};
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  const int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return {x * s, y * s};
}

Result<std::unique_ptr<OverlayWindow>> X11Overlays::open(const StainMonitor& monitor) {
  GdkDisplay* d = gdk_display_get_default();
  int scale = 1;
  if (d && gdk_display_get_n_monitors(d) > 0)
    scale = std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(d, 0)));
  // The callbacks outlive this call, so they hold their own copy of the id instead of a reference
  // into `monitor`. They also capture `this`, so this object must outlive the windows it opens.
  const std::string id = monitor.id;
  // `layer_` is tested when an event arrives, not when the window opens, so events are dropped
  // while no layer is set.
  stainview::OverlayEvents ev{
      [this, id] { if (layer_) layer_->press(id); },
      [this] { if (layer_) layer_->release(true); },
      [this, id] { if (layer_) layer_->grab_broken(id); },
      [this, id] { if (layer_) layer_->exposed(id); },
  };
  const auto& w = monitor.work;
  auto win = stainview::StainOverlayWindow::open(
      {w.left, w.top, static_cast<int>(w.width()), static_cast<int>(w.height())}, scale, std::move(ev));
  if (!win.ok()) return std::move(win).error();
  // The creature's window id is copied now; a later change to `creature_` does not reach overlays
  // already open.
  return std::unique_ptr<OverlayWindow>(new X11Overlay(std::move(*win), creature_));
}

}  // namespace quorvel::desk
