// Under a private X session: clicks beside a stain reach the window below,
// clicks on it reach the overlay, a press holds the pointer, and the overlay
// goes directly below the creature's frame.
#include "platform/stainview/overlay_window.hpp"

#include <gtest/gtest.h>

#include "platform/stainview/x11_test_support.hpp"
// X11 after gtest: Xlib's macros (None, Bool) clash with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::stainview {
namespace {

using testing::pump_until;
using testing::xdo;

gboolean count_press(GtkWidget*, GdkEventButton* e, gpointer n) {
  if (e->type == GDK_BUTTON_PRESS) ++*static_cast<int*>(n);
  return TRUE;
}

GtkWidget* probe_window(int* clicks, int x, int y) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 600, 400);
  gtk_window_move(GTK_WINDOW(w), x, y);
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w, "button-press-event", G_CALLBACK(count_press), clicks);
  gtk_widget_show_all(w);
  return w;
}

bool viewable(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g && gdk_window_is_viewable(g);
}

int stack_index(Display* dpy, unsigned long w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
  int at = -1;
  for (unsigned i = 0; i < n; ++i)
    if (children[i] == w) at = static_cast<int>(i);
  if (children) XFree(children);
  return at;  // bottom to top
}

TEST(StainOverlay, ClicksPassBesideAndLandOnTheStain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  int probe_clicks = 0;
  GtkWidget* probe = probe_window(&probe_clicks, 0, 0);
  ASSERT_TRUE(pump_until([&] { return viewable(probe); }));

  int presses = 0, releases = 0, broken = 0;
  auto o = StainOverlayWindow::open({0, 0, 800, 600}, 1,
                                    {[&] { ++presses; }, [&] { ++releases; }, [&] { ++broken; }});
  ASSERT_TRUE(o.ok()) << o.error().text;
  auto& overlay = **o;
  EXPECT_TRUE(overlay.input_empty());
  overlay.set_input({{300, 200, 55}});
  EXPECT_FALSE(overlay.input_empty());
  overlay.show();
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, overlay.xid(), &a) && a.map_state == IsViewable;
  }));
  XSync(dpy, False);

  // 150 px beside the stain: through to the probe.
  xdo("mousemove 450 200 click 1");
  ASSERT_TRUE(pump_until([&] { return probe_clicks == 1; }));
  EXPECT_EQ(presses, 0);

  // On the stain: the overlay's.
  xdo("mousemove 300 200 click 1");
  ASSERT_TRUE(pump_until([&] { return presses == 1 && releases == 1; }));
  EXPECT_EQ(probe_clicks, 1);

  // A held press keeps the pointer even far outside the stain.
  xdo("mousemove 310 205 mousedown 1");
  ASSERT_TRUE(pump_until([&] { return presses == 2; }));
  overlay.grab();
  xdo("mousemove 700 550 mouseup 1");
  ASSERT_TRUE(pump_until([&] { return releases == 2; }));
  overlay.release_grab();
  EXPECT_EQ(probe_clicks, 1);

  // Empty input: every click passes.
  overlay.set_input({});
  XSync(dpy, False);
  xdo("mousemove 300 200 click 1");
  ASSERT_TRUE(pump_until([&] { return probe_clicks == 2; }));
  EXPECT_EQ(presses, 2);

  // The creature stays above its stains.
  int creature_clicks = 0;
  GtkWidget* creature = probe_window(&creature_clicks, 100, 100);
  gtk_window_set_keep_above(GTK_WINDOW(creature), TRUE);
  ASSERT_TRUE(pump_until([&] { return viewable(creature); }));
  const unsigned long cx = GDK_WINDOW_XID(gtk_widget_get_window(creature));
  ASSERT_TRUE(pump_until([&] { return toplevel_frame(dpy, cx) != cx; }));  // the window manager's frame
  const unsigned long frame = toplevel_frame(dpy, cx);
  const unsigned long probe_frame = toplevel_frame(dpy, GDK_WINDOW_XID(gtk_widget_get_window(probe)));
  overlay.restack_below(cx);
  XSync(dpy, False);
  // The window manager may still move the creature up; the stains stay between the two.
  ASSERT_TRUE(pump_until([&] {
    XSync(dpy, False);
    const int at = stack_index(dpy, overlay.xid());
    return at < stack_index(dpy, frame) && at > stack_index(dpy, probe_frame);
  })) << stack_index(dpy, probe_frame) << " " << stack_index(dpy, overlay.xid()) << " " << stack_index(dpy, frame);
  // Raising the window below: the overlay follows the creature back on top of it.
  xdo("windowactivate " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(probe))));
  ASSERT_TRUE(pump_until([&] {
    XSync(dpy, False);
    const int at = stack_index(dpy, overlay.xid());
    return at < stack_index(dpy, frame) && at > stack_index(dpy, probe_frame);
  }));
  // A second overlay (another monitor's): each restack is answered once, not
  // by the other overlay restacking in turn, for ever.
  auto second = StainOverlayWindow::open({0, 0, 400, 300}, 1, {});
  ASSERT_TRUE(second.ok());
  (*second)->show();
  (*second)->restack_below(cx);
  overlay.restack_below(cx);
  const int a = overlay.restacks(), b = (*second)->restacks();
  for (int i = 0; i < 20; ++i) {
    XSync(dpy, False);  // every answer to the restacks so far is queued
    for (int n = 0; n < 1000 && g_main_context_iteration(nullptr, FALSE); ++n) {
    }
  }
  EXPECT_LE(overlay.restacks() - a + (*second)->restacks() - b, 4);
  second->reset();
  gtk_widget_destroy(creature);
  gtk_widget_destroy(probe);
}

}  // namespace
}  // namespace quorvel::stainview
