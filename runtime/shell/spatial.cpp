/*
 * Describes where the main window is as one JSON object, with an identifier derived from device
 * and screen. The window is asked first and the device identity last, and the first thing missing
 * decides the error code.
 */
#include "runtime/shell/spatial.hpp"

#include <cmath>

#include "common/crypto/crypto.hpp"

namespace quorvel::runtime {

std::string spatial_t_id(std::string_view device_id, std::string_view screen_id) {
  std::string text = std::string(device_id) + ":" + std::string(screen_id);
  auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "t_";
  for (auto b : digest) {
    // High half first: byte 0xaf adds "af". The 32 digest bytes give 64 digits, so the result has
    // 66 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Result<Json> device_spatial(platform::App& app, RuntimeCore& core, const DeviceIdentity& identity) {
  auto mon = app.main_window_monitor();
  if (!mon) return fail("SPATIAL_MONITOR_UNAVAILABLE");
  if (mon->name.empty()) return fail("SPATIAL_MONITOR_IDENTITY_UNAVAILABLE");
  auto area = app.main_window_client_area();
  if (!area) return fail("SPATIAL_VIEWPORT_UNAVAILABLE");
  // An empty std::function would throw when called. The lookup may create the identifier, so it
  // waits until the monitor and client area are known.
  if (!identity) return fail("SQLCIPHER_UNAVAILABLE");
  auto device = identity(core);
  if (!device) return device.error();
  const std::string screen = screen_identity(*mon);
  const auto& r = area->rect;
  // isfinite is needed beside the sign test because NaN <= 0 is false and would pass.
  if (device->empty() || r.width <= 0 || r.height <= 0 || screen.empty() || !std::isfinite(area->scale) ||
      area->scale <= 0)
    return fail("SPATIAL_REFERENCE_INVALID");
  Json viewport = {{"width", r.width},   {"height", r.height}, {"scale", area->scale},
                   {"orientation", 0},   {"origin_x", r.x},    {"origin_y", r.y}};
  return Json{{"schema", "quorvel.spatial.v1"},
              {"t_id", spatial_t_id(*device, screen)},
              {"device_id", *device},
              {"screen_id", screen},
              {"anchor", {{"status", "pending"}}},
              {"scene", {{"width", 2}, {"height", 2}}},
              {"viewport", viewport}};
}

}  // namespace quorvel::runtime
