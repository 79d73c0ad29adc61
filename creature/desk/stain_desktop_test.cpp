// The layer on a real X desktop (a private session): a stain stored on the
// monitor under the pointer gets an overlay that catches the press on it; held,
// the vacuum cleans it away and the page hears of it; a click beside it is not
// the overlay's.
#include "creature/desk/stain_desktop.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "creature/desk/stain_test_support.hpp"
#include "platform/stainview/x11_test_support.hpp"

namespace quorvel::desk {
namespace {

using namespace testing;

using stainview::testing::pump_until;
using stainview::testing::xdo;

// The layer with the desktop's monitors, overlays and pointer, and the given renderer.
struct DesktopLayer {
  GdkMonitors monitors;
  StainMonitor m;
  TestClock clock;
  MemoryStainStore store;
  X11Overlays overlays{0};
  GdkPointer cursor;
  FakeSound sound;
  FakeWindow window;
  std::vector<std::string> logs;
  std::unique_ptr<StainLayer> layer;
  int cx = 0, cy = 0;  // the work area's centre, where the stain lies

  explicit DesktopLayer(RendererPort& renderer) {
    m = monitors.monitors().at(0);
    cx = static_cast<int>(m.work.left + m.work.width() / 2);
    cy = static_cast<int>(m.work.top + m.work.height() / 2);
    StainPorts ports{monitors, overlays, renderer, cursor, sound, window, clock,
                     [this](std::string_view l) { logs.emplace_back(l); }};
    layer = StainLayer::open(&store, ports, "device-seed");
    if (layer) overlays.attach(layer.get());
  }
  std::string last_log() const { return logs.empty() ? "" : logs.back(); }
  // A landed stain in the middle, drawn once.
  void put(double mass, const char* phase) {
    ASSERT_TRUE(layer->field().drop({hex_id(1), being(1), mass, 5, phase, m.id, 0.5, 0.5, 1, 1}).accepted);
    layer->reconcile();
    ASSERT_TRUE(layer->has_overlay(m.id)) << last_log();
    clock.advance(std::chrono::milliseconds(16));
    layer->frame();
  }
};

TEST(StainDesktop, PressAndHoldCleansAStainAway) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkMonitors monitors;
  const auto list = monitors.monitors();
  ASSERT_FALSE(list.empty());
  const StainMonitor& m = list.front();
  EXPECT_TRUE(lower_hex(m.id, 64, 64));
  EXPECT_GT(m.work.width(), 0);
  EXPECT_EQ(monitors.monitor_at({m.work.left + 5, m.work.top + 5}), m.handle);
  EXPECT_EQ(monitors.monitor_at({-5000, -5000}), m.handle);  // the nearest

  FakeRenderer renderer;
  DesktopLayer d(renderer);
  ASSERT_TRUE(d.layer);
  d.put(0, "liquid");
  auto& layer = d.layer;
  auto& clock = d.clock;
  const int cx = d.cx, cy = d.cy;

  // Beside the stain: no press reaches the layer.
  xdo("mousemove " + std::to_string(cx + 200) + " " + std::to_string(cy) + " click 1");
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  pump_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_FALSE(layer->vacuum());

  xdo("mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
  ASSERT_TRUE(pump_until([&] { return layer->vacuum().has_value(); }));
  // 2.6 s of frames at 60 Hz with the button held.
  for (int i = 0; i < 156 && layer->vacuum(); ++i) {
    clock.advance(std::chrono::nanoseconds(16'666'667));
    g_main_context_iteration(nullptr, FALSE);
    layer->frame();
  }
  xdo("mouseup 1");
  EXPECT_FALSE(layer->vacuum());
  EXPECT_TRUE(layer->field().all().empty());
  EXPECT_NE(d.store.bytes.find("\"gone\":[\"" + hex_id(1) + "\"]"), std::string::npos);
  ASSERT_FALSE(d.window.told.empty());
  EXPECT_TRUE(d.window.told.front().starts_with("{\"op\":\"stain_cleaned\""));
  layer->close();
  EXPECT_TRUE(d.last_log().starts_with("residuos: backend=warp quadros="));
}

// The colour at a point of the composited screen, as "r,g,b" in 0..255.
std::string screen_pixel(const std::string& shot, int x, int y) {
  const std::string cmd = "convert " + shot + " -format '%[fx:int(255*p{" + std::to_string(x) + "," +
                          std::to_string(y) + "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                          "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]' info:";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST(StainDesktop, DrawnStainsLieOverTheWindowBelow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkMonitors monitors;
  const StainMonitor m = monitors.monitors().at(0);
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(probe), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(probe), static_cast<int>(m.work.width()), static_cast<int>(m.work.height()));
  gtk_widget_show_all(probe);
  ASSERT_TRUE(pump_until([&] { auto* g = gtk_widget_get_window(probe); return g && gdk_window_is_viewable(g); }));

