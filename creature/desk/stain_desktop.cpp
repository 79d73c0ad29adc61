#include "creature/desk/stain_desktop.hpp"

#include <gdk/gdk.h>

#include "platform/stainview/overlay_window.hpp"
#include "platform/webshell/monitor.hpp"

namespace quorvel::desk {
namespace {

std::string handle_of(GdkMonitor* m) {
  // The GdkMonitor object lives as long as the monitor is plugged.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(m));
  return buf;
}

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

 private:
  std::unique_ptr<stainview::StainOverlayWindow> w_;
  unsigned long creature_;
};

}  // namespace

std::vector<StainMonitor> GdkMonitors::monitors() {
  std::vector<StainMonitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    auto info = platform::read_monitor(m);
    if (!info) continue;
    const auto& w = info->work_area;
    out.push_back({handle_of(m), stain_monitor_id(platform::screen_identity(*info)),
                   {w.x, w.y, w.x + w.width, w.y + w.height}, gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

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
  const std::string id = monitor.id;
  stainview::OverlayEvents ev{
      [this, id] { if (layer_) layer_->press(id); },
      [this] { if (layer_) layer_->release(true); },
      [this, id] { if (layer_) layer_->grab_broken(id); },
  };
  const auto& w = monitor.work;
  auto win = stainview::StainOverlayWindow::open(
      {w.left, w.top, static_cast<int>(w.width()), static_cast<int>(w.height())}, scale, std::move(ev));
  if (!win.ok()) return std::move(win).error();
  return std::unique_ptr<OverlayWindow>(new X11Overlay(std::move(*win), creature_));
}

}  // namespace quorvel::desk
