/*
 * Drives a WindowNest through the same hooks and tray choices the window would use, with plain
 * calls of hooks.nest taking the place of posted messages. Members connect over loopback and run
 * on their own threads, so the test waits on what they have seen before it checks the tray, the
 * scripts or the stored devices.
 */
#include "creature/shell/window_nest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "creature/nest/member_testing.hpp"

namespace quorvel::shell {
namespace {

struct Icon : platform::TrayIcon {
  std::vector<TrayItem> menu;
  std::vector<std::string> balloons;
  void set_menu(const std::vector<TrayItem>& items) override { menu = items; }
  void balloon(std::string_view text) override { balloons.emplace_back(text); }
  // First item with this id, or null; the pointer dies with the next set_menu, so each check looks
  // the item up again.
  const TrayItem* item(int id) const {
    auto it = std::find_if(menu.begin(), menu.end(), [id](const TrayItem& i) { return i.id == id; });
    return it == menu.end() ? nullptr : &*it;
  }
};

struct Choices : WindowChoices {
  std::set<std::string, std::less<>> on;
  bool chosen(std::string_view c) const override { return on.count(c) > 0; }
  Result<void> choose(std::string_view c, bool v) override {
    if (v) on.emplace(c);
    else on.erase(std::string(c));
    return {};
  }
  Result<std::string> device_seed() override { return std::string(); }
};

// The window's side of the nest driven as the window thread would: the mesh
// switch and the accept and forget items through the tray, deliveries by hand
// (no window is attached), then the window's stop and the nest's end while a
// member still knocks.
TEST(WindowNest, TrayPairsForgetsAndTheNestEndsWithTheWindow) {
  SecretBytes key = random_secret(32);
  nest::MemoryFile devices{"[]"};
  Choices choices;
  std::vector<std::string> scripts;
  // On the heap so that wn.reset() can end the nest in the middle of the test, while the tray,
  // icon and second member still exist.
  auto wn = std::make_unique<WindowNest>(WindowNestSeams{
      {[&]() -> Result<SecretBytes> { return key.clone(); }, devices.reader(), devices.writer()},
      &choices,
      [] { return true; },
      [&](const std::string& s) { scripts.push_back(s); },
      false});
  // Never multicast from the test's own network namespace.
  wn->nest().set_quiet(true);
  // Port 0 lets the system pick a free one; nest().port() gives it to the members below.
  wn->nest().set_listen("127.0.0.1:0");
  WindowHooks hooks;
  desk::ListenerRoutes routes;
  wn->hook(hooks, routes);
  ASSERT_TRUE(hooks.nest_tick && hooks.nest && hooks.stop_nest && routes.nest);

  Icon icon;
  TrayActions act;
  act.nest = wn->tray_choice();
  Tray tray(icon, act, wn->tray_items(), false);
  wn->set_tray(&tray);
  tray.refresh(false, true);
  ASSERT_NE(icon.item(nest::kItemMesh), nullptr);
  EXPECT_EQ(icon.item(nest::kItemMesh)->kind, TrayItemKind::check);
  // Choices starts empty, so chosen("mesh") is false and the switch is unchecked.
  EXPECT_FALSE(icon.item(nest::kItemMesh)->checked);
  hooks.nest_tick();
  EXPECT_FALSE(wn->nest().enabled()) << "the mesh is off";

  // Tray's handler offers the id to the nest, which stores the mesh choice, then refreshes, so the
  // check mark shows without a delivery.
  icon.chosen(nest::kItemMesh);
  EXPECT_TRUE(choices.chosen("mesh"));
  ASSERT_TRUE(wn->nest().enabled());
  EXPECT_TRUE(icon.item(nest::kItemMesh)->checked);
  // 0 means no menu change: only scripts are expected from this delivery.
  hooks.nest(0);
  ASSERT_FALSE(scripts.empty());
  EXPECT_TRUE(scripts[0].starts_with("globalThis.brindlow_nest && globalThis.brindlow_nest({") &&
              scripts[0].find(R"("op":"nest_state")") != std::string::npos)
      << scripts[0];

  nest::Computer member;
  member.make("127.0.0.1:" + std::to_string(wn->nest().port()), "Quarto", nest::default_nest_times());
  member.start();
  int pairing = member.seen.wait("state", "pairing");
  ASSERT_GE(pairing, 0);
  const std::string code = member.seen.at(pairing).b;
  // 1 also refreshes the tray, and the pending pairing enters the menu only through that.
  hooks.nest(1);
  hooks.nest(1);
  ASSERT_EQ(icon.balloons.size(), 1u) << "one balloon per pairing";
  EXPECT_EQ(icon.balloons[0], "Quarto wants to join the mesh. Check code " + code + " on both screens.");
  // Looked up by kind as well, because the separator shares id 0.
  auto pending = std::find_if(icon.menu.begin(), icon.menu.end(), [](const TrayItem& i) { return i.id == 0 && i.kind == TrayItemKind::grayed; });
  ASSERT_NE(pending, icon.menu.end());
  EXPECT_EQ(pending->label, "Asking to join: Quarto, code " + code);
  ASSERT_NE(icon.item(nest::kItemAcceptFamily), nullptr);

  icon.chosen(nest::kItemAcceptFamily);
  // The member answers on its own thread, so its welcome is awaited before the menu and the stored
  // devices are read.
  ASSERT_GE(member.seen.wait("state", "welcome"), 0);
  hooks.nest(1);
  EXPECT_EQ(icon.item(nest::kItemAcceptFamily), nullptr);
  ASSERT_NE(icon.item(nest::kItemForgetFirst), nullptr);
  EXPECT_EQ(icon.item(nest::kItemForgetFirst)->label, "Forget Quarto");
  auto kept = nest::parse_devices(devices.get());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].klass, "family");

  // A page text reaches the nest through the router's route.
  scripts.clear();
  // The scripts were cleared first, so a state found below cannot be one from an earlier delivery.
  routes.nest(R"({"op":"nest_probe"})");
  hooks.nest(0);
  EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) {
    return s.find(R"("op":"nest_state")") != std::string::npos;
  }));

  icon.chosen(nest::kItemForgetFirst);
  ASSERT_GE(member.seen.wait("state", "forgotten"), 0);
  EXPECT_EQ(nest::parse_devices(devices.get()).size(), 0u);
  member.member->stop();
  member.thread.join();

  // A second member knocks while the window stops and the nest ends.
  nest::Computer other;
  other.make("127.0.0.1:" + std::to_string(wn->nest().port()), "Sala", nest::default_nest_times());
  other.start();
  ASSERT_GE(other.seen.wait("state", "pairing"), 0);
  hooks.stop_nest();
  EXPECT_FALSE(wn->nest().enabled());
  hooks.nest(1);  // a delivery after the stop reaches no tray
  // The tray's functions still hold the ended WindowNest's address, so nothing may choose or
  // refresh from here on.
  wn.reset();
  EXPECT_EQ(other.seen.count("state", "welcome"), 0u);
  EXPECT_EQ(nest::parse_devices(devices.get()).size(), 0u);
}

}  // namespace
}  // namespace quorvel::shell
