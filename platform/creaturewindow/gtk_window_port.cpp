// The creature window on GTK3 + WebKitGTK 4.1 (X11 only).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "platform/creaturewindow/page_channel.hpp"
#include "platform/creaturewindow/window_port.hpp"
#include "platform/webshell/monitor.hpp"
#include "platform/webshell/page_view.hpp"

namespace quorvel::platform {

// Defined in desktop_items_gtk.cpp and repeated here because desktop_items.hpp does not mention
// GTK types. The two signatures have to stay equal or the program does not link.
std::unique_ptr<EggWindows> make_egg_windows(GtkWidget* owner);

namespace {

constexpr std::string_view kClosedBody = "window closed\n";

// One scheme request held open until its answer; finished exactly once.
class SchemeResponder final : public PageResponder {
 public:
  // Takes its own reference, since the answer may come long after the scheme callback has
  // returned.
  explicit SchemeResponder(WebKitURISchemeRequest* r) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  // A responder dropped without an answer still closes its request with a 503, so the page's fetch
  // ends instead of waiting forever.
  ~SchemeResponder() override {
    if (req_)
      finish(503, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
             std::string(kClosedBody));
  }
  void finish(int status, const HeaderList& headers, std::string body) override {
    // `req_` becomes null with the first answer, so a second `finish`, or the destructor after
    // one, does nothing.
    if (!req_) return;
    // The body moves to the heap and GBytes points straight at it, without a copy. The free
    // function deletes it when the last user, possibly the stream still being read, lets go.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      // fetch() sees a content type only when it is also among the headers.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(resp, value.c_str());
      soup_message_headers_append(h, name.c_str(), value.c_str());
    }
    // The response takes over `h`, which is why it is not released with the other objects below.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req_, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(req_);
    req_ = nullptr;
  }

 private:
  WebKitURISchemeRequest* req_;
};

// A null URI, as a view has before its first load, counts as foreign.
bool on_origin(const char* uri) { return uri && under_origin(uri, kCreatureOrigin); }

// Joins one GTK window, one web view and the loop sources around them, and reports to the window's
// logic through `ev_`. After `destroy`, `window_` and `view_` are null and `ev_` is empty while
// the object itself may live on, so a callback has to check what it uses. Apart from `waker`'s
// closure and the body reader, the code expects the GTK thread.
class GtkWindowPort final : public WindowPort {
 public:
  ~GtkWindowPort() override {
    // A drag context may live longer than the port, so the weak references are taken back before
    // the map they would erase from is gone.
    for (auto& [c, items] : drags_) g_object_weak_unref(G_OBJECT(c), forget_drag, this);
    if (composited_signal_) g_signal_handler_disconnect(screen_, composited_signal_);
    for (auto& [id, source] : timers_) g_source_remove(source);
    for (guint s : once_) g_source_remove(s);
    // Destroying the source detaches it from the loop. Closures from `waker` may still hold
    // references, so its memory can outlast this object.
    if (wake_source_) {
      g_source_destroy(wake_source_);
      g_source_unref(wake_source_);
    }
    if (end_source_) g_source_remove(end_source_);
    if (bus_signal_) g_dbus_connection_signal_unsubscribe(bus_, bus_signal_);
    if (bus_) g_object_unref(bus_);
    if (window_) gtk_widget_destroy(window_);
  }

  Result<void> build(const CreatureWindowConfig& cfg);

  void set_events(WindowPortEvents e) override { ev_ = std::move(e); }

  // A mapped window is left hidden here, so the caller has to show it again afterwards.
  void set_styles(WindowForm form) override {
    GtkWindow* w = GTK_WINDOW(window_);
    // Window managers read these hints when the window maps.
    if (gtk_widget_get_mapped(window_)) gtk_widget_hide(window_);
    bool companion = form == WindowForm::companion;
    gtk_window_set_decorated(w, !companion);
    gtk_window_set_keep_above(w, companion);
    gtk_window_set_skip_taskbar_hint(w, companion);
    gtk_window_set_skip_pager_hint(w, companion);
    gtk_window_set_type_hint(w, companion ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
    gtk_window_set_resizable(w, TRUE);
    GdkGeometry geo{};
    int s = scale();
    // The minimum of 480 x 320 device pixels is turned into GTK units and rounded up, so the
    // window never gets smaller than that: at scale 3 the height is (320 + 2) / 3 = 107 units,
    // which is 321 pixels.
    geo.min_width = companion ? 1 : (480 + s - 1) / s;
    geo.min_height = companion ? 1 : (320 + s - 1) / s;
    gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }

  void place(const PixelRect& r) override {
    // Kept in device pixels. The map and configure handlers use it to ask again for the same place
    // after the window manager has had its say.
    placed_ = r;
    int s = scale();
    // GTK counts in logical units, so the values are divided by the scale: 1920 x 1080 at scale 2
    // is asked for as 960 x 540. The size is kept at 1 or more, as GTK requires.
    gtk_window_move(GTK_WINDOW(window_), r.x / s, r.y / s);
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, r.width / s), std::max(1, r.height / s));
  }

