// The spatial reference the window tells its page: this device, this screen
// and the window's place on it.
#include <thread>

#include "common/core/json.hpp"
#include "creature/home/digest.hpp"
#include "creature/shell/creature_window.hpp"
#include "creature/shell/page_protocol.hpp"
#include "platform/webshell/monitor.hpp"

namespace quorvel::shell {

std::string spatial_record(std::string_view device_id, std::string_view screen_text, const platform::PixelRect& client,
                           int scale) {
  std::string screen_id = home::sha256_hex(screen_text);
  std::string t_id = "t_" + home::sha256_hex(std::string(device_id) + ":" + screen_id);
  Json viewport = {{"width", client.width},      {"height", client.height}, {"scale", std::max(1, scale)},
                   {"orientation", 0},           {"origin_x", client.x},    {"origin_y", client.y}};
  Json record = {{"schema", "quorvel.spatial.v1"},
                 {"t_id", t_id},
                 {"device_id", std::string(device_id)},
                 {"screen_id", screen_id},
                 {"anchor", {{"status", "pending"}}},
                 {"scene", {{"width", 2}, {"height", 2}}},
                 {"viewport", viewport}};
  auto text = write_canonical_json(record);
  return text.ok() ? *text : std::string();
}

void CreatureWindow::tell_spatial() {
  if (!ready_ || hidden_ || !device_id_) return;
  auto mon = port_.monitor();
  if (!mon) return;
  std::string screen = platform::screen_identity(*mon);
  if (screen.empty()) return;
  auto area = port_.client_area();
  if (!area || area->rect.width < 1 || area->rect.height < 1) return;
  std::string json = spatial_record(*device_id_, screen, area->rect, static_cast<int>(area->scale));
  if (json.empty()) return;
  port_.run_script(page_call("brindlow_spatial", json));
}

// A seed that could not be read before the loop is read again beside the
// window thread (it waits for the home's mutex) and posted back.
void CreatureWindow::retry_seed() {
  if (!opt_.choices) return;
  {
    std::lock_guard<std::mutex> g(seed_->mu);
    if (seed_->running) return;
    seed_->running = true;
  }
  std::thread([seed = seed_, pump = pump_, choices = opt_.choices] {
    auto s = choices->device_seed();
    {
      std::lock_guard<std::mutex> g(seed->mu);
      seed->running = false;
      if (s.ok() && !s->empty()) seed->device_id = home::sha256_hex(*s);
    }
    pump->post(WindowMessage::seed);
  }).detach();
}

}  // namespace quorvel::shell
