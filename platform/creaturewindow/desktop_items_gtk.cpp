// Egg windows, the clipboard, notices and the tray item on GTK3 (X11).
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/creaturewindow/desktop_items.hpp"

namespace quorvel::platform {
namespace {

// --- egg windows ---

struct EggWindow {
  GtkWidget* widget = nullptr;
  // Side x side ARGB32 pixels made in `create`. `paint` copies the caller's rows into it, so the
  // draw handler can run at a later time without reading the caller's buffer.
  cairo_surface_t* frame = nullptr;
  // Address of the buffer last copied into `frame`. `paint` compares this pointer and not the
  // bytes, so new pixels are noticed only when they come at a different address.
  const std::uint8_t* shown_pixels = nullptr;
  std::uint8_t alpha = 0;
  // Set by the first shown paint and never cleared, not even by `hide`: a window is raised once
  // and then keeps the stacking it is given.
  bool raised = false;
};

// Keeps one GTK popup and one image surface for each handle. The signal handlers carry `this` and
// look the egg up by the handle stored on the widget, so a handle that is gone from `eggs_` is
// simply not drawn or painted.
class GtkEggWindows final : public EggWindows {
 public:
  explicit GtkEggWindows(GtkWidget* owner) : owner_(owner) {}
  // Each `destroy` erases the entry it is given, so the loop ends, and no widget is left whose
  // handlers point at this object.
  ~GtkEggWindows() override {
    while (!eggs_.empty()) destroy(eggs_.begin()->first);
  }

  Result<EggHandle> create(std::int32_t x, std::int32_t y, std::int32_t side) override {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
    if (!w) return fail("the egg window could not be made");
    // The visual has to be chosen before the window is realized. On a screen without an RGBA
    // visual the window keeps the default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
    gtk_widget_set_app_paintable(w, TRUE);
    if (owner_) gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(owner_));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(w), "BrindlowEgg", "quorvel-brindlow");
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), side, side);
    gtk_window_move(GTK_WINDOW(w), x, y);
    gtk_widget_add_events(w, GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_PRESS_MASK);
    // Handles count up from 1 and are not reused, so a stale handle finds nothing. 0 is what
    // `handle_of` gives for a widget without the stored value.
    EggHandle h = next_++;
    auto& e = eggs_[h];
    e.widget = w;
    e.frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    g_object_set_data(G_OBJECT(w), "quorvel-egg", reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(h)));
    // Clears the window with SOURCE first, which replaces old pixels instead of blending with
    // them, then lays the frame over it. An alpha of 51 gives 51 / 255.0 = 0.2 of the frame's own
    // opacity.
    g_signal_connect(w, "draw", G_CALLBACK((+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                       auto* p = static_cast<GtkEggWindows*>(self);
                       auto it = p->eggs_.find(handle_of(widget));
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       cairo_paint(cr);
                       if (it == p->eggs_.end()) return TRUE;
                       cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
                       cairo_set_source_surface(cr, it->second.frame, 0, 0);
                       cairo_paint_with_alpha(cr, it->second.alpha / 255.0);
                       return TRUE;
                     })),
                     this);
    g_signal_connect(w, "button-release-event",
                     G_CALLBACK((+[](GtkWidget* widget, GdkEventButton* ev, gpointer self) -> gboolean {
                       auto* p = static_cast<GtkEggWindows*>(self);
                       // Only the primary button counts, and it is reported on release. Other
                       // buttons are swallowed by the TRUE below.
                       if (ev->button == 1 && p->clicked) p->clicked(handle_of(widget));
                       return TRUE;
                     })),
                     this);
    // The cursor belongs to the GdkWindow, which does not exist until the widget is realized, so
    // it cannot be set in `create` itself.
    g_signal_connect(w, "realize", G_CALLBACK((+[](GtkWidget* widget, gpointer) {
                       GdkDisplay* d = gtk_widget_get_display(widget);
                       if (GdkCursor* c = gdk_cursor_new_from_name(d, "pointer")) {
                         gdk_window_set_cursor(gtk_widget_get_window(widget), c);
                         g_object_unref(c);
                       }
                     })),
                     nullptr);
    return h;
  }

  void paint(EggHandle h, const std::uint8_t* bgra, std::int32_t side, std::int32_t x, std::int32_t y,
             std::uint8_t alpha, bool show) override {
    auto it = eggs_.find(h);
    if (it == eggs_.end()) return;
    auto& e = it->second;
    bool new_frame = bgra != e.shown_pixels;
    if (new_frame) {
      // Cairo requires a flush before its pixels are written directly and `mark_dirty` afterwards,
      // or it may go on using what it had cached.
      cairo_surface_flush(e.frame);
      int stride = cairo_image_surface_get_stride(e.frame);
      unsigned char* dst = cairo_image_surface_get_data(e.frame);
      // Copied row by row because the surface's stride may be wider than side x 4 bytes. `side`
      // has to be the one given to `create`: with side 64, row 2 is read from byte 512 and 256
      // bytes are copied.
      for (int row = 0; row < side; ++row)
        std::memcpy(dst + row * stride, bgra + static_cast<std::size_t>(row) * side * 4, static_cast<std::size_t>(side) * 4);
      cairo_surface_mark_dirty(e.frame);
      e.shown_pixels = bgra;
    }
    // Transparent pixels of an X11 window catch clicks unless shaped out.
    if (new_frame || (alpha == 0) != (e.alpha == 0)) {
      // An empty region lets every click through while the egg is invisible; otherwise the region
      // follows the frame's opaque parts. With the same frame, alpha 0 to 40 rebuilds the shape,
      // while 40 to 200 leaves it alone.
      cairo_region_t* region = alpha == 0 ? cairo_region_create() : gdk_cairo_region_create_from_surface(e.frame);
      gtk_widget_input_shape_combine_region(e.widget, region);
      cairo_region_destroy(region);
    }
    // Stored only after the comparison above, which needs the alpha of the previous paint.
    e.alpha = alpha;
    gtk_window_move(GTK_WINDOW(e.widget), x, y);
    if (show) {
      gtk_widget_show(e.widget);
      if (!e.raised) {
        e.raised = true;
        // The raise comes after `gtk_widget_show`, since the GdkWindow may not exist before the
        // first show.
        if (GdkWindow* gw = gtk_widget_get_window(e.widget)) gdk_window_raise(gw);
      }
    }
    gtk_widget_queue_draw(e.widget);
  }

  void hide(EggHandle h) override {
    if (auto it = eggs_.find(h); it != eggs_.end()) gtk_widget_hide(it->second.widget);
  }

  void destroy(EggHandle h) override {
    auto it = eggs_.find(h);
    if (it == eggs_.end()) return;
    // The widget goes before the surface because its draw handler reads `frame`; the map entry
    // goes last, as `it` is still used until then.
    gtk_widget_destroy(it->second.widget);
    cairo_surface_destroy(it->second.frame);
    eggs_.erase(it);
  }

  Result<void> copy_secret(std::string_view text) override;

 private:
  static EggHandle handle_of(GtkWidget* w) {
    return static_cast<EggHandle>(reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(w), "quorvel-egg")));
  }

  // Borrowed and may be null; it is used only to make each egg transient for that window.
  GtkWidget* owner_;
  std::map<EggHandle, EggWindow> eggs_;
  EggHandle next_ = 1;
};

