// Plays the creature window's part around the real stain layer: an opaque
// square stands for the creature, frames come at 60 Hz and the reconcile once
// a second, page texts are read one per line on stdin, and every answer for
// the page is printed as one JSON line on stdout.
//   stain-overlay-demo STAINS_JSON [--mute] [--away] [--no-being]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/core/clock.hpp"
#include "creature/desk/stain_desktop.hpp"
#include "creature/home/fsio.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desk;

// Keeps the stain text in one file. No stored value reads as an empty string, while a read error
// is passed on, so the layer can tell the two apart.
class FileStore final : public StainStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  Result<std::string> stains() override {
    auto r = home::read_optional(path_);
    if (!r.ok()) return std::move(r).error();
    return r->value_or(std::string());
  }
  Result<void> keep_stains(std::string_view b) override { return home::atomic_write(path_, b); }

 private:
  std::string path_;
};

// Plays nothing: effects are logged and the vacuum is just a flag, so a started vacuum counts as
// playing until it is stopped.
class SilentSound final : public StainSound {
 public:
  void effect(std::string_view name, std::uint32_t seed, double intensity, double pan) override {
    // A string_view need not end in a null byte, hence the explicit length. The log goes to stderr
    // because stdout carries the JSON lines for the page.
    std::fprintf(stderr, "sound %.*s seed=%u intensity=%.3f pan=%.3f\n", static_cast<int>(name.size()), name.data(),
                 seed, intensity, pan);
  }
  bool start_vacuum(std::uint32_t) override { return playing_ = true; }
  void drive_vacuum(double, double, double) override {}
  bool vacuum_playing() override { return playing_; }
  void stop_vacuum() override { playing_ = false; }
  void set_muted(bool) override {}
  void close() override {}

 private:
  bool playing_ = false;
};

class DemoWindow final : public StainWindow {
 public:
  // main changes these from the command line before the layer is opened.
  bool sound = true, resident = true, has_being = true;
  GtkWidget* square = nullptr;
  bool sound_on() override { return sound; }
  std::optional<bool> residence_active() override { return resident; }
  // Without a being this is still a success, holding an empty string, and not an error.
  Result<std::string> stain_owner() override { return has_being ? std::string(128, 'b') : std::string(); }
  std::optional<StainView> view() override {
    // There is no view until main has set the square and GTK has created its window.
    GdkWindow* g = square ? gtk_widget_get_window(square) : nullptr;
    if (!g) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    // GDK reports logical units, so position and size are multiplied into device pixels. At scale
    // 2 an origin of 600,300 and a side of 96 become 1200,600 and 192.
    const int s = gdk_window_get_scale_factor(g);
    return StainView{x * s, y * s, gdk_window_get_width(g) * s, gdk_window_get_height(g) * s,
                     static_cast<std::uint32_t>(96 * s)};
  }
  StainBody body() override {
    // Width and left edge fall back to 0 when there is no view. The work area is that of the first
    // monitor listed, wherever the square stands.
    auto v = view();
    GdkMonitors m;
    auto list = m.monitors();
    WorkArea work = list.empty() ? WorkArea{} : list.front().work;
    return {v ? v->width : 0, v ? v->left : 0, work};
  }
  void tell(std::string_view json) override {
    // Written by length, then ended and flushed, so a reader on a pipe gets each answer at once.
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

// The one pointer GLib hands to the callbacks below. They use the layer unchecked, so they may be
// registered only once it is open.
struct Demo {
  std::unique_ptr<StainLayer> layer;
};

gboolean on_frame(gpointer d) {
  static_cast<Demo*>(d)->layer->frame();
  return G_SOURCE_CONTINUE;
}
gboolean on_second(gpointer d) {
  static_cast<Demo*>(d)->layer->reconcile();
  return G_SOURCE_CONTINUE;
}
gboolean on_line(GIOChannel* ch, GIOCondition, gpointer d) {
  gchar* line = nullptr;
  gsize len = 0;
  // Any status but a normal read, end of input included, leaves the main loop and drops this
  // watch.
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  // The line was allocated by GLib, so it is copied and released with g_free. Its length includes
  // the line ending, which is stripped next, both bytes of it for "\r\n".
  std::string text(line, len);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!desk::hear_stain_text(static_cast<Demo*>(d)->layer.get(), text)) std::fprintf(stderr, "not a stain message\n");
  return G_SOURCE_CONTINUE;
}
gboolean on_square_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0.85, 0.3, 0.6);
  cairo_paint(cr);
  // Returning TRUE stops the draw signal, so no default handler paints over the square.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STAINS_JSON [--mute] [--away] [--no-being]\n", argv[0]);
    return 2;
  }
  // Returns false where gtk_init would end the process, which leaves the message and the status to
  // this program.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  DemoWindow window;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mute")) window.sound = false;
    if (!std::strcmp(argv[i], "--away")) window.resident = false;
    if (!std::strcmp(argv[i], "--no-being")) window.has_being = false;
  }
  GtkWidget* square = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(square), "creature");
  gtk_window_set_default_size(GTK_WINDOW(square), 96, 96);
  gtk_window_set_decorated(GTK_WINDOW(square), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(square), TRUE);
  gtk_window_move(GTK_WINDOW(square), 600, 300);
  // Keeps GTK from painting the theme's background under the colour drawn in the handler.
  gtk_widget_set_app_paintable(square, TRUE);
  g_signal_connect(square, "draw", G_CALLBACK(on_square_draw), nullptr);
  gtk_widget_show_all(square);
  // From here view() can answer. Showing a window only requests it, so events are pumped until it
  // is viewable, before its X id goes to the overlays.
  window.square = square;
  while (!gdk_window_is_viewable(gtk_widget_get_window(square))) gtk_main_iteration();

  FileStore store(argv[1]);
  GdkMonitors monitors;
  X11Overlays overlays(GDK_WINDOW_XID(gtk_widget_get_window(square)));
  GlxRenderer renderer;
  GdkPointer cursor;
  SilentSound sound;
  StainPorts ports{monitors, overlays, renderer, cursor, sound, window, system_clock(),
                   [](std::string_view l) { std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data()); }};
  // Declared after the ports, so it is destroyed before them and the layer never outlives the
  // objects it was given.
  Demo demo;
  demo.layer = StainLayer::open(&store, ports, "stain-overlay-demo");
  if (!demo.layer) return 1;
  // The layer is opened with the overlays as one of its ports, so they can learn of the layer only
  // afterwards.
  overlays.attach(demo.layer.get());
  std::fprintf(stderr, "host %s\n", demo.layer->host().c_str());
  g_timeout_add(16, on_frame, &demo);
  g_timeout_add(1000, on_second, &demo);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  // The hang-up condition matters when the writer closes its end: the callback then runs, finds no
  // line and quits.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, &demo);
  gtk_main();
  // The timers are still registered but fire only while a main loop runs, so no frame reaches the
  // layer between the loop's end and this call.
  demo.layer->close();
  g_io_channel_unref(in);
  return 0;
}
