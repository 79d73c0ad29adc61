#include "creature/shell/eggs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "creature/shell/creature_window.hpp"
#include "creature/shell/tray.hpp"
#include "platform/creaturewindow/fake_window_port.hpp"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_EGG_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string b64(const std::string& bytes) {
  return base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(EggBitmap, DecodesEveryPngFormIntoPremultipliedBgra) {
  auto one = egg_bitmap(b64(fixture("one.png")), 1);
  ASSERT_TRUE(one.ok()) << one.error().text;
  EXPECT_EQ(one->pixels, (std::vector<std::uint8_t>{0, 64, 128, 128}));
  struct Case {
    const char* file;
    std::vector<std::uint8_t> pixel;
  } cases[] = {{"palette.png", {0, 128, 255, 255}},
               {"gray_alpha.png", {64, 64, 64, 128}},
               {"deep.png", {0, 64, 128, 128}},
               {"interlaced.png", {0, 64, 128, 128}}};
  for (const auto& c : cases) {
    auto f = egg_bitmap(b64(fixture(c.file)), 16);
    ASSERT_TRUE(f.ok()) << c.file << ": " << f.error().text;
    ASSERT_EQ(f->pixels.size(), 16u * 16 * 4) << c.file;
    std::vector<std::uint8_t> last(f->pixels.end() - 4, f->pixels.end());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(last[i], c.pixel[i], 1) << c.file << " byte " << i;
  }
}

