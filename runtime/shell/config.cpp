#include "runtime/shell/config.hpp"

#include <stdexcept>

#include "runtime/shell/page_assets.hpp"

#ifndef QUORVEL_CONTENT_ORIGIN
#define QUORVEL_CONTENT_ORIGIN "https://cdn.quorvel.invalid"
#endif
#ifndef QUORVEL_STREAM_ENDPOINT_HOST
#define QUORVEL_STREAM_ENDPOINT_HOST "stream.quorvel.invalid"
#endif

namespace quorvel::runtime {

std::string content_origin() { return QUORVEL_CONTENT_ORIGIN; }

std::string content_security_policy(std::string_view origin, bool dev) {
  const std::string o(origin);
  // No IPC scheme: native calls go through the bridge, never through fetch.
  std::string connect = "'self' data:";
  if (dev)
    connect += " https://" QUORVEL_STREAM_ENDPOINT_HOST " wss://" QUORVEL_STREAM_ENDPOINT_HOST
               " http://127.0.0.1:8787 ws://127.0.0.1:8787 http://localhost:5173 ws://localhost:5173";
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"base-uri", "'none'"},
      {"object-src", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: " + o},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", "'self'"},
      {"font-src", "'self' data:"},
      {"media-src", "'self' data: " + o},
      {"frame-src", o},
      {"connect-src", connect},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

std::string_view tray_icon_png() { return page_icon_png(); }

AppConfig generate_context() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.bundle_id = std::string(kBundleId);
  c.content_origin = content_origin();
  if (c.content_origin.rfind("https://", 0) != 0 || c.content_origin.size() <= 8 ||
      c.content_origin.find_first_of("/?#", 8) != std::string::npos)
    throw std::runtime_error("content origin is not an https origin");
  c.window = WindowConfig{std::string(kMainLabel), std::string(kWindowTitle), 1440, 900, 720, 480,
                          false, false, false};
  c.csp = content_security_policy(c.content_origin, false);
  c.dev_csp = content_security_policy(c.content_origin, true);
  c.tray = TrayConfig{std::string(kTrayId), std::string(kWindowTitle), tray_icon_png()};
  if (c.tray.icon_png.size() < 8 || c.tray.icon_png.substr(1, 3) != "PNG")
    throw std::runtime_error("tray icon is not a PNG image");
  if (page_asset_count() == 0) throw std::runtime_error("no embedded page");
  return c;
}

}  // namespace quorvel::runtime
