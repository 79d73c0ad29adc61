/*
 * Points a web context at a local proxy and a local certificate named by environment variables,
 * and lets a WebDriver session take over the view. The proxy and the certificate are handled
 * independently, and a value that cannot be used is reported on stderr and skipped, so startup
 * goes on without it. Automation has two halves: a query of the environment, and the signal
 * handlers that answer a session.
 */
#include "platform/webshell/test_content.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvel::platform {

namespace {

// Only a proxy on this machine: test traffic never leaves loopback.
bool loopback_proxy(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.substr(0, prefix.size()) != prefix) return false;
  std::string_view port = url.substr(prefix.size());
  if (!port.empty() && port.back() == '/') port.remove_suffix(1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string host_of(std::string_view origin) {
  constexpr std::string_view https = "https://";
  if (origin.substr(0, https.size()) != https) return {};
  std::string_view rest = origin.substr(https.size());
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

}  // namespace

void apply_test_content_hooks(WebKitWebContext* ctx, const std::vector<std::string>& frame_origins) {
  const char* proxy = std::getenv("QUORVEL_TEST_CONTENT_PROXY");
  const char* cert = std::getenv("QUORVEL_TEST_CONTENT_CERT");
  if (proxy && *proxy) {
    if (!loopback_proxy(proxy)) {
      std::fprintf(stderr, "QUORVEL_TEST_CONTENT_PROXY ignored: not an http address on 127.0.0.1\n");
    } else {
      WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxy, nullptr);
      webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                             WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
      webkit_network_proxy_settings_free(ps);
    }
  }
  if (cert && *cert && !frame_origins.empty()) {
    // The exception covers one host only, that of the first frame origin; later entries are not
    // looked at.
    std::string host = host_of(frame_origins.front());
    GError* err = nullptr;
    GTlsCertificate* c = g_tls_certificate_new_from_file(cert, &err);
    // With an empty host the certificate may have loaded well, so err can be null here and the
    // message needs its own text.
    if (!c || host.empty()) {
      std::fprintf(stderr, "QUORVEL_TEST_CONTENT_CERT ignored: %s\n", err ? err->message : "no content host");
    } else {
      webkit_web_context_allow_tls_certificate_for_host(ctx, c, host.c_str());
    }
    if (c) g_object_unref(c);
    if (err) g_error_free(err);
  }
}

bool test_automation_requested() {
  const char* v = std::getenv("QUORVEL_TEST_AUTOMATION");
  return v != nullptr && std::string_view(v) == "1";
}

// `view` is the address of the caller's pointer, read only when a session asks for a view. The
// handlers can therefore be connected before the view is built, but the pointer variable must
// outlive them.
void apply_test_automation(WebKitWebContext* ctx, WebKitWebView* const* view) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started",
                   G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "quorvel-runtime");
                     webkit_application_info_set_version(info, 1, 0, 0);
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK((+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                        return *static_cast<WebKitWebView* const*>(d);
                                      })),
                                      data);
                   })),
                   const_cast<WebKitWebView**>(view));
}

}  // namespace quorvel::platform