  void move(std::int32_t x, std::int32_t y) override {
    // Only the position changes in the remembered rectangle. Without an earlier `place` there is
    // no size to go with it, so nothing is remembered.
    if (placed_) {
      placed_->x = x;
      placed_->y = y;
    }
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), x / s, y / s);
  }

  // Set on the widget: a shape set on an RGBA toplevel's GdkWindow alone
  // does not hold for input.
  void set_shape(std::optional<std::vector<PixelRect>> rows) override {
    if (!window_) return;
    if (!rows) {
      // A null region removes the shape, which makes the whole window visible and clickable again;
      // an empty region would do the opposite.
      gtk_widget_shape_combine_region(window_, nullptr);
      gtk_widget_input_shape_combine_region(window_, nullptr);
      return;
    }
    int s = scale();
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : *rows) {
      // The left edge is rounded down and the right edge up, so no wanted column is lost: at scale
      // 2, x 3 and width 4 become x 1 and width (3 + 4 + 1) / 2 - 1 = 3, covering pixels 2 to 8. A
      // row one pixel high keeps a height of 1 instead of vanishing.
      cairo_rectangle_int_t c{r.x / s, r.y / s, (r.x + r.width + s - 1) / s - r.x / s, std::max(1, r.height / s)};
      cairo_region_union_rectangle(region, &c);
    }
    gtk_widget_shape_combine_region(window_, region);
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
  }

  std::unique_ptr<EggWindows> egg_windows() override { return make_egg_windows(window_); }

  int refresh_millihertz() override {
    GdkMonitor* m = current_monitor();
    // GDK already gives thousandths of a hertz, so a 60 Hz screen yields about 60000. 0 means that
    // no monitor was found.
    return m ? gdk_monitor_get_refresh_rate(m) : 0;
  }

  unsigned long native_window() override {
    GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
    // 0 until the window is realized and again after `destroy`.
    return gw ? GDK_WINDOW_XID(gw) : 0;
  }

  GdkMonitor* current_monitor() {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    // Before the window is realized the primary monitor stands for it. The result can still be
    // null when the display names no primary one.
    return m ? m : gdk_display_get_primary_monitor(d);
  }
  std::optional<MonitorArea> work_area() override {
    auto info = read_monitor(current_monitor());
    if (!info) return std::nullopt;
    return MonitorArea{info->geometry, info->work_area};
  }
  std::optional<MonitorInfo> monitor() override { return read_monitor(current_monitor()); }

  std::optional<ClientArea> client_area() override {
    GdkWindow* top = gtk_widget_get_window(window_);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view_));
    // There is no client area while either window is unrealized, or while the toplevel is hidden
    // or minimized.
    if (!top || !gw || !gtk_widget_get_mapped(window_) || (gdk_window_get_state(top) & GDK_WINDOW_STATE_ICONIFIED))
      return std::nullopt;
    int s = scale();
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    GtkAllocation al;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &al);
    ClientArea a;
    // The origin is that of the view's own window in root coordinates, and the allocation gives
    // the size. Both are logical: origin 100, 50 and size 400 x 300 at scale 2 give 200, 100 and
    // 800 x 600.
    a.rect = {x * s, y * s, al.width * s, al.height * s};
    a.scale = s;
    return a;
  }
  // Never below 1, because the other methods divide by it.
  int scale() override { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  void show(bool activate) override {
    // Set before the window is shown, as the hint is read when it maps. With false the window
    // appears without asking for the keyboard.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), activate);
    gtk_widget_show(window_);
  }
  void hide() override { gtk_widget_hide(window_); }
  void present() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Window managers may refuse focus to a request with an old or missing time, so the X server
    // is asked for its present one. That needs a realized window.
    guint32 t = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), t);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void show_page(bool visible) override { gtk_widget_set_visible(GTK_WIDGET(view_), visible); }
  void set_title(std::string_view title) override {
    // GTK expects UTF-8, so invalid bytes are replaced. The copy is zero-terminated as well, which
    // the view need not be.
    gchar* valid = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    gtk_window_set_title(GTK_WINDOW(window_), valid);
    g_free(valid);
  }
  void set_fullscreen(bool on) override {
    GtkWindow* w = GTK_WINDOW(window_);
    if (on) {
      // Saved in GTK's logical units, unlike `placed_`, so the way back needs no division by the
      // scale.
      gtk_window_get_position(w, &saved_.x, &saved_.y);
      gtk_window_get_size(w, &saved_.width, &saved_.height);
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
      gtk_window_move(w, saved_.x, saved_.y);
      gtk_window_resize(w, std::max(1, saved_.width), std::max(1, saved_.height));
    }
  }
  // Without a compositor transparent pixels show black: the opaque field
  // stays inside the shape until one appears.
  void see_through(bool on) override {
    see_through_ = on;
    apply_see_through();
  }
  bool transparent() const {
    // Transparency needs both the wish and a running compositor, so the answer can change without
    // a call to `see_through`.
    return see_through_ && window_ && gdk_screen_is_composited(gtk_widget_get_screen(window_));
  }
  void apply_see_through() {
    // Also called when a compositor starts or stops, which can happen after `destroy` has cleared
    // the view.
    if (!view_) return;
    GdkRGBA c = transparent() ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{5 / 255.0, 5 / 255.0, 10 / 255.0, 1};
    webkit_web_view_set_background_color(view_, &c);
    if (window_) gtk_widget_queue_draw(window_);
  }
  void prefer_dark(bool dark) override {
    // This setting belongs to the whole process, so it affects every GTK window in it, dialogs
    // included.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }

  void run_script(const std::string& script) override {
    // The script is sent without a callback: its result and any exception are dropped. The length
    // is passed, so the text need not end at a zero byte.
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  void load(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }

  // Deferred: ending a capture from its own notification loops.
  void end_microphone() override {
    // One idle source at most is pending, however often this is called. `keep_microphone` can
    // still cancel it until the loop gets to it.
    if (end_pending_) return;
    end_pending_ = true;
    end_source_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* p = static_cast<GtkWindowPort*>(self);
          p->end_pending_ = false;
          // The id is cleared as the source finishes, so neither `keep_microphone` nor the
          // destructor tries to remove a source that is gone.
          p->end_source_ = 0;
          if (p->view_) webkit_web_view_set_microphone_capture_state(p->view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void keep_microphone() override {
    if (!end_pending_) return;
    g_source_remove(end_source_);
    end_pending_ = false;
    end_source_ = 0;
  }

  bool nobody_can_see() override;

  void start_timer(int id, std::chrono::milliseconds period, std::function<void()> tick) override {
    // Starting an id that is already running replaces its timer; without this the old source would
    // go on ticking with no id to stop it by.
    stop_timer(id);
    auto* fn = new std::function<void()>(std::move(tick));
    // The source owns the function and deletes it when it is removed. GLib holds on to the
    // callback data while it dispatches, so a tick may stop its own timer.
    timers_[id] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_CONTINUE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void stop_timer(int id) override {
    if (auto it = timers_.find(id); it != timers_.end()) {
      g_source_remove(it->second);
      timers_.erase(it);
    }
  }
  void after(std::chrono::milliseconds delay, std::function<void()> action) override {
    struct Once {
      GtkWindowPort* port;
      guint id = 0;
      std::function<void()> fn;
    };
    // The record carries its own source id so that it can take itself off `once_` when it fires.
    // The ids left there are those the destructor has to remove.
    auto* o = new Once{this, 0, std::move(action)};
    o->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer p) -> gboolean {
          auto* once = static_cast<Once*>(p);
          // Taken off the list before the action runs. The port is not touched after `fn`, so the
          // action may end it.
          once->port->once_.erase(once->id);
          once->fn();
          return G_SOURCE_REMOVE;
        },
        o, [](gpointer p) { delete static_cast<Once*>(p); });
    once_.insert(o->id);
  }

  // One source without a file descriptor: posts from any thread become one
  // drain each. Its ready time is the wake-up, so a drain costs one pass of
  // the loop; an fd source is blocked and unblocked around every dispatch,
  // and each of those wakes the loop once more for nothing.
  std::function<void()> waker(std::function<void()> drain) override {
    // A second call replaces the drain but keeps the source, so closures handed out earlier then
    // run the new drain.
    drain_ = std::move(drain);
    if (!wake_source_) {
      static GSourceFuncs funcs = {
          nullptr, nullptr,
          [](GSource* s, GSourceFunc, gpointer self) -> gboolean {
            // The ready time is reset before draining. A post that arrives during the drain sets
            // it again and gets another pass; a reset afterwards would erase that wake-up.
            g_source_set_ready_time(s, -1);
            auto* p = static_cast<GtkWindowPort*>(self);
            if (p->drain_) p->drain_();
            return G_SOURCE_CONTINUE;
          },
          nullptr, nullptr, nullptr};
      wake_source_ = g_source_new(&funcs, sizeof(GSource));
      // No callback function is set, only the user data, which GLib passes to the dispatch
      // function above.
      g_source_set_callback(wake_source_, nullptr, this, nullptr);
      g_source_attach(wake_source_, nullptr);
    }
    // The closure keeps its own reference: a late wake of a destroyed source
    // touches nothing but the source.
    std::shared_ptr<GSource> source(g_source_ref(wake_source_), g_source_unref);
    // A ready time of 0 lies in the past, so the source is due at once. Several calls before the
    // loop runs set the same value and end in one drain.
    return [source] { g_source_set_ready_time(source.get(), 0); };
  }

  void destroy() override {
    if (!window_) return;
    GtkWidget* w = window_;
    // Both pointers are cleared before the widget is destroyed, because destroying it can run
    // signal handlers that check them. A second `destroy` returns at the top.
    window_ = nullptr;
    view_ = nullptr;
    // Late idle callbacks and the screen saver's answer reach the port through this entry and find
    // null from here on.
    g_object_set_data(G_OBJECT(w), "quorvel-port", nullptr);
    gtk_widget_destroy(w);
    // The port answers nothing more: what the view still asks is refused.
    ev_ = {};
  }
  void quit(int status) override {
    // Stored before the loop is left, as `run` returns it right after `gtk_main`.
    status_ = status;
    gtk_main_quit();
  }
  int run() override {
    gtk_main();
    return status_;
  }

 private:
  void on_request(WebKitURISchemeRequest* req);
  void on_message(WebKitJavascriptResult* r);
  gboolean on_permission(WebKitPermissionRequest* req);
  void ask_camera(WebKitPermissionRequest* req);
  gboolean on_key(GdkEventKey* e, bool press);
  bool fullscreen_other_window(Display* dpy);
  void watch_screensaver_bus();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowPortEvents ev_;
  // The URIs of each drag, as the view asked for them during its motion.
  std::map<GdkDragContext*, std::vector<std::optional<std::string>>> drags_;
  void on_drag_data(GdkDragContext* c, GtkSelectionData* data);
  // Runs while the drag context is being finalized, so its address serves only as the map key and
  // is not followed.
  static void forget_drag(gpointer self, GObject* gone) {
    static_cast<GtkWindowPort*>(self)->drags_.erase(reinterpret_cast<GdkDragContext*>(gone));
  }
  void on_drag_drop(GdkDragContext* c);
  std::map<int, guint> timers_;
  std::set<guint> once_;
  GSource* wake_source_ = nullptr;
  std::function<void()> drain_;
  // Both hold hardware key codes: keys now down, and those among them whose first press was
  // handled. A release clears the code from both.
  std::set<guint> held_keys_, held_handled_;
  struct {
    int x = 0, y = 0, width = 0, height = 0;
  } saved_;
  // Last rectangle asked for, in device pixels; empty until the first `place`.
  std::optional<PixelRect> placed_;
  // Armed when the window maps and cleared by the first correction, so the configure handler
  // corrects the size at most once per mapping.
  bool refit_ = false;
  bool see_through_ = false;
  GdkScreen* screen_ = nullptr;
  gulong composited_signal_ = 0;
  bool end_pending_ = false;
  guint end_source_ = 0;
  bool iconified_ = false;
  int status_ = 0;
  // org.freedesktop.ScreenSaver's last word; unknown until it answers.
  bool bus_saver_active_ = false;
  GDBusConnection* bus_ = nullptr;
  guint bus_signal_ = 0;
};

void GtkWindowPort::on_request(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // With `ev_` emptied by `destroy`, a request that comes late is refused here as well.
  if (!on_origin(uri) || !ev_.page_request) return refuse_request(req, "not found");
  PageRequestHead head;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  head.method = method ? method : "GET";
  head.uri = uri;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) head.headers.emplace_back(name, value);
  }
  // Read wherever the window hands the reader; dropped on the window thread.
  std::shared_ptr<GInputStream> body(webkit_uri_scheme_request_get_http_body(req), [](GInputStream* s) {
    // A request without a body has no stream to release. Otherwise the release is queued on the
    // main loop, whichever thread drops the last copy of the reader.
    if (s) g_idle_add(+[](gpointer p) -> gboolean {
      g_object_unref(p);
      return G_SOURCE_REMOVE;
    }, s);
  });
  BodyReader read = [body](char* buf, std::size_t size) -> Result<std::size_t> {
    // A missing body reads as 0 bytes, the same answer as the end of a stream, so the caller needs
    // no special case.
    if (!body) return std::size_t(0);
    GError* e = nullptr;
    // Blocks until some bytes are there. It may return fewer than `size`, so the caller reads on
    // until it gets 0.
    gssize n = g_input_stream_read(body.get(), buf, size, nullptr, &e);
    if (n < 0) {
      std::string text = e ? e->message : "read failed";
      if (e) g_error_free(e);
      return fail(text);
    }
    return static_cast<std::size_t>(n);
  };
  // From here the request is answered in any case: by the handler through `finish`, or by the
  // responder's destructor with a 503.
  auto responder = std::make_unique<SchemeResponder>(req);
  ev_.page_request(std::move(head), std::move(read), std::move(responder));
}

