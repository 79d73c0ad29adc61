// GTK3 + WebKitGTK 4.1 implementation of the web-view application shell.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>


#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "common/core/json.hpp"
#include "platform/screen/idle.hpp"
#include "platform/webshell/bridge_script.hpp"
#include "platform/webshell/monitor.hpp"
#include "platform/webshell/page_view.hpp"
#ifdef QUORVEL_TEST_BUILD
#include "platform/webshell/test_content.hpp"
#endif
#include "platform/webshell/webshell.hpp"

namespace quorvel::platform {

namespace {


// Limit in bytes for one request text from the page: exactly 16,777,216 bytes pass, one more is
// refused before any parsing.
constexpr std::size_t kMaxRequestText = 16 * 1024 * 1024;
// In microseconds, the unit of g_get_monotonic_time: a press may be at most half a second old when
// the page asks for a drag.
constexpr gint64 kDragPressWindowUs = 500 * 1000;

std::string json_string(std::string_view s) {
  // The JSON writer does the quoting and escaping. If it fails, an empty JSON string keeps the
  // surrounding envelope well formed.
  auto t = write_ordered_json(Json(std::string(s)));
  return t ? std::move(t.value()) : std::string("\"\"");
}

// The value is pasted in as it stands, so it must already be JSON text: "null" gives
// {"ok":true,"value":null}. The error form below takes plain text and quotes it itself.
std::string ok_envelope(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }
std::string error_envelope(std::string_view text) { return "{\"ok\":false,\"error\":" + json_string(text) + "}"; }

// Runs fn on the thread of the default main context (the window thread).
void post_main(std::function<void()> fn) {
  // GLib runs the callback at once when the calling thread already owns the default context, and
  // queues it otherwise. On the window thread fn may therefore finish before post_main returns, so
  // a caller must not hold a lock that fn takes. The heap copy lives until the destroy notify
  // deletes it.
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// One page call waiting for its answer. Released on the window thread; a call
// left unanswered is rejected rather than left hanging.
struct PendingReply {
  // This and the context are references taken in make_pending and given back by the deleter there.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Claims the right to answer. Each path exchanges it to true and sends only if it was false
  // before, so resolve, reject and the dropped-call case may race and the page still gets one
  // reply.
  std::atomic<bool> answered{false};

  // To be called on the window thread, by the path that has just claimed `answered`.
  void send(const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))};
  // The last copy can be dropped on any thread, so the deleter only posts the cleanup. The lambda
  // carries the raw pointer because no shared_ptr is left by then; the struct stays alive until
  // the lambda deletes it. When a command's callbacks are destroyed unused, this is where
  // COMMAND_DROPPED is sent.
  return std::shared_ptr<PendingReply>(p, [](PendingReply* q) {
    post_main([q] {
      if (!q->answered.exchange(true)) q->send(error_envelope("COMMAND_DROPPED"));
      webkit_script_message_reply_unref(q->reply);
      g_object_unref(q->context);
      delete q;
    });
  });
}

// Joins one window, its web view and the tray to the program's hooks. build() wires everything and
// starts the page load, then run() blocks in the GTK loop until exit() is called. Requests from
// the page enter through on_message and leave through a PendingReply; events for the page go
// through deliver. The members are unlocked and belong to the window thread, which is why emit,
// post and the answers to native calls go through post_main.
class GtkApp final : public App {
 public:
  GtkApp(ShellConfig c, ShellHooks h) : cfg_(std::move(c)), hooks_(std::move(h)) {}

  Result<void> build();
  int run() {
    gtk_main();
    return exit_status_;
  }

