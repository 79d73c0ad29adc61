/*
 * Lays a transparent popup over a work area on X11 for GL to paint on, takes left clicks where
 * discs are set, and keeps itself stacked just below a client's window. open() builds and realises
 * the window; the GTK signals and the root filter then reach the object through a raw pointer.
 * restack_below() stores the client and starts watching the root window, and later ConfigureNotify
 * events lead back to restack_now(). Positions come in device pixels and are divided by the scale
 * for GTK.
 */
#include "platform/stainview/overlay_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <cmath>
#include <set>

namespace quorvel::stainview {
namespace {

// Every overlay of the process: restacking one must not make the others
// restack in turn (each would answer the other's ConfigureNotify for ever).
std::set<unsigned long>& overlay_ids() {
  static std::set<unsigned long> ids;
  return ids;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer self) {
  if (e->button != 1) return TRUE;
  const auto& ev = static_cast<StainOverlayWindow*>(self)->events();
  // A double click also delivers GDK_2BUTTON_PRESS, which matches neither test, so it gives two
  // presses and not three.
  if (e->type == GDK_BUTTON_PRESS && ev.press) ev.press();
  if (e->type == GDK_BUTTON_RELEASE && ev.release) ev.release();
  return TRUE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer self) {
  const auto& ev = static_cast<StainOverlayWindow*>(self)->events();
  if (ev.grab_broken) ev.grab_broken();
  return TRUE;
}

GdkFilterReturn on_root_event(GdkXEvent* xev, GdkEvent*, gpointer self) {
  const auto* e = static_cast<XEvent*>(xev);
  // xconfigure.window is the child that changed, while the event itself is delivered through the
  // root.
  if (e->type == ConfigureNotify) static_cast<StainOverlayWindow*>(self)->restacked_elsewhere(e->xconfigure.window);
  return GDK_FILTER_CONTINUE;
}

// GL paints the window; GTK must not paint over it.
gboolean on_draw(GtkWidget*, cairo_t*, gpointer self) {
  const auto& ev = static_cast<StainOverlayWindow*>(self)->events();
  if (ev.exposed) ev.exposed();
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<StainOverlayWindow>> StainOverlayWindow::open(OverlayRect work, int scale,
                                                                     OverlayEvents events) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return Error("no X11 display");
  // A scale below 1 must stop here, as the sizes are divided by it further down.
  if (work.width <= 0 || work.height <= 0 || scale < 1) return Error("empty work area");
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (!rgba) return Error("no RGBA visual");
  std::unique_ptr<StainOverlayWindow> o(new StainOverlayWindow());
  o->events_ = std::move(events);
  o->scale_ = scale;
  // A popup bypasses the window manager, which therefore neither frames nor stacks it;
  // restack_now() has to do the stacking.
  GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
  o->window_ = w;
  gtk_widget_set_visual(w, rgba);  // before realize
  gtk_widget_set_app_paintable(w, TRUE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(w, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_move(GTK_WINDOW(w), work.x / scale, work.y / scale);
  gtk_window_set_default_size(GTK_WINDOW(w), work.width / scale, work.height / scale);
  gtk_widget_set_size_request(w, work.width / scale, work.height / scale);
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  // The handlers keep the heap address, which stays the same when the unique_ptr is moved to the
  // caller.
  g_signal_connect(w, "button-press-event", G_CALLBACK(on_button), o.get());
  g_signal_connect(w, "button-release-event", G_CALLBACK(on_button), o.get());
  g_signal_connect(w, "grab-broken-event", G_CALLBACK(on_grab_broken), o.get());
  g_signal_connect(w, "draw", G_CALLBACK(on_draw), o.get());
  // Realising creates the X window without mapping it, so the cursor, input shape and id can be
  // set before show().
  gtk_widget_realize(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return Error("overlay window not realised");
  GdkCursor* hand = gdk_cursor_new_from_name(display, "pointer");
  if (hand) {
    gdk_window_set_cursor(gw, hand);
    g_object_unref(hand);
  }
  o->set_input({});  // click-through until a stain is drawn
  o->xid_ = GDK_WINDOW_XID(gw);
  overlay_ids().insert(o->xid_);
  return o;
}

StainOverlayWindow::~StainOverlayWindow() {
  overlay_ids().erase(xid_);
  if (!window_) return;
  // Must go while the object is alive, with the same function and pointer as when added; a filter
  // left behind would be called with a dangling pointer.
  if (following_) gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, this);
  release_grab();
  gtk_widget_destroy(window_);
  window_ = nullptr;
}

void StainOverlayWindow::show() {
  gtk_widget_show(window_);
}

void StainOverlayWindow::hide() {
  release_grab();
  gtk_widget_hide(window_);
}

// Replaces the whole input shape. At scale 2 a disc at (100, 60) with radius 20 becomes centre
// (50, 30), radius 10; row 20 has dy = -9.5 and half about 3.12, so it covers columns 46 to 53, 8
// wide.
void StainOverlayWindow::set_input(const std::vector<OverlayDisc>& discs) {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  cairo_region_t* region = cairo_region_create();
  // One rectangle per logical row of each disc.
  for (const auto& d : discs) {
    if (!(d.r > 0)) continue;
    const double cx = d.x / scale_, cy = d.y / scale_, r = d.r / scale_;
    for (int y = static_cast<int>(std::floor(cy - r)); y <= static_cast<int>(std::ceil(cy + r)); ++y) {
      const double dy = y + 0.5 - cy;
      // The loop bounds are rounded outward, so an end row's centre can miss the disc; the square
      // root below would then get a negative number.
      if (std::fabs(dy) > r) continue;
      const double half = std::sqrt(r * r - dy * dy);
      const int x0 = static_cast<int>(std::floor(cx - half)), x1 = static_cast<int>(std::ceil(cx + half));
      const cairo_rectangle_int_t row{x0, y, x1 - x0, 1};
      cairo_region_union_rectangle(region, &row);
    }
  }
  empty_ = cairo_region_is_empty(region);
  // With no discs the region is empty but not null, so no point takes input and clicks pass to
  // what lies below.
  gdk_window_input_shape_combine_region(gw, region, 0, 0);
  cairo_region_destroy(region);
}

void StainOverlayWindow::grab() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || grabbed_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  // With owner_events FALSE pointer events go to this window wherever the pointer is, so a release
  // off the discs still arrives. The grab needs a viewable window; on failure grabbed_ stays false
  // and a later call tries again.
  grabbed_ = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr) ==
             GDK_GRAB_SUCCESS;
}

void StainOverlayWindow::release_grab() {
  if (!grabbed_ || !window_) return;
  // Cleared before the ungrab, so a nested call returns at once.
  grabbed_ = false;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw) gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(gw)));
}