void GtkWindowPort::on_drag_data(GdkDragContext* c, GtkSelectionData* data) {
  if (!ev_.dropped || !data) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::optional<std::string>> items;
  // At most 256 entries are taken from one drag; the rest are left out.
  for (gchar** u = uris; *u && items.size() < 256; ++u) {
    // Only file: URIs name local files; trash:, sftp:, http: and the like do not.
    gchar* path = g_str_has_prefix(*u, "file:") ? g_filename_from_uri(*u, nullptr, nullptr) : nullptr;
    if (path) items.emplace_back(std::string(path));
    else items.emplace_back(std::nullopt);
    g_free(path);
  }
  g_strfreev(uris);
  // The view may ask for the data many times during one drag. The weak reference is added only the
  // first time, and later answers just replace the list.
  if (!drags_.contains(c)) {
    g_object_weak_ref(G_OBJECT(c), forget_drag, this);
  }
  drags_[c] = std::move(items);
}

void GtkWindowPort::on_drag_drop(GdkDragContext* c) {
  auto it = drags_.find(c);
  if (!ev_.dropped || it == drags_.end()) return;
  // The list is taken out but the entry stays, since its weak reference is still set and
  // `forget_drag` will erase it. The list is emptied before the callback runs.
  auto items = std::move(it->second);
  it->second.clear();
  ev_.dropped(std::move(items));
}