  // --- App ---
  void show_main_window() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Window managers may refuse the focus to a request with an old or zero time, so a fresh one
    // is fetched from the X server. That needs a realised window; without one the call falls back
    // to GDK_CURRENT_TIME.
    guint32 t = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), t);
  }
  void hide_main_window() override { gtk_widget_hide(window_); }
  bool main_window_visible() override { return gtk_widget_get_visible(window_); }

  bool emit(std::string event, std::string payload_json) override {
    // Empty metadata stands for none: the bridge script then leaves the field out of the event.
    return emit_with_meta(std::move(event), std::move(payload_json), std::string());
  }
  bool emit_with_meta(std::string event, std::string payload_json, std::string meta_json) override {
    post_main([this, event = std::move(event), payload = std::move(payload_json), meta = std::move(meta_json)] {
      deliver(event, payload, meta);
    });
    return true;
  }
  void post(std::function<void()> fn) override { post_main(std::move(fn)); }
  void exit(int status) override {
    // Stored before the loop is told to quit, because run() returns it as soon as gtk_main comes
    // back.
    exit_status_ = status;
    gtk_main_quit();
  }
  void end_page() override {
    if (view_) webkit_web_view_terminate_web_process(view_);
  }

  std::optional<MonitorInfo> main_window_monitor() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return std::nullopt;
    return monitor_info(gdk_display_get_monitor_at_window(gdk_display_get_default(), gw));
  }
  std::optional<MonitorInfo> primary_monitor() override {
    return monitor_info(gdk_display_get_primary_monitor(gdk_display_get_default()));
  }
  std::optional<ClientArea> main_window_client_area() override {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view_));
    if (!gw) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
    ClientArea a;
    a.scale = scale;
    GdkWindow* top = gtk_widget_get_window(window_);
    bool shown = gtk_widget_get_mapped(window_) && top &&
                 !(gdk_window_get_state(top) & GDK_WINDOW_STATE_ICONIFIED);
    // GDK gives the origin and the allocation in logical units, and the scale turns them into
    // physical pixels: 800 x 600 at scale 2 is reported as 1600 x 1200. A hidden window keeps its
    // position in the answer and loses only its size.
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    GtkAllocation al;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &al);
    // Hidden or iconified: no client area to speak of.
    a.rect = {x * scale, y * scale, shown ? al.width * scale : 0, shown ? al.height * scale : 0};
    return a;
  }
  void set_main_window_geometry(const PixelRect& r) override {
    // Converts the other way, from physical to logical. Division truncates, so a width of 1001 at
    // scale 2 asks for 500. The size is held to at least 1 because gtk_window_resize accepts only
    // positive values.
    int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, r.width / scale), std::max(1, r.height / scale));
    gtk_window_move(GTK_WINDOW(window_), r.x / scale, r.y / scale);
  }

  bool has_tray() override {
    // More than a query: the first call tries to create the icon.
    ensure_tray();
    return indicator_ != nullptr;
  }
  Result<void> set_tray_menu(std::vector<TrayEntry> entries, std::function<void(std::string_view)> on_menu,
                             std::function<void(TrayIconEvent)> on_icon) override;
  Result<void> set_tray_checked(std::string_view id, bool checked) override {
    auto it = items_.find(std::string(id));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return fail("TRAY_ITEM_MISSING");
    // Setting the state emits "activate", as a click would. The flag makes the menu handler ignore
    // it, so the program is not told of its own change. The signal runs inside the call, so the
    // flag can be dropped right after it.
    updating_check_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_check_ = false;
    return {};
  }

  std::optional<std::uint64_t> idle_ms() override {
    auto idle = idle_ ? idle_->idle() : std::nullopt;
    if (!idle) return std::nullopt;
    return static_cast<std::uint64_t>(idle->count());
  }

  void watch_child(int pid) override {
    // GLib collects the exit status, which keeps the child from staying a zombie. The pid must be
    // a direct child that nothing else waits for.
    g_child_watch_add(static_cast<GPid>(pid), [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  }

 private:
  std::optional<MonitorInfo> monitor_info(GdkMonitor* m);
  void ensure_tray();
  void deliver(const std::string& event, const std::string& payload, const std::string& meta);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool shell_command(const std::string& name, const Json& args, const std::shared_ptr<PendingReply>& p);
  void serve(WebKitURISchemeRequest* req);
  bool on_page_origin(const char* uri) const { return uri && under_origin(uri, origin_); }

  ShellConfig cfg_;
  ShellHooks hooks_;
  // Scheme and host without a trailing slash, set first in build. The origin checks, the bridge
  // script and the entry address all build on it.
  std::string origin_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // kept, as the indicator is
  // Set on the first attempt whether or not it succeeds, so a failed tray is not tried again.
  bool tray_tried_ = false;
  GtkWidget* menu_ = nullptr;
  // Holds the entries that have an id, so that set_tray_checked can find them; a separator without
  // one is not in here.
  std::map<std::string, GtkWidget*> items_;
  bool updating_check_ = false;
  std::function<void(std::string_view)> on_menu_;
  std::function<void(TrayIconEvent)> on_icon_;
  // Event name by listener id. Several ids may name the same event.
  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_listener_ = 1;
  // The latest button press over the page, in root coordinates. Button 0 means there was none yet
  // or a drag has used it up.
  struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
    gint64 at_us = 0;
  } last_press_;
  int exit_status_ = 0;
  std::unique_ptr<IdleWatch> idle_;  // made in build, before the idle thread asks
};