TEST(EggBitmap, RefusesWrongSizesAndKeepsDataErrors) {
  EXPECT_EQ(egg_bitmap(b64(fixture("wrong_size.png")), 16).error().text, "egg frame refused");
  EXPECT_EQ(egg_bitmap(b64(fixture("full.png")), 17).error().text, "egg frame refused");
  EXPECT_EQ(egg_bitmap(std::string(524'292, 'A'), 16).error().text, "egg frame refused");
  EXPECT_EQ(egg_bitmap(b64("not a png at all"), 16).error().text, "egg frame refused");
  auto truncated = egg_bitmap(b64(fixture("truncated.png")), 16);
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().text, "egg frame refused");
  for (auto bad : {"Zm9v!A==", "Zm9", "Zm9v\n", "Zm-_"}) EXPECT_FALSE(egg_bitmap(bad, 16).ok()) << bad;
}

TEST(EggBitmap, Base64VectorsOfTheFrameDecoder) {
  std::pair<const char*, const char*> v[] = {{"", ""},         {"Zg==", "f"},     {"Zm8=", "fo"},     {"Zm9v", "foo"},
                                             {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}};
  for (auto [enc, dec] : v) {
    auto d = base64_decode(enc);
    ASSERT_TRUE(d.ok()) << enc;
    EXPECT_EQ(std::string(d->begin(), d->end()), dec);
  }
}

TEST(EggSpot, SpreadsEggsBesideTheBodyOnTheBottomEdge) {
  SeededRandom seeded(7);
  ScopedRandom use(seeded);
  platform::PixelRect work{0, 0, 1920, 1040};
  std::vector<ScreenEgg> eggs;
  for (int i = 0; i < 3; ++i) {
    Point p = egg_spot(96, work, 251, 835, eggs);
    EXPECT_LE(p.y + 96, 1040);
    EXPECT_GE(p.y, 1040 - 96 - 8);
    for (auto& e : eggs) EXPECT_GE(std::abs(e.rest_x - p.x), 76);
    ScreenEgg e;
    e.rest_x = p.x;
    e.rest_y = p.y;
    eggs.push_back(e);
  }
  // A leaving egg does not hold its place.
  for (auto& e : eggs) e.leaving = CompanionTime{};
  Point again = egg_spot(96, work, 251, 835, eggs);
  EXPECT_GE(again.x, 835 + 125 - 48 - 16);
  EXPECT_LT(again.x, 835 + 125 - 48 - 16 + 32);
  // No room at all: clamped into the work area.
  std::vector<ScreenEgg> crowd(1);
  crowd[0].rest_x = 0;
  Point tight = egg_spot(96, {0, 0, 100, 100}, 100, 0, crowd);
  EXPECT_GE(tight.x, 0);
  EXPECT_LE(tight.x, 4);
}

TEST(EggMotion, FliesBouncesRestsAndLeaves) {
  ScreenEgg e;
  e.side = 96;
  e.from_x = 900;
  e.from_y = 500;
  e.rest_x = 1000;
  e.rest_y = 940;
  CompanionTime t0 = CompanionTime{} + 100s;
  e.launch = t0;
  struct Case {
    double t;
    int x, y, alpha;
  } cases[] = {
      {0, 900, 500, 0},
      // c = 0.5: x = 900 + 0.75 x 100; y = 0.25 x 440 + 500 - 4 x 240 x 0.25
      {0.55, 975, 370, 255},
      {1.1, 1000, 940, 255},
      // c = 0.5 of the bounce: sin(pi) = 0
      {1.29, 1000, 940, 255},
      {1.48, 1000, 940, 255},
  };
  for (auto c : cases) {
    ScreenEgg copy = e;
    auto p = place_egg(copy, t0 + std::chrono::duration_cast<CompanionClock::duration>(std::chrono::duration<double>(c.t)));
    EXPECT_EQ(p.x, c.x) << c.t;
    EXPECT_EQ(p.y, c.y) << c.t;
    EXPECT_EQ(p.alpha, c.alpha) << c.t;
    EXPECT_EQ(copy.launch.has_value(), c.t < 1.48) << c.t;
  }
  ScreenEgg early = e;
  EXPECT_EQ(place_egg(early, t0 + 10ms).alpha, round_px(255 * (0.01 / 1.1 / 0.12)));
  ScreenEgg before = e;
  EXPECT_EQ(place_egg(before, t0 - 1ms).alpha, 0);

  ScreenEgg rest = e;
  rest.launch.reset();
  rest.leaving = t0;
  ScreenEgg gone = rest;
  auto g = place_egg(gone, t0 + 260ms);
  EXPECT_EQ(g.y, 940);
  EXPECT_EQ(g.alpha, 128);
  rest.picked = true;
  auto p = place_egg(rest, t0 + 260ms);
  EXPECT_EQ(p.y, 940 - round_px(0.6 * 96 * 0.5));
  EXPECT_TRUE(place_egg(rest, t0 + 520ms).finished);
}

// --- the shelf on the window ---

struct FakeEggWindows : EggWindows {
  std::map<EggHandle, std::string> windows;  // "hidden", "shown"
  int paints = 0, destroyed = 0;
  EggHandle next = 1;
  std::vector<std::string> clipboard;
  bool clipboard_busy = false;
  Result<EggHandle> create(std::int32_t, std::int32_t, std::int32_t) override {
    windows[next] = "hidden";
    return next++;
  }
  void paint(EggHandle h, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::uint8_t, bool) override {
    ++paints;
    windows[h] = "shown";
  }
  void hide(EggHandle h) override { windows[h] = "hidden"; }
  void destroy(EggHandle h) override {
    windows.erase(h);
    ++destroyed;
  }
  Result<void> copy_secret(std::string_view t) override {
    if (clipboard_busy) return fail("clipboard busy");
    clipboard.emplace_back(t);
    return {};
  }
};

struct Scene {
  platform::FakeWindowPort port;
  CompanionTime now = CompanionTime{} + 1000s;
  DriftCompanion companion{port, [this] { return now; }};
  std::unique_ptr<CreatureWindow> window;
  FakeEggWindows egg_windows;
  std::vector<std::string> logs, balloons;
  std::unique_ptr<EggShelf> shelf;
  Scene() {
    CreatureWindowOptions o;
    o.log = [](std::string_view) {};
    WindowHooks hooks;
    hooks.eggs_text = [this](std::string_view t) { return shelf->hear(t); };
    hooks.hide_eggs = [this] { shelf->hide_eggs(); };
    window = std::make_unique<CreatureWindow>(port, std::move(o), companion, std::move(hooks));
    companion.attach(*window);
    EggShelfHooks eh;
    eh.run_script = [this](const std::string& s) { port.scripts.push_back(s); };
    eh.balloon = [this](std::string_view t) { balloons.emplace_back(t); };
    eh.log = [this](std::string_view l) { logs.emplace_back(l); };
    eh.now = [this] { return now; };
    shelf = std::make_unique<EggShelf>(egg_windows, companion, eh);
    companion.eggs_frame = [this](CompanionTime t) { shelf->frame(t); };
    window->show();
    port.events.page_text("opened");
  }
  ~Scene() { companion.stop_drift(); }
  void hear(std::string_view t) { port.events.page_text(t); }
  void frames(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 60); ++i) {
      now += 16'666'667ns;
      companion.drift_tick(companion.pacer().generation());
    }
  }
  static std::string egg(std::string_view key, int side = 16, int every = 180, bool fly = true, int count = 2,
                         std::string frame = "") {
    if (frame.empty()) frame = b64(fixture("full.png"));
    std::string frames;
    for (int i = 0; i < count; ++i) frames += (i ? ",\"" : "\"") + frame + "\"";
    return "egg:show:{\"key\":\"" + std::string(key) + "\",\"side\":" + std::to_string(side) +
           ",\"every_ms\":" + std::to_string(every) + ",\"fly\":" + (fly ? "true" : "false") + ",\"frames\":[" +
           frames + "]}";
  }
};