void GtkWindowPort::on_message(WebKitJavascriptResult* r) {
  // Messages count only while the view shows our own origin and the window still exists.
  if (!ev_.page_text || !view_ || !on_origin(webkit_web_view_get_uri(view_))) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  // A value that is not a string is passed on as an empty text, so the receiver still learns that
  // something came.
  if (!jsc_value_is_string(v)) return ev_.page_text("");
  // By length: a NUL inside the text is part of it.
  GBytes* b = jsc_value_to_string_as_bytes(v);
  gsize n = 0;
  const char* data = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
  // A missing buffer becomes an empty text. The bytes are copied, so `b` can be released before
  // the callback.
  std::string text(data ? data : "", data ? n : 0);
  if (b) g_bytes_unref(b);
  ev_.page_text(text);
}

gboolean GtkWindowPort::on_permission(WebKitPermissionRequest* req) {
  // Requests that match none of the tests below keep this kind, and the callback still gets to
  // decide on them.
  PermissionKind kind = PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    // The order decides when a request matches several kinds: one that asks for camera and
    // microphone together is treated as a camera request, and so can lead to the dialog.
    if (webkit_user_media_permission_is_for_display_device(m)) kind = PermissionKind::display;
    else if (webkit_user_media_permission_is_for_video_device(m)) kind = PermissionKind::camera;
    else if (webkit_user_media_permission_is_for_audio_device(m)) kind = PermissionKind::microphone;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(req)) {
    // Listing the microphones belongs to hearing.
    kind = PermissionKind::microphone;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(req)) {
    kind = PermissionKind::geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
    kind = PermissionKind::notification;
  }
  // The callback has the first word for each kind. Without one, as after `destroy`, everything is
  // refused, the camera through `ask_camera` with its window gone.
  if (ev_.permission && ev_.permission(kind)) webkit_permission_request_allow(req);
  else if (kind == PermissionKind::camera) ask_camera(req);
  else webkit_permission_request_deny(req);
  // TRUE tells WebKit that the request is taken care of, even when the answer comes later from the
  // camera dialog.
  return TRUE;
}