// --- the clipboard ---

enum ClipTarget : guint { kText = 1, kHint = 2 };

// Takes ownership of the string made in `copy_secret`. It runs from the clipboard's clear
// callback, or from the failure path when GTK did not take the data.
void wipe_and_free(gpointer p) {
  auto* s = static_cast<std::string*>(p);
  std::fill(s->begin(), s->end(), '\0');
  delete s;
}

// Managers that honour the hint skip the text; X11 has no history or cloud
// flags to set beside it.
Result<void> GtkEggWindows::copy_secret(std::string_view text) {
  // Checked before anything is allocated or claimed, so a refused text leaves the clipboard as it
  // was.
  if (text.find('\0') != std::string_view::npos) return fail("the invitation holds a zero character");
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, kText},
                                           {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
                                           {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHint}};
  // GTK asks for the text later, when another program pastes, and by then the caller's view may be
  // gone. The copy is tied to the clipboard and not to this object, so it can outlive the egg
  // windows.
  auto* held = new std::string(text);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gboolean ok = gtk_clipboard_set_with_data(
      cb, targets, G_N_ELEMENTS(targets),
      [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) {
        const auto* s = static_cast<const std::string*>(p);
        // The two text targets share `kText`; only the hint target arrives with `kHint`. Its
        // answer is 6 units of 8 bits, the word without its terminating zero.
        if (info == kHint) {
          static const char secret[] = "secret";
          gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, reinterpret_cast<const guchar*>(secret),
                                 6);
        } else {
          gtk_selection_data_set_text(sel, s->data(), static_cast<gint>(s->size()));
        }
      },
      [](GtkClipboard*, gpointer p) { wipe_and_free(p); }, held);
  // On failure GTK ignores both callbacks, so the string has to be released here.
  if (!ok) {
    wipe_and_free(held);
    return fail("clipboard busy");
  }
  return {};
}

// --- the tray item and its notices ---

