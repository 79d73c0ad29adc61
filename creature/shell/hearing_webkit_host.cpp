// A small WebKitGTK host for the hearing tests, standing in for the creature
// window: the page's "sound" and "output:received:" texts go to the output
// capture, packets return through the page script, microphones are allowed
// and every other permission is denied. Lines the page sends as "report:..."
// are printed on stdout. usage: hearing_webkit_host URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "creature/shell/loopback.hpp"
#include "creature/shell/own_sound.hpp"

namespace {

using namespace quorvel::shell;

class Host : public OutputWindow {
 public:
  explicit Host(WebKitWebView* view) : view_(view) {}
  void run_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void post_output_ready() override {
    g_main_context_invoke(nullptr, [](gpointer self) -> gboolean {
      auto* h = static_cast<Host*>(self);
      if (h->output) h->output->deliver_output();
      return G_SOURCE_REMOVE;
    }, this);
  }
  bool sound_on() const override { return true; }
  bool hidden() const override { return false; }
  bool suspended() const override { return false; }

  std::unique_ptr<WindowOutput> output;

 private:
  WebKitWebView* view_;
};

const char* kShim =
    "window.chrome = window.chrome || {};"
    "window.chrome.webview = { postMessage: (t) => window.webkit.messageHandlers.quorvel.postMessage(String(t)) };";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* h = static_cast<Host*>(self);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  char* s = jsc_value_to_string(v);
  std::string text(s);
  g_free(s);
  if (text.rfind("report:", 0) == 0) {
    std::fwrite(text.data() + 7, 1, text.size() - 7, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } else if (text == "done") {
    gtk_main_quit();
  } else if (h->output) {
    h->output->on_page_text(text);
  }
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    if (webkit_user_media_permission_is_for_audio_device(m) && !webkit_user_media_permission_is_for_video_device(m)) {
      webkit_permission_request_allow(req);
      return TRUE;
    }
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
    return TRUE;
  }
  webkit_permission_request_deny(req);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string note = install_own_sound_marker();
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  if (argc != 2) {
    std::fprintf(stderr, "usage: hearing_webkit_host URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      manager, webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                      nullptr, nullptr));
  webkit_user_content_manager_register_script_message_handler(manager, "quorvel");
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  Host host(view);
  LoopbackConfig cfg;
  cfg.marker = own_sound_marker();
  cfg.log = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data()); };
  host.output = std::make_unique<WindowOutput>(host, cfg);
  g_signal_connect(manager, "script-message-received::quorvel", G_CALLBACK(on_message), &host);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* h = static_cast<Host*>(self);
                     if (e == WEBKIT_LOAD_COMMITTED && h->output) h->output->page_started();
                   }),
                   &host);
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  host.output.reset();  // closes the capture and waits for its thread
  return 0;
}
