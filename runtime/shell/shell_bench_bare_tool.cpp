// Benchmark baseline: a bare GTK window with a WebKitGTK view on an empty
// page whose only script posts one message. Prints "first-message" when it
// arrives and quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

// "--stay": keep running after the message, for the memory at rest.
static bool g_stay = false;

int main(int argc, char** argv) {
  g_stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return 1;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::bench",
                   G_CALLBACK((+[](WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) -> gboolean {
                     std::puts("first-message");
                     std::fflush(stdout);
                     if (!g_stay) gtk_main_quit();
                     return FALSE;
                   })),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><script>webkit.messageHandlers.bench.postMessage(1)</script>",
                            "about:blank");
  gtk_main();
  return 0;
}