// The camera is the user's to give. WebKitGTK has no prompt of its own (a
// request nobody answers is refused), so the window asks, as a web view's
// own prompt would; a dialog closed or gone with the window refuses.
void GtkWindowPort::ask_camera(WebKitPermissionRequest* req) {
  if (!window_) return webkit_permission_request_deny(req);
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", "O brindlow quer usar a c\u00e2mera.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", "Para brincar com gestos das m\u00e3os.");
  gtk_dialog_add_buttons(GTK_DIALOG(d), "_Bloquear", GTK_RESPONSE_REJECT, "_Permitir", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_title(GTK_WINDOW(d), "brindlow: c\u00e2mera");
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // The dialog holds its own reference to the request. If it is destroyed before any response,
  // this function refuses the request and releases it.
  g_object_set_data_full(G_OBJECT(d), "quorvel-camera", g_object_ref(req), +[](gpointer r) {
    webkit_permission_request_deny(WEBKIT_PERMISSION_REQUEST(r));
    g_object_unref(r);
  });
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                     // Stealing takes the request without running the refusing function above, so
                     // it is answered exactly once. Closing the dialog arrives here as another
                     // response than ACCEPT and refuses.
                     auto* r = static_cast<WebKitPermissionRequest*>(g_object_steal_data(G_OBJECT(dialog), "quorvel-camera"));
                     if (r) {
                       if (response == GTK_RESPONSE_ACCEPT) webkit_permission_request_allow(r);
                       else webkit_permission_request_deny(r);
                       g_object_unref(r);
                     }
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   nullptr);
  gtk_widget_show_all(d);
}

gboolean GtkWindowPort::on_key(GdkEventKey* e, bool press) {
  // The hardware code stays the same while modifiers change, so the release of Return is matched
  // even when Alt was let go first.
  guint code = e->hardware_keycode;
  if (!press) {
    held_keys_.erase(code);
    held_handled_.erase(code);
    return FALSE;
  }
  // A press whose code is already in the set is auto-repeat, as no release came in between.
  bool repeat = !held_keys_.insert(code).second;
  std::optional<WindowKey> k;
  if (e->keyval == GDK_KEY_F11) k = WindowKey::f11;
  else if ((e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) && (e->state & GDK_MOD1_MASK))
    k = WindowKey::alt_return;
  if (!k) return FALSE;
  // A held key is handled once; its repeats are swallowed only if it was.
  if (repeat) return held_handled_.count(code) ? TRUE : FALSE;
  bool handled = ev_.key && ev_.key(*k);
  if (handled) held_handled_.insert(code);
  else held_handled_.erase(code);
  // TRUE stops GTK from passing the key on to the page; FALSE lets the page see it.
  return handled ? TRUE : FALSE;
}