TEST(EggShelf, RefusesBadEggsWithTheirLogLines) {
  Scene s;
  std::string frame = b64(fixture("full.png"));
  std::string cases[] = {
      Scene::egg("Egg"),
      Scene::egg("e123456789abcdefg"),
      Scene::egg("e'1"),
      Scene::egg("e1", 15),
      Scene::egg("e1", 513),
      Scene::egg("e1", 16, 39),
      Scene::egg("e1", 16, 2001),
      Scene::egg("e1", 16, 180, true, 33),
      Scene::egg("e1", 16, 180, true, 0),
      "egg:show:{\"key\":\"e1\",\"side\":16.5,\"every_ms\":180,\"frames\":[\"" + frame + "\"]}",
      "egg:show:{\"key\":\"e1\",\"side\":16,\"every_ms\":\"180\",\"frames\":[\"" + frame + "\"]}",
      "egg:show:{\"key\":\"e1\",\"side\":16,\"every_ms\":180,\"frames\":[7]}",
      "egg:show:[1,2]",
      "egg:show:{",
      Scene::egg("e1", 17),  // frames of another size
      Scene::egg("e1", 16, 180, true, 2, b64(fixture("truncated.png"))),
  };
  for (const auto& c : cases) {
    s.logs.clear();
    s.hear(c);
    ASSERT_EQ(s.logs.size(), 1u) << c.substr(0, 80);
    EXPECT_TRUE(s.logs[0].starts_with("um ovo nao apareceu na tela: ")) << s.logs[0];
  }
  EXPECT_TRUE(s.shelf->eggs().empty());
  EXPECT_TRUE(s.egg_windows.windows.empty());
  s.hear(Scene::egg("e1"));
  s.hear(Scene::egg("e1"));
  EXPECT_EQ(s.logs.back(), "um ovo nao apareceu na tela: egg refused");
  for (int i = 2; i <= 12; ++i) s.hear(Scene::egg("e" + std::to_string(i), 16, 180, false));
  EXPECT_EQ(s.shelf->eggs().size(), 12u);
  s.hear(Scene::egg("e13"));
  EXPECT_EQ(s.logs.back(), "um ovo nao apareceu na tela: no room for an egg");
  s.hear("game:open");
  s.hear("egg:gone:e1");
  EXPECT_EQ(s.shelf->eggs().size(), 12u);
}

TEST(EggShelf, LaidEggsFlyApartLandAndGoToTheClipboardWhenClicked) {
  Scene s;
  s.hear("egg:laying");
  EXPECT_EQ(s.port.placed.width, 652);
  for (auto k : {"e1", "e2", "e3"}) s.hear(Scene::egg(k, 96 / 6));
  ASSERT_EQ(s.shelf->eggs().size(), 3u);
  auto& eggs = s.shelf->eggs();
  EXPECT_EQ(*eggs[1].launch - *eggs[0].launch, 140ms);
  EXPECT_EQ(*eggs[2].launch - *eggs[1].launch, 140ms);
  s.frames(0.5);
  // A click in flight does nothing.
  s.egg_windows.clicked(eggs[0].window);
  EXPECT_TRUE(s.port.scripts.empty() || s.port.scripts.back().find("brindlow_egg") == std::string::npos);
  s.frames(2.5);
  EXPECT_EQ(s.port.placed.width, 251);  // the laying ended: fitted again
  for (auto& e : eggs) {
    EXPECT_FALSE(e.launch);
    EXPECT_EQ(s.egg_windows.windows[e.window], "shown");
  }
  int paints = s.egg_windows.paints;
  s.frames(0.1);  // frames change every 180 ms only
  EXPECT_LE(s.egg_windows.paints - paints, 3);
  s.egg_windows.clicked(eggs[0].window);
  EXPECT_EQ(s.port.scripts.back(), "globalThis.brindlow_egg && globalThis.brindlow_egg('e1')");
  auto scripts = s.port.scripts.size();
  s.egg_windows.clicked(eggs[0].window);  // already asking
  EXPECT_EQ(s.port.scripts.size(), scripts);

  s.egg_windows.clipboard_busy = true;
  s.hear("egg:picked:e1:INV:with:colons");
  EXPECT_EQ(s.logs.back(), "o convite do ovo nao foi para a area de transferencia: clipboard busy");
  EXPECT_FALSE(eggs[0].asking);
  s.egg_windows.clipboard_busy = false;
  s.egg_windows.clicked(eggs[0].window);
  s.hear(std::string("egg:picked:e1:bad\0nul", 21));
  EXPECT_TRUE(s.egg_windows.clipboard.empty());
  s.egg_windows.clicked(eggs[0].window);
  s.hear("egg:picked:e1:INV:with:colons");
  ASSERT_EQ(s.egg_windows.clipboard.size(), 1u);
  EXPECT_EQ(s.egg_windows.clipboard[0], "INV:with:colons");
  ASSERT_EQ(s.balloons.size(), 1u);
  EXPECT_EQ(s.balloons[0], tray_words(ui_portuguese()).egg_copied);
  EXPECT_TRUE(eggs[0].picked);
  s.hear("egg:kept:nope");
  s.hear("egg:gone:e2");
  s.frames(0.6);
  EXPECT_EQ(s.shelf->eggs().size(), 1u);
  EXPECT_EQ(s.egg_windows.destroyed, 2);

  // Window mode hides the eggs; back in companion mode the next frame shows them.
  s.hear("game:open");
  EXPECT_EQ(s.egg_windows.windows.begin()->second, "hidden");
  s.hear("game:close");
  s.frames(0.1);
  EXPECT_EQ(s.egg_windows.windows.begin()->second, "shown");
  s.shelf->close_all();
  EXPECT_TRUE(s.egg_windows.windows.empty());
}