unsigned long StainOverlayWindow::xid() const {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  return gw ? GDK_WINDOW_XID(gw) : 0;
}

// Climbs from a client to its ancestor directly under the root, usually the window manager's
// frame. If a query fails, the window passed in is returned.
unsigned long toplevel_frame(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  Window w = window, root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  while (w) {
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return window;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return window;
}

void StainOverlayWindow::restack_below(unsigned long client) {
  if (!window_ || !client) return;
  client_ = client;
  if (!following_) {
    GdkWindow* root = gdk_get_default_root_window();
    // Setting events replaces the mask, so the existing bits are kept; the substructure bit brings
    // ConfigureNotify for the root's children.
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(root, on_root_event, this);
    following_ = true;
  }
  restack_now();
}

void StainOverlayWindow::restacked_elsewhere(unsigned long window) {
  // Moves and resizes arrive here as well as restacks, so the request may repeat an order that
  // already holds.
  if (client_ && !overlay_ids().count(window)) restack_now();
}

void StainOverlayWindow::restack_now() {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw || !client_) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  // The client can vanish between the event and these requests; untrapped, the X error would end
  // the process.
  gdk_x11_display_error_trap_push(display);
  XWindowChanges c{};
  // X accepts only a true sibling here, and a client inside a frame is not one, hence the climb to
  // the top-level window.
  c.sibling = toplevel_frame(dpy, client_);
  c.stack_mode = Below;
  XConfigureWindow(dpy, GDK_WINDOW_XID(gw), CWSibling | CWStackMode, &c);
  ++restacks_;
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace quorvel::stainview