// The active window of another process shows full screen and asks the
// compositor to step aside (a game or a video player).
bool GtkWindowPort::fullscreen_other_window(Display* dpy) {
  // The atoms are looked up but not created: one that does not exist yet cannot have been used by
  // any window, so the answer is then no.
  auto atom = [&](const char* n) { return XInternAtom(dpy, n, True); };
  Atom active = atom("_NET_ACTIVE_WINDOW"), state = atom("_NET_WM_STATE"), full = atom("_NET_WM_STATE_FULLSCREEN"),
       bypass = atom("_NET_WM_BYPASS_COMPOSITOR"), pid = atom("_NET_WM_PID");
  if (active == None || state == None || full == None || bypass == None) return false;
  // Reads up to 64 items of one property and leaves `out` empty on failure or a different type.
  // Xlib returns 32-bit items as an array of unsigned long, even where that is 64 bits wide, hence
  // the element type.
  auto read = [&](Window w, Atom prop, Atom type, std::vector<unsigned long>& out) {
    Atom t;
    int f;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    out.clear();
    if (XGetWindowProperty(dpy, w, prop, 0, 64, False, type, &t, &f, &n, &after, &data) != Success || !data) return;
    if (f == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    XFree(data);
  };
  std::vector<unsigned long> v;
  read(DefaultRootWindow(dpy), active, XA_WINDOW, v);
  // 0 means that no window is active.
  if (v.empty() || v[0] == 0) return false;
  Window w = static_cast<Window>(v[0]);
  // One of our own windows never counts as covering us. A window that does not give its process id
  // goes on to the tests below.
  if (pid != None) {
    read(w, pid, XA_CARDINAL, v);
    if (!v.empty() && static_cast<pid_t>(v[0]) == ::getpid()) return false;
  }
  read(w, bypass, XA_CARDINAL, v);
  // Only the value 1, which asks for compositing to be turned off, counts. A missing property or a
  // 2, which asks to keep compositing, ends in false.
  if (v.empty() || v[0] != 1) return false;
  read(w, state, XA_ATOM, v);
  return std::find(v.begin(), v.end(), full) != v.end();
}

bool GtkWindowPort::nobody_can_see() {
  // The checks go from the cheapest to the dearest: a stored flag, the X screen saver, monitor
  // power saving, and last the active window with its several property reads.
  if (bus_saver_active_) return true;
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
  // The active window can vanish between two reads, and GDK ends the program on an X error outside
  // a trap. There is no return between push and pop, so the two stay paired.
  gdk_x11_display_error_trap_push(gd);
  bool unseen = false;
  int ev = 0, err = 0;
  if (XScreenSaverQueryExtension(dpy, &ev, &err)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) && info->state == ScreenSaverOn) unseen = true;
      XFree(info);
    }
  }
  if (!unseen && DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy)) {
    CARD16 level = 0;
    BOOL enabled = False;
    // Any level other than On counts, be it standby, suspend or off, but only while power saving
    // is enabled.
    if (DPMSInfo(dpy, &level, &enabled) && enabled && level != DPMSModeOn) unseen = true;
  }
  if (!unseen) unseen = fullscreen_other_window(dpy);
  gdk_x11_display_error_trap_pop_ignored(gd);
  return unseen;
}

// The desktop's screen saver on the session bus: asked once, then followed
// by its signal; nothing here blocks the window thread.
void GtkWindowPort::watch_screensaver_bus() {
  GError* e = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  // Without a session bus the flag simply stays false and the X11 checks in `nobody_can_see`
  // decide alone.
  if (!bus_) {
    if (e) g_error_free(e);
    return;
  }
  // The handler gets a bare `this`, so the destructor has to unsubscribe before the port is gone.
  bus_signal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged", "/org/freedesktop/ScreenSaver", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        gboolean on = FALSE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &on);
        static_cast<GtkWindowPort*>(self)->bus_saver_active_ = on;
      },
      this, nullptr);
  // The signal tells only of changes, so the present state is asked for separately. The flag keeps
  // the bus from starting a screen saver service just to answer.
  g_dbus_connection_call(
      bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive",
      nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer weak) {
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        // The answer may come after the window is gone, so the call carries a weak reference to
        // the widget instead of `this`. `g_weak_ref_get` gives a strong reference or null.
        auto* alive = static_cast<GWeakRef*>(weak);
        gpointer self = g_weak_ref_get(alive);
        if (v && self) {
          gboolean on = FALSE;
          g_variant_get(v, "(b)", &on);
          // A widget still alive may already have lost its port: `destroy` clears this entry
          // first.
          auto* port = static_cast<GtkWindowPort*>(g_object_get_data(G_OBJECT(self), "quorvel-port"));
          if (port) port->bus_saver_active_ = on;
        }
        if (self) g_object_unref(self);
        if (v) g_variant_unref(v);
        if (err) g_error_free(err);
        g_weak_ref_clear(alive);
        delete alive;
      },
      [this] {
        auto* w = new GWeakRef;
        g_weak_ref_init(w, window_);
        return w;
      }());
}