// --- the tray ---

TEST(Tray, MenuFollowsTheStatesAndTheLanguage) {
  EXPECT_TRUE(portuguese_language("pt_BR.UTF-8"));
  EXPECT_TRUE(portuguese_language("pt_PT"));
  EXPECT_FALSE(portuguese_language("C"));
  EXPECT_FALSE(portuguese_language("en_US.UTF-8"));
  auto en = tray_menu(false, true, {}, false);
  std::vector<TrayItem> want = {{3, TrayItemKind::check, "Absorb the screen", false},
                                {4, TrayItemKind::check, "Sound", true},
                                {0, TrayItemKind::separator, "", false},
                                {2, TrayItemKind::plain, "Close Brindlow", false}};
  EXPECT_EQ(en, want);
  auto pt = tray_menu(true, false, {}, true);
  EXPECT_EQ(pt[0].label, "Absorver a tela");
  EXPECT_TRUE(pt[0].checked);
  EXPECT_EQ(pt[1].label, "Som");
  EXPECT_EQ(pt[3].label, "Fechar o Brindlow");
  std::vector<TrayItem> nest = {{5, TrayItemKind::check, "mesh", true}, {0, TrayItemKind::grayed, "pairing", false}};
  for (int i = 0; i < 40; ++i) nest.push_back({100 + i, TrayItemKind::plain, "d", false});
  auto with = tray_menu(false, true, nest, false);
  EXPECT_EQ(with.size(), 2 + 2 + 32 + 2u);
  EXPECT_EQ(with[2].id, 5);
  EXPECT_EQ(with[3].kind, TrayItemKind::grayed);
}

TEST(Tray, ChoicesGoToTheNestFirstThenFlipTheSwitches) {
  struct FakeIcon : TrayIcon {
    std::vector<std::vector<TrayItem>> menus;
    void set_menu(const std::vector<TrayItem>& items) override { menus.push_back(items); }
    void balloon(std::string_view) override {}
  } icon;
  std::vector<std::string> did;
  TrayActions act;
  act.nest = [&](int id) { return id >= 5 && id != 42; };
  act.close = [&] { did.push_back("close"); };
  act.set_absorbing = [&](bool on) { did.push_back(on ? "absorb:on" : "absorb:off"); };
  act.set_sound = [&](bool on) { did.push_back(on ? "sound:on" : "sound:off"); };
  Tray tray(icon, act, {}, false);
  tray.refresh(false, true);
  for (int id : {4, 3, 0, 42, 7, 2, 4}) icon.chosen(id);
  EXPECT_EQ(did, (std::vector<std::string>{"sound:off", "absorb:on", "close", "sound:on"}));
  EXPECT_TRUE(icon.menus.back()[0].checked);
  EXPECT_TRUE(icon.menus.back()[1].checked);
  EXPECT_FALSE(icon.menus[1][1].checked);
}

}  // namespace
}  // namespace quorvel::shell
