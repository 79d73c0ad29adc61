#pragma once
// The runtime's compiled-in application configuration.
#include <array>
#include <string>
#include <string_view>

namespace quorvel::runtime {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kVersion = "1.1.8";
inline constexpr std::string_view kBundleId = "com.quorvel.runtime";
inline constexpr std::string_view kPackageName = "quorvel-runtime";
inline constexpr std::string_view kPackageDescription = "Quorvel Client Runtime Native Shell";
inline constexpr std::string_view kCompany = "Quorvel";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kWindowTitle = "κορβελ";

// The page is served from memory under its own origin.
inline constexpr std::string_view kPageScheme = "quorvel";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "quorvel://localhost";
inline constexpr std::string_view kPageEntry = "quorvel://localhost/index.html";

inline constexpr std::string_view kCompanionName = "quorvel-brindlow-client";
inline constexpr std::string_view kUninstallerName = "uninstall";

// The only shell commands the page of window "main" may call.
inline constexpr std::array<std::string_view, 5> kShellCommands = {
    "shell:event.listen", "shell:event.unlisten", "shell:window.hide", "shell:window.minimize",
    "shell:window.start_dragging"};

struct WindowConfig {
  std::string label;
  std::string title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool decorated;
  bool maximizable;
  bool visible_at_start;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string_view icon_png;  // 32 x 32 RGBA
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string bundle_id;
  std::string content_origin;
  WindowConfig window;
  std::string csp;  // production policy as served
  std::string dev_csp;
  TrayConfig tray;
};

// The https origin the inline frame, images, media and task modules come from.
std::string content_origin();

// Builds the configuration; throws std::runtime_error on a malformed
// built-in value (start-up then ends with status 101).
AppConfig generate_context();

// The content security policy for a given content origin; `dev` adds the
// development endpoints to connect-src.
std::string content_security_policy(std::string_view content_origin, bool dev);

// The tray icon as PNG bytes.
std::string_view tray_icon_png();

}  // namespace quorvel::runtime