class AyatanaTray final : public TrayIcon {
 public:
  AyatanaTray(const std::string& icon_png, const std::string& icon_dir) {
    // The icon folder is on the theme path before the indicator exists, or
    // its fallback reads past the path when no watcher runs.
    if (icon_dir.empty()) {
      GError* e = nullptr;
      gchar* dir = g_dir_make_tmp("quorvel-brindlow-XXXXXX", &e);
      if (e) g_error_free(e);
      if (dir) {
        dir_ = dir;
        // Marks a temporary folder for removal in the destructor. A folder named by the caller
        // stays; only the icon file is deleted from it.
        owns_dir_ = true;
        g_free(dir);
      }
    } else if (g_mkdir_with_parents(icon_dir.c_str(), 0700) == 0) {
      dir_ = icon_dir;
    }
    if (!dir_.empty() && !icon_png.empty()) {
      // The file's base name equals the icon name given to the indicator below, which is how the
      // theme lookup finds it.
      icon_file_ = dir_ + "/quorvel-brindlow.png";
      g_file_set_contents(icon_file_.c_str(), icon_png.data(), static_cast<gssize>(icon_png.size()), nullptr);
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir_.c_str());
    }
    // The library asks for the session bus and watches the tray host's name at
    // once; when the name's answer comes first it registers on no connection and
    // never tries again. Connected here first, its own request is answered first.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    indicator_ = app_indicator_new_with_path("quorvel-brindlow", "quorvel-brindlow",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (indicator_) {
      app_indicator_set_title(indicator_, "Brindlow");
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
  }
  // Clearing `*alive_` first tells notification replies still under way that the object is gone.
  // The icon file is unlinked before `g_rmdir`, which removes only empty folders.
  ~AyatanaTray() override {
    *alive_ = nullptr;
    if (idle_) g_source_remove(idle_);
    if (indicator_) g_object_unref(indicator_);
    if (bus_) g_object_unref(bus_);
    if (!icon_file_.empty()) g_unlink(icon_file_.c_str());
    if (owns_dir_) g_rmdir(dir_.c_str());
  }

  void set_menu(const std::vector<TrayItem>& items) override {
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
      GtkWidget* mi = nullptr;
      switch (it.kind) {
        case TrayItemKind::separator:
          mi = gtk_separator_menu_item_new();
          break;
        case TrayItemKind::check:
          mi = gtk_check_menu_item_new_with_label(it.label.c_str());
          // Set before `activate` is connected further down: changing the state emits that signal,
          // and building the menu would otherwise count as a choice.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), it.checked);
          break;
        case TrayItemKind::grayed:
        case TrayItemKind::plain:
          mi = gtk_menu_item_new_with_label(it.label.c_str());
          gtk_widget_set_sensitive(mi, it.kind == TrayItemKind::plain);
          break;
      }
      // An id of 0 marks an item that is shown but reports nothing when chosen.
      if (it.kind != TrayItemKind::separator && it.id != 0) {
        g_object_set_data(G_OBJECT(mi), "quorvel-id", GINT_TO_POINTER(it.id));
        g_signal_connect(mi, "activate", G_CALLBACK((+[](GtkMenuItem* m, gpointer self) {
                           static_cast<AyatanaTray*>(self)->picked(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "quorvel-id")));
                         })),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    // New menu items start hidden in GTK3, so the whole menu is shown before the indicator gets
    // it.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  // Async with a 2 s timeout: a notice never holds the window thread.
  void balloon(std::string_view text) override {
    if (!bus_) return;
    // D-Bus strings must be valid UTF-8. The result is also a zero-terminated copy, which the view
    // passed in need not be.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    glong chars = g_utf8_strlen(valid, -1);
    // Cuts at 255 characters, not bytes, so no character is split: 300 letters of two bytes each
    // are cut at byte 510.
    if (chars > 255) *g_utf8_offset_to_pointer(valid, 255) = '\0';
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    // `last_id_` names the notice to replace, and 0 asks for a new one. The null stands for an
    // empty action list, and -1 leaves the display time to the server. The strings are copied into
    // the variant, so `valid` can be freed at once.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Brindlow", last_id_, "", "brindlow", valid, nullptr, &hints, -1);
    g_free(valid);
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer weak) {
          // Each call carries its own heap copy of the shared pointer, so the flag is readable
          // even after the tray is destroyed. It is deleted below whether the call succeeded or
          // not.
          auto* alive = static_cast<std::shared_ptr<AyatanaTray*>*>(weak);
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          if (v) {
            if (**alive) g_variant_get(v, "(u)", &(**alive)->last_id_);
            g_variant_unref(v);
          }
          delete alive;
        },
        new std::shared_ptr<AyatanaTray*>(alive_));
  }

 private:
  // The menu is rebuilt after the choice, outside the item's own signal.
  void picked(int id) {
    // The last choice wins: if 3 and then 5 are picked before the loop is idle, `chosen` runs
    // once, with 5.
    pending_ = id;
    if (idle_) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* p = static_cast<AyatanaTray*>(self);
          // Cleared before the callback, so a choice made meanwhile can queue a new idle source
          // and the destructor does not remove one that is already finishing.
          p->idle_ = 0;
          if (p->chosen) p->chosen(p->pending_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string dir_, icon_file_;
  bool owns_dir_ = false;
  guint32 last_id_ = 0;
  guint idle_ = 0;
  int pending_ = 0;
  // Shared with the notification replies: the outer pointer keeps the cell alive, and the inner
  // one becomes null when this object is destroyed.
  std::shared_ptr<AyatanaTray*> alive_ = std::make_shared<AyatanaTray*>(this);
};

}  // namespace

std::unique_ptr<EggWindows> make_egg_windows(GtkWidget* owner) { return std::make_unique<GtkEggWindows>(owner); }

std::unique_ptr<TrayIcon> make_tray_icon(const std::string& icon_png, const std::string& icon_dir) {
  return std::make_unique<AyatanaTray>(icon_png, icon_dir);
}

}  // namespace quorvel::platform