std::optional<MonitorInfo> GtkApp::monitor_info(GdkMonitor* m) { return read_monitor(m); }

void GtkApp::deliver(const std::string& event, const std::string& payload, const std::string& meta) {
  bool wanted = false;
  // Events nobody listens for are dropped here, which saves a call into the web process. Several
  // listeners of one event still cause a single delivery.
  for (const auto& [id, name] : listeners_) wanted = wanted || name == event;
  if (!wanted || !view_) return;
  GVariantBuilder b;
  // g_variant_new_string requires valid UTF-8, so the three strings must be that.
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  g_variant_builder_add(&b, "{sv}", "meta", g_variant_new_string(meta.c_str()));
  // Name, payload and metadata travel as arguments, never spliced into the script.
  webkit_web_view_call_async_javascript_function(
      view_, "return globalThis.__quorvelDeliver ? globalThis.__quorvelDeliver(name, payload, meta) : false;", -1,
      g_variant_builder_end(&b), kBridgeWorld, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        // Nobody needs the result, but the call must still be finished, and whichever of value and
        // error comes back must be freed.
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (v) g_object_unref(v);
        if (e) g_error_free(e);
      },
      nullptr);
}

// Returns true when the name is known, even if its arguments were refused, since the page then has
// its answer. False means nothing was sent and the caller must refuse. In `return answer(...),
// true` the comma sends the reply first and then yields true.
bool GtkApp::shell_command(const std::string& name, const Json& args, const std::shared_ptr<PendingReply>& p) {
  auto answer = [&](const std::string& envelope) {
    if (!p->answered.exchange(true)) p->send(envelope);
  };
  if (name == "shell:event.listen") {
    // The event name must be a string of 1 to 256 bytes.
    auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
        it->get_ref<const std::string&>().size() > 256)
      return answer(error_envelope("ARGUMENT_INVALID: shell:event.listen.event")), true;
    // Ids count up from 1 and are not handed out again after an unlisten, so a late unlisten
    // cannot remove somebody else's listener.
    std::uint64_t id = next_listener_++;
    listeners_[id] = it->get<std::string>();
    return answer(ok_envelope(std::to_string(id))), true;
  }
  if (name == "shell:event.unlisten") {
    auto it = args.find("id");
    // Numbers such as -1 or 1.5 are refused. An id that is not registered removes nothing and is
    // still answered with null, so repeating the call does no harm.
    if (it == args.end() || !it->is_number_unsigned())
      return answer(error_envelope("ARGUMENT_INVALID: shell:event.unlisten.id")), true;
    listeners_.erase(it->get<std::uint64_t>());
    return answer(ok_envelope("null")), true;
  }
  if (name == "shell:window.hide") {
    hide_main_window();
    return answer(ok_envelope("null")), true;
  }
  if (name == "shell:window.minimize") {
    gtk_window_iconify(GTK_WINDOW(window_));
    return answer(ok_envelope("null")), true;
  }
  if (name == "shell:window.start_dragging") {
    // A move drag needs the press that started it; without a recent one it
    // would grab the pointer for nothing.
    if (last_press_.button == 1 && g_get_monotonic_time() - last_press_.at_us <= kDragPressWindowUs) {
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                                 static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                                 last_press_.time);
      // One press serves one drag; a second request has to wait for a new press. The page gets
      // null whether or not a drag began.
      last_press_.button = 0;
    }
    return answer(ok_envelope("null")), true;
  }
  return false;
}

void GtkApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Made before the first check, so that each early return below can answer the page.
  auto pending = make_pending(reply, jsc_value_get_context(value));
  auto refuse = [&](std::string_view text) {
    if (!pending->answered.exchange(true)) pending->send(error_envelope(text));
  };
  // Only the page on our own origin speaks to native code.
  if (!on_page_origin(webkit_web_view_get_uri(view_)) || !jsc_value_is_string(value))
    return refuse("BRIDGE_ORIGIN_REFUSED");
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (text.size() > kMaxRequestText) return refuse("ARGUMENT_INVALID");
  auto parsed = parse_json_plain(text);
  if (!parsed || !parsed->is_object()) return refuse("ARGUMENT_INVALID");
  Json& req = parsed.value();
  auto n = req.find("name");
  if (n == req.end() || !n->is_string()) return refuse("ARGUMENT_INVALID");
  const std::string name = n->get<std::string>();
  Json args = Json::object();
  // Absent or null arguments become an empty object. The name was copied out above, so moving this
  // part out of the request leaves it intact.
  if (auto a = req.find("args"); a != req.end() && !a->is_null()) args = std::move(*a);

  // Names with this prefix are settled here, unknown ones included, and do not reach the program's
  // invoke hook. Only these must have an object as arguments; other commands pass on whatever JSON
  // they were given.
  if (name.rfind("shell:", 0) == 0) {
    if (!args.is_object()) return refuse("ARGUMENT_INVALID: " + name);
    if (!shell_command(name, args, pending)) refuse("Command " + name + " not found");
    return;
  }
  std::weak_ptr<PendingReply> weak = pending;
  NativeCall call;
  call.name = name;
  auto args_text = write_ordered_json(args);
  if (!args_text) return refuse("ARGUMENT_INVALID: " + name);
  call.args_json = std::move(args_text.value());
  // Each callback holds a copy of `pending`, so the reply lives as long as the program keeps
  // either of them. The answer is claimed on the calling thread and sent on the window thread.
  // resolve expects JSON text, reject plain text.
  call.resolve = [pending](std::string v) {
    if (pending->answered.exchange(true)) return;
    post_main([pending, env = ok_envelope(v)] { pending->send(env); });
  };
  call.reject = [pending](std::string e) {
    if (pending->answered.exchange(true)) return;
    post_main([pending, env = error_envelope(e)] { pending->send(env); });
  };
  bool handled = false;
  try {
    handled = hooks_.invoke && hooks_.invoke(*this, call);
  } catch (const std::exception&) {
    // An exception must not unwind through the C frames of GLib that called this handler, so a
    // throwing hook is treated like one that did not know the command.
    handled = false;
  }
  if (!handled) {
    // The hook may have answered before it returned false or threw; the exchange then keeps this
    // second reply from going out.
    if (auto p = weak.lock(); p && !p->answered.exchange(true)) p->send(error_envelope("Command " + name + " not found"));
  }
}

