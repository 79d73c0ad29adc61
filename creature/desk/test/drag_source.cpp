// A small window that offers the files named on its command line as a
// text/uri-list drag, for window tests driven by xdotool. Prints "ready X Y"
// (the centre of its button in root coordinates) once it is shown.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
// Lives outside main because the drag handler is a lambda turned into a plain C callback and
// cannot capture.
std::vector<std::string> uris;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.find(':') != std::string::npos && a[0] != '/') {
      uris.push_back(a);  // already a URI (trash:, sftp:, ...)
    } else if (gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr)) {
      uris.push_back(u);
      g_free(u);
    }
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "drag-source");
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_move(GTK_WINDOW(w), 40, 40);
  GtkWidget* b = gtk_button_new_with_label("files");
  gtk_widget_set_size_request(b, 160, 80);
  gtk_container_add(GTK_CONTAINER(w), b);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(b, GDK_BUTTON1_MASK, &target, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  g_signal_connect(b, "drag-data-get",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     // The pointers borrow the strings in uris, and the null added below marks the
                     // end of the array for GTK.
                     std::vector<gchar*> list;
                     for (auto& u : uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   })),
                   nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(b, "map-event", G_CALLBACK((+[](GtkWidget* button, GdkEvent*, gpointer) -> gboolean {
                     // Waits 200 ms after mapping, since the window manager may still be placing
                     // the window.
                     g_timeout_add(200, [](gpointer p) -> gboolean {
                       auto* btn = static_cast<GtkWidget*>(p);
                       int x = 0, y = 0;
                       gdk_window_get_origin(gtk_widget_get_window(btn), &x, &y);
                       GtkAllocation a;
                       gtk_widget_get_allocation(btn, &a);
                       // A GTK 3 button draws in its parent's window, so its allocation is added
                       // to that window's origin. With origin 40,40 and a 160x80 button at 0,0
                       // this prints 120 80.
                       std::printf("ready %d %d\n", x + a.x + a.width / 2, y + a.y + a.height / 2);
                       // Output to a pipe is block buffered, so without the flush the reader would
                       // wait on.
                       std::fflush(stdout);
                       return G_SOURCE_REMOVE;
                     }, button);
                     return FALSE;
                   })),
                   nullptr);
  // The map event is delivered only with this mask, so it is set before the window is shown.
  gtk_widget_add_events(b, GDK_STRUCTURE_MASK);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
