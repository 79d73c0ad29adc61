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

namespace quorvel::desk {
namespace {

using namespace testing;

bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void xdo(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

TEST(StainDesktop, PressAndHoldCleansAStainAway) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkMonitors monitors;
  const auto list = monitors.monitors();
  ASSERT_FALSE(list.empty());
  const StainMonitor m = list.front();
  EXPECT_TRUE(lower_hex(m.id, 64, 64));
  EXPECT_GT(m.work.width(), 0);
  EXPECT_EQ(monitors.monitor_at({m.work.left + 5, m.work.top + 5}), m.handle);
  EXPECT_EQ(monitors.monitor_at({-5000, -5000}), m.handle);  // the nearest

  TestClock clock;
  MemoryStainStore store;
  X11Overlays overlays(0);
  FakeRenderer renderer;
  GdkPointer cursor;
  FakeSound sound;
  FakeWindow window;
  std::vector<std::string> logs;
  StainPorts ports{monitors, overlays, renderer, cursor, sound, window, clock,
                   [&](std::string_view l) { logs.emplace_back(l); }};
  auto layer = StainLayer::open(&store, ports, "device-seed");
  ASSERT_TRUE(layer);
  overlays.attach(layer.get());
  StainDrop d{hex_id(1), being(1), 0, 5, "liquid", m.id, 0.5, 0.5, 1, 1};
  ASSERT_TRUE(layer->field().drop(d).accepted);
  layer->reconcile();
  ASSERT_TRUE(layer->has_overlay(m.id));
  clock.advance(std::chrono::milliseconds(16));
  layer->frame();  // shows the overlay with its input shape
  const int cx = static_cast<int>(m.work.left + m.work.width() / 2);
  const int cy = static_cast<int>(m.work.top + m.work.height() / 2);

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
  EXPECT_NE(store.bytes.find("\"gone\":[\"" + hex_id(1) + "\"]"), std::string::npos);
  ASSERT_FALSE(window.told.empty());
  EXPECT_TRUE(window.told.front().starts_with("{\"op\":\"stain_cleaned\""));
  layer->close();
  EXPECT_TRUE(logs.back().starts_with("residuos: backend=warp quadros="));
}

}  // namespace
}  // namespace quorvel::desk