  GlxRenderer renderer;
  DesktopLayer d(renderer);
  ASSERT_TRUE(d.layer);
  d.put(1, "solid");
  ASSERT_EQ(d.layer->frames(), 1u) << d.last_log();
  const int cx = d.cx, cy = d.cy;
  const std::string shot = "stain_desktop.png";
  // The compositor paints in its own time: look until the stain shows.
  std::string centre, beside;
  ASSERT_TRUE(pump_until([&] {
    if (std::system(("import -window root " + shot).c_str()) != 0) return false;
    centre = screen_pixel(shot, cx, cy);
    beside = screen_pixel(shot, cx + 300, cy);
    return !centre.empty() && centre != beside;
  })) << centre << " vs " << beside;
  int r = 255, g = 255, b = 255, br = 0, bg = 0, bb = 0;
  ASSERT_EQ(std::sscanf(centre.c_str(), "%d,%d,%d", &r, &g, &b), 3);
  ASSERT_EQ(std::sscanf(beside.c_str(), "%d,%d,%d", &br, &bg, &bb), 3);
  EXPECT_LT(3 * (r + g + b), br + bg + bb) << centre << " vs " << beside;  // the burned hole
  EXPECT_GT(br + bg + bb, 150) << beside;
  // 300 px from the stain the window shows its own colour, the same on the other side.
  EXPECT_EQ(screen_pixel(shot, cx - 300, cy), beside);
  d.layer->close();
  EXPECT_TRUE(d.last_log().starts_with("residuos: backend=warp quadros=1 ")) << d.last_log();
  gtk_widget_destroy(probe);
}

// Frames after the first repaint only what changed: a stain drawn elsewhere
// leaves nothing where it was, and an empty frame clears the screen.
TEST(StainDesktop, AMovedStainLeavesNoTrail) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkMonitors monitors;
  const StainMonitor m = monitors.monitors().at(0);
  const int w = static_cast<int>(m.work.width()), h = static_cast<int>(m.work.height());
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(probe), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(probe), w, h);
  gtk_widget_show_all(probe);
  ASSERT_TRUE(pump_until([&] { auto* g = gtk_widget_get_window(probe); return g && gdk_window_is_viewable(g); }));

  GlxRenderer renderer;
  auto device = renderer.open();
  ASSERT_TRUE(device.ok());
  X11Overlays overlays{0};
  auto window = overlays.open(m);
  ASSERT_TRUE(window.ok()) << window.error().text;
  (*window)->show();
  auto surface = (*device)->surface(**window, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  ASSERT_TRUE(surface.ok()) << surface.error().text;
  auto stain_at = [&](int x) {
    std::vector<GpuStain> records;
    if (x >= 0) records.push_back({static_cast<float>(x), h / 2.0f, 60, 0.3f, 0, 0, 0, 0});
    return gpu_controls(records, -1, {}, static_cast<float>(w), static_cast<float>(h), 1, 0, 0, 0);
  };
  const int left = w / 4, right = 3 * w / 4, y = m.work.top + h / 2;
  const std::string shot = "stain_trail.png";
  // The compositor paints in its own time: look until the screen shows `want`
  // (true: a stain) at the two points, against a point far from both.
  auto shows = [&](bool at_left, bool at_right) {
    return pump_until([&] {
      if (std::system(("import -window root " + shot).c_str()) != 0) return false;
      const std::string ground = screen_pixel(shot, m.work.left + w / 2, m.work.top + h / 8);
      return !ground.empty() && (screen_pixel(shot, m.work.left + left, y) != ground) == at_left &&
             (screen_pixel(shot, m.work.left + right, y) != ground) == at_right;
    });
  };
  ASSERT_TRUE((*surface)->draw(stain_at(left)).ok());
  EXPECT_TRUE(shows(true, false));
  ASSERT_TRUE((*surface)->draw(stain_at(right)).ok());
  EXPECT_TRUE(shows(false, true));
  ASSERT_TRUE((*surface)->draw(stain_at(-1)).ok());
  EXPECT_TRUE(shows(false, false));
  // Mapped again, the window is drawn whole.
  (*window)->hide();
  (*window)->show();
  (*surface)->exposed();
  ASSERT_TRUE((*surface)->draw(stain_at(left)).ok());
  EXPECT_TRUE(shows(true, false));
  surface->reset();
  window->reset();
  gtk_widget_destroy(probe);
}

}  // namespace
}  // namespace quorvel::desk