// Builds from the inside out: web context, message channel, scripts, view, and then the window
// around it. An early return leaves the port half built, and the caller drops it. The screen saver
// watch comes last because it needs `window_`.
Result<void> GtkWindowPort::build(const CreatureWindowConfig& cfg) {
  const std::string scheme(kCreatureScheme);
  WebKitWebContext* ctx = make_page_context(cfg.data_dir, cfg.sandbox, scheme);
  // One page from our own scheme, never navigated: no page or memory cache to keep.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      ctx, scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkWindowPort*>(self)->on_request(r); }, this,
      nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(ucm, (std::string("script-message-received::") + kChannelHandler).c_str(),
                   G_CALLBACK((+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                     static_cast<GtkWindowPort*>(self)->on_message(r);
                   })),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(ucm, kChannelHandler, kChannelWorld))
    return fail("the page channel could not be registered");
  // The pattern limits both scripts to pages of our own origin; any other page gets no channel.
  const std::string allow = std::string(kCreatureOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string page(page_channel_script()), isolated(isolated_channel_script());
  // One script runs in the page's own world and the other in `kChannelWorld`, whose variables the
  // page cannot see. Both run at document start, before the page's scripts, and in the top frame
  // only.
  WebKitUserScript* ps = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  WebKitUserScript* is = webkit_user_script_new_for_world(isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld,
                                                          allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, ps);
  webkit_user_content_manager_add_script(ucm, is);
  webkit_user_script_unref(ps);
  webkit_user_script_unref(is);

  view_ = make_page_view(ctx, ucm, cfg.developer_extras, true);
  g_object_unref(ucm);
  g_object_unref(ctx);
  if (!view_) return fail("the web view could not be made");
#ifdef QUORVEL_TEST_BUILD
  // Test builds: QUORVEL_TEST_MOCK_CAMERA=1 gives the view WebKit's mock camera.
  if (const char* m = std::getenv("QUORVEL_TEST_MOCK_CAMERA"); m && std::string_view(m) == "1")
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view_), TRUE);
#endif
  // Starts with the same opaque colour that `apply_see_through` uses when transparency is off, so
  // nothing white shows before the page has painted.
  GdkRGBA bg{5 / 255.0, 5 / 255.0, 10 / 255.0, 1};
  webkit_web_view_set_background_color(view_, &bg);

  g_signal_connect(view_, "context-menu", G_CALLBACK((+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; })),
                   nullptr);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer)
                                  -> gboolean {
                     return decide_navigation(d, t, [](std::string_view u) { return under_origin(u, kCreatureOrigin); });
                   })),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK((+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     // Commit is the point where the new document has replaced the old one, so the
                     // callback runs anew for every load or reload of our origin.
                     if (e == WEBKIT_LOAD_COMMITTED && on_origin(webkit_web_view_get_uri(v)) && p->ev_.page_started)
                       p->ev_.page_started();
                   })),
                   this);
  g_signal_connect(view_, "create", G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Null refuses every new window the page tries to open.
                     return nullptr;
                   })),
                   nullptr);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer self) -> gboolean {
                     return static_cast<GtkWindowPort*>(self)->on_permission(r);
                   })),
                   this);
  g_signal_connect(view_, "notify::microphone-capture-state", G_CALLBACK((+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     // The property also changes when capture is muted or ends; only the active
                     // state is reported.
                     if (webkit_web_view_get_microphone_capture_state(v) == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE &&
                         p->ev_.microphone_live)
                       p->ev_.microphone_live();
                   })),
                   this);
  // Ours run before the view's own handlers and never stop the emission.
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint,
                                   gpointer self) { static_cast<GtkWindowPort*>(self)->on_drag_data(c, d); })),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext* c, gint, gint, guint, gpointer self) -> gboolean {
                     static_cast<GtkWindowPort*>(self)->on_drag_drop(c);
                     // FALSE lets the view's own drop handling go on, so the page still gets its
                     // drop event.
                     return FALSE;
                   })),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK((+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer self) {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     const char* text = why == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                                        : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                           : "was ended";
                     // Ending the window destroys the view and the handlers while the view
                     // still emits this signal: the end is told on the next turn of the loop.
                     p->after(std::chrono::milliseconds(0), [p, reason = std::string("the web process ") + text] {
                       // A copy of the callback is called: it may end the window, and `destroy`
                       // empties `ev_`, which would otherwise destroy the function while it runs.
                       if (auto ended = p->ev_.engine_ended) ended(reason);
                     });
                   })),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(window_), "quorvel-port", this);
  // Transparency needs the RGBA visual before the window is realized.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  gtk_widget_set_app_paintable(window_, TRUE);
  // Fills the background before the view is drawn on it. SOURCE replaces the old pixels, which is
  // what lets a fully transparent colour take effect, and FALSE lets GTK go on to draw the view.
  g_signal_connect(window_, "draw", G_CALLBACK((+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     if (p->transparent()) cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     else cairo_set_source_rgb(cr, 5 / 255.0, 5 / 255.0, 10 / 255.0);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_paint(cr);
                     return FALSE;
                   })),
                   this);
  screen_ = gtk_widget_get_screen(window_);
  // The screen outlives the window, so this handler is kept by its id and disconnected in the
  // destructor.
  composited_signal_ = g_signal_connect(screen_, "composited-changed",
                   G_CALLBACK((+[](GdkScreen*, gpointer self) { static_cast<GtkWindowPort*>(self)->apply_see_through(); })),
                   this);
  gtk_window_set_title(GTK_WINDOW(window_), "Brindlow");
  if (!cfg.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(cfg.icon_png.data()), cfg.icon_png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // If the PNG cannot be decoded the window just keeps its default icon. The window takes its
      // own reference, so the loader can go afterwards.
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pb);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     if (p->ev_.close_requested) p->ev_.close_requested();
                     // TRUE keeps GTK from destroying the window; whether it closes is left to the
                     // callback.
                     return TRUE;
                   })),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK((+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     if (p->refit_ && p->placed_) {
                       int s = p->scale();
                       const PixelRect& r = *p->placed_;
                       // Compares in logical units. With 1920 x 1080 asked for at scale 1 and 1920
                       // x 1040 given, the heights differ and the full rectangle is asked for
                       // again. Clearing `refit_` first keeps this from looping if the window
                       // manager refuses.
                       if (e->width != r.width / s || e->height != r.height / s) {
                         p->refit_ = false;
                         gdk_window_move_resize(gtk_widget_get_window(p->window_), r.x / s, r.y / s, r.width / s,
                                                r.height / s);
                       }
                     }
                     // After GTK has laid the view out at its new size.
                     g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer q) -> gboolean {
                       // The idle source holds a reference to the widget, so this lookup works
                       // even after the window was destroyed, and it then gives null.
                       auto* port = static_cast<GtkWindowPort*>(g_object_get_data(G_OBJECT(q), "quorvel-port"));
                       if (port && port->ev_.configured) port->ev_.configured();
                       return G_SOURCE_REMOVE;
                     }, g_object_ref(p->window_), g_object_unref);
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
                       bool iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                       // The event also comes for other state changes, so only a real flip is
                       // passed on.
                       if (iconified != p->iconified_) {
                         p->iconified_ = iconified;
                         if (p->ev_.minimized) p->ev_.minimized(iconified);
                       }
                     }
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK((+[](GtkWidget*, GdkEventFocus*, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     // Hands the focus on to the view, so that typing reaches the page as soon as
                     // the window becomes active.
                     if (p->view_) gtk_widget_grab_focus(GTK_WIDGET(p->view_));
                     if (p->ev_.activated) p->ev_.activated();
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     return static_cast<GtkWindowPort*>(self)->on_key(e, true);
                   })),
                   this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK((+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     return static_cast<GtkWindowPort*>(self)->on_key(e, false);
                   })),
                   this);
  // Window managers fit a new window to the work area; asked again once
  // mapped, a keep-above utility window may cover the whole monitor.
  g_signal_connect(window_, "map-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* p = static_cast<GtkWindowPort*>(self);
                     // Armed before `place` asks again, so the configure event that follows is
                     // already checked. Without an earlier `place` there is nothing to restore.
                     p->refit_ = p->placed_.has_value();
                     if (p->placed_) p->place(*p->placed_);
                     return FALSE;
                   })),
                   this);
  // Creates the X window without showing it, so `native_window` has an id before the first `show`.
  gtk_widget_realize(window_);
  watch_screensaver_bus();
  return {};
}

}  // namespace

bool open_creature_display(int* argc, char*** argv) {
  // Placement and origins need global coordinates: X11 only.
  gdk_set_allowed_backends("x11");
  g_set_prgname("quorvel-brindlow");
  // The backend has to be chosen before this call, which opens the display. False means there is
  // none to open, for instance on a system without an X server.
  if (!gtk_init_check(argc, argv)) return false;
  // WM_CLASS: instance and class both "quorvel-brindlow".
  gdk_set_program_class("quorvel-brindlow");
  return true;
}

Result<std::unique_ptr<WindowPort>> make_creature_window(const CreatureWindowConfig& config) {
  auto port = std::make_unique<GtkWindowPort>();
  auto r = port->build(config);
  // On failure the half-built port is destroyed on the way out, and its destructor skips what was
  // never made.
  if (!r) return r.error();
  return std::unique_ptr<WindowPort>(std::move(port));
}

}  // namespace quorvel::platform