void GtkApp::serve(WebKitURISchemeRequest* req) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  if (!under_origin(uri, origin_)) return refuse_request(req, "not found");
  std::string path(uri.substr(origin_.size()));
  if (path.empty()) path = "/";
  auto body = cfg_.serve ? cfg_.serve(path) : Result<ServedBody>(fail("PAGE_ASSET_MISSING"));
  if (!body) return refuse_request(req, body.error().text.c_str());
  // The bytes object points into the served string without copying it. A shared_ptr on the heap
  // keeps that string alive until the last reference to the bytes goes, when the free function
  // deletes it.
  auto* keep = new std::shared_ptr<const std::string>(body->body);
  GBytes* bytes = g_bytes_new_with_free_func((*keep)->data(), (*keep)->size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                             keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  std::string mime = body->mime;
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer_headers(cfg_, mime)) soup_message_headers_append(h, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not freed below; the response, stream
  // and bytes references are still ours to drop.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Tray icon "main", made when setup first asks for it: it shows with its
// menu, never empty while setup still builds what the menu needs.
void GtkApp::ensure_tray() {
  if (tray_tried_) return;
  tray_tried_ = true;
  std::error_code ec;
  // A theme folder of our own holds its image.
  if (!cfg_.tray_icon_png.empty() && !cfg_.icon_dir.empty()) {
    std::filesystem::create_directories(cfg_.icon_dir, ec);
    auto file = cfg_.icon_dir / "quorvel-tray.png";
    // The temporary stream closes at the end of this statement, so the image is complete on disk
    // before the indicator looks it up by its name without the extension.
    std::ofstream(file, std::ios::binary).write(cfg_.tray_icon_png.data(),
                                                static_cast<std::streamsize>(cfg_.tray_icon_png.size()));
    // The library's fallback icon scans the theme's search path for our
    // folder and reads past the end when it is missing: put it there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), cfg_.icon_dir.c_str());
    // The library asks for the session bus and watches the tray host's name at
    // once; when the name's answer comes first it registers on no connection and
    // never tries again. Connected here first, its own request is answered first.
    if (!session_bus_) session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    indicator_ = app_indicator_new_with_path(cfg_.app_id.c_str(), "quorvel-tray",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, cfg_.icon_dir.c_str());
    if (indicator_) {
      app_indicator_set_title(indicator_, cfg_.tray_title.c_str());
      app_indicator_set_icon_full(indicator_, "quorvel-tray", cfg_.tray_title.c_str());
      // An indicator starts out passive, which hosts do not show; this makes it appear.
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
  }
}

Result<void> GtkApp::set_tray_menu(std::vector<TrayEntry> entries, std::function<void(std::string_view)> on_menu,
                                   std::function<void(TrayIconEvent)> on_icon) {
  ensure_tray();
  if (!indicator_) return fail("TRAY_ICON_MISSING");
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("TRAY_MENU_FAILED");
  GtkWidget* first = nullptr;
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case TrayEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Done before "activate" is connected, so the initial state does not reach on_menu as a
        // click.
        if (item) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case TrayEntry::Kind::item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    if (!item) return fail("TRAY_MENU_ITEM_FAILED");
    gtk_widget_set_sensitive(item, e.enabled);
    if (!e.id.empty()) {
      items_[e.id] = item;
      // The item keeps its own copy of the id, freed along with it, because `entries` is gone by
      // the time the user clicks.
      g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK((+[](GtkMenuItem* mi, gpointer self) {
                         auto* app = static_cast<GtkApp*>(self);
                         if (app->updating_check_) return;
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorvel-id"));
                         if (id && app->on_menu_) app->on_menu_(id);
                       })),
                       this);
      // The first entry with an id becomes the middle-click target below, so the order of the
      // entries matters.
      if (!first) first = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // Tray hosts open the menu on any click; a middle click opens the window.
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
  menu_ = menu;
  return {};
}

// The order matters. The origin comes first because the rest is derived from it. The scheme,
// message handler and bridge script must be in place before the page loads, and the window must be
// realised before setup asks about its monitor or client area. The load is started next to last
// and setup runs last; an error from it fails the build.
Result<void> GtkApp::build() {
  origin_ = cfg_.scheme + "://" + cfg_.host;
  idle_ = std::make_unique<IdleWatch>(gdk_display_get_name(gdk_display_get_default()));

  WebKitWebContext* ctx = make_page_context(cfg_.webview_data_dir, cfg_.sandbox, cfg_.scheme);
  gboolean automated = FALSE;
#ifdef QUORVEL_TEST_BUILD
  apply_test_content_hooks(ctx, cfg_.frame_origins);
  automated = test_automation_requested() ? TRUE : FALSE;
  if (automated) apply_test_automation(ctx, &view_);
#endif
  webkit_web_context_register_uri_scheme(
      ctx, cfg_.scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkApp*>(self)->serve(r); }, this, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self)
                                  -> gboolean {
                     static_cast<GtkApp*>(self)->on_message(v, r);
                     // TRUE tells WebKit that the reply is taken care of, be it now or later
                     // through the reference held in PendingReply.
                     return TRUE;
                   })),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld))
    return fail("BRIDGE_HANDLER_FAILED");
  const std::string allow = origin_ + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Injected at document start so that its message listener exists before the page's own scripts
  // run and send their first request.
  std::string script = bridge_script(origin_);
  WebKitUserScript* us = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                          allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  view_ = make_page_view(ctx, ucm, cfg_.developer_extras, false, automated);
  if (!cfg_.gl_compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(ucm);
  g_object_unref(ctx);

  // The main frame stays on our origin; frames may show the allowed origins.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self)
                                  -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     return decide_navigation(d, t, [app](std::string_view u) {
                       // The test sees only an address, so it accepts our origin and the
                       // configured frame origins alike. If the main frame itself lands on a frame
                       // origin, the notify::uri handler below brings it back.
                       bool ok = under_origin(u, app->origin_);
                       for (const auto& o : app->cfg_.frame_origins) ok = ok || under_origin(u, o);
                       return ok;
                     });
                   })),
                   this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK((+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     const char* uri = webkit_web_view_get_uri(v);
                     // An empty address and about:blank are left alone, as they occur around
                     // ordinary loads. The entry page lies on our origin, so loading it does not
                     // trigger this again.
                     if (uri && *uri && !app->on_page_origin(uri) && std::string_view(uri) != "about:blank")
                       webkit_web_view_load_uri(v, (app->origin_ + app->cfg_.entry_path).c_str());
                   })),
                   this);
  g_signal_connect(view_, "create", G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Returning no widget refuses the new window that window.open or a link with
                     // a blank target asks for.
                     return nullptr;
                   })),
                   nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     // Double and triple clicks also arrive as events of their own types and are
                     // skipped, so the plain press stays recorded. FALSE passes the event on to
                     // the web view.
                     if (e->type == GDK_BUTTON_PRESS)
                       app->last_press_ = {e->button, e->x_root, e->y_root, e->time, g_get_monotonic_time()};
                     return FALSE;
                   })),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), cfg_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg_.width, cfg_.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  GdkGeometry geo{};
  geo.min_width = cfg_.min_width;
  geo.min_height = cfg_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     // A hook that returns true has dealt with the request; otherwise the program
                     // ends with status 0. TRUE is returned in both cases because GTK would
                     // otherwise destroy the window that window_ still points to.
                     if (app->hooks_.window_event &&
                         app->hooks_.window_event(*app, "main", WindowEvent::close_requested))
                       return TRUE;
                     app->exit(0);
                     return TRUE;
                   })),
                   this);
  // The GDK window exists only from realisation on, so this is connected before the realize call
  // below. When GDK_FUNC_ALL is set, the other bits name the functions to take away.
  g_signal_connect(window_, "realize", G_CALLBACK((+[](GtkWidget* w, gpointer) {
                     // Everything but maximising.
                     gdk_window_set_functions(gtk_widget_get_window(w),
                                              static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
                   })),
                   nullptr);
  if (!cfg_.tray_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(cfg_.tray_icon_png.data()),
                                cfg_.tray_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, and the window takes its own reference before the loader
      // is released. If the image does not decode, the window simply has no icon.
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pb);
    }
    g_object_unref(loader);
  }
  // Creates the X window without showing it, so setup can already query and place it; it becomes
  // visible with show_main_window.
  gtk_widget_realize(window_);
  gtk_widget_show(GTK_WIDGET(view_));

  if (hooks_.instance_fd >= 0) {
    g_unix_fd_add(hooks_.instance_fd, G_IO_IN, +[](gint, GIOCondition, gpointer self) -> gboolean {
      auto* app = static_cast<GtkApp*>(self);
      // The hook has to read the descriptor empty: the watch stays installed and fires again for
      // as long as there is something to read.
      if (app->hooks_.on_instance_ready) app->hooks_.on_instance_ready(*app);
      return G_SOURCE_CONTINUE;
    }, this);
  }

  // The page (and with it the web process) starts loading before setup, so
  // what setup builds overlaps the load; the program's commands hold the
  // calls that need it until it is there.
  webkit_web_view_load_uri(view_, (origin_ + cfg_.entry_path).c_str());
  if (hooks_.setup) {
    // Runs on the window thread before the loop starts. Unless setup itself runs the main context,
    // messages from the page wait until it has returned.
    auto r = hooks_.setup(*this);
    if (!r) return r.error();
  }
  return {};
}

}  // namespace

bool init_display(int* argc, char*** argv) {
  // Placement, origins and move drags need global coordinates: X11 only.
  gdk_set_allowed_backends("x11");
  // Returns false instead of ending the process when no X display can be opened, for example in a
  // Wayland session without an X server.
  return gtk_init_check(argc, argv);
}

Result<std::unique_ptr<App>> build_app(ShellConfig config, ShellHooks hooks) {
  auto app = std::make_unique<GtkApp>(std::move(config), std::move(hooks));
  // build hands the object's address to GTK callbacks, so it must not move. It lives on the heap,
  // and only the owning pointer is passed on.
  auto r = app->build();
  if (!r) return r.error();
  return std::unique_ptr<App>(std::move(app));
}

// The cast is unchecked: `app` must come from build_app, not from another implementation of App.
int run_event_loop(App& app) { return static_cast<GtkApp&>(app).run(); }

}  // namespace quorvel::platform
