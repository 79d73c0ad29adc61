// Prints a scripted run of the companion's and the eggs' math as JSON, for
// a reference written apart to recompute and compare.
#include <iostream>

#include "common/core/json.hpp"
#include "creature/shell/companion.hpp"
#include "creature/shell/eggs.hpp"

using namespace quorvel;
using namespace quorvel::shell;
using namespace std::chrono_literals;

int main() {
  Json out = Json::object();
  const CompanionTime t0 = CompanionTime{} + 1000s;

  // The body box through growth, looseness and an interruption.
  Json settle = Json::array();
  BodyBox b;
  struct Report {
    std::int32_t body;
    double at;
  } reports[] = {{0, 0},   {300, 1},   {1000, 2},  {163, 3},  {160, 10}, {900, 20},  {160, 25},
                 {160, 54}, {160, 55}, {170, 56}, {4096, 57}, {158, 58}, {158, 100}};
  for (auto r : reports) {
    b.body = r.body;
    auto c = b.settle(t0 + std::chrono::duration_cast<CompanionClock::duration>(std::chrono::duration<double>(r.at)));
    settle.push_back({{"body", r.body}, {"at", r.at}, {"box_changed", c.box}, {"shape_changed", c.shape},
                      {"box", b.box}, {"shape", b.shape}});
  }
  out["settle"] = settle;

  // The drift through pushes, uneven steps, a stall and the edges; every push
  // and step is written so the reference replays the same script. The small
  // work area is narrower than the box on both axes.
  Json drift = Json::array();
  Json script = Json::array();
  Drift d;
  const platform::PixelRect work{0, 0, 1920, 1040}, small{10, 20, 210, 220};
  auto rect = [](const platform::PixelRect& r) {
    return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
  };
  out["drift_work"] = rect(work);
  out["drift_small"] = rect(small);
  out["drift_box"] = 251;
  double pushes[][2] = {{0, 0}, {0.4, -0.2}, {0.9, 0.9}, {-1, 0.3}};
  int n = 0;
  for (auto& p : pushes) {
    d.feel(p[0], p[1]);
    Json dts = Json::array();
    for (int i = 0; i < 900; ++i, ++n) {
      double dt = (n % 97 == 0) ? 3.0 : (n % 13 == 0 ? 0.0 : 1.0 / 60 + (n % 7) * 0.001);
      dts.push_back(dt);
      d.step(dt);
      if (i % 30 == 0) {
        Point o = drift_origin(work, 251, d);
        Point s = drift_origin(small, 251, d);
        drift.push_back({{"step", n}, {"x", d.x}, {"y", d.y}, {"vx", d.vx}, {"vy", d.vy},
                         {"urge_x", d.urge_x}, {"urge_y", d.urge_y}, {"habit_x", d.habit_x}, {"habit_y", d.habit_y},
                         {"left", o.x}, {"top", o.y}, {"small_left", s.x}, {"small_top", s.y}});
      }
    }
    script.push_back({{"push", {p[0], p[1]}}, {"dts", dts}});
  }
  out["drift_script"] = script;
  out["drift"] = drift;

  // Resting places with the draws they took.
  Json spots = Json::array();
  std::vector<ScreenEgg> eggs;
  std::uint32_t draws_seed = 7;
  for (int i = 0; i < 14; ++i) {
    Json draws = Json::array();
    EggDraw draw = [&](std::uint32_t k) {
      draws_seed = draws_seed * 1103515245u + 12345u;
      std::uint32_t v = k <= 1 ? 0 : (draws_seed >> 8) % k;
      draws.push_back({k, v});
      return v;
    };
    std::int32_t side = i < 10 ? 96 : 16 + i;
    Point p = egg_spot(side, work, 251, 835 + (i % 3) * 200, eggs, draw);
    spots.push_back({{"side", side}, {"left", 835 + (i % 3) * 200}, {"x", p.x}, {"y", p.y}, {"draws", draws},
                     {"others", [&] {
                        Json o = Json::array();
                        for (auto& e : eggs) o.push_back({{"x", e.rest_x}, {"leaving", e.leaving.has_value()}});
                        return o;
                      }()}});
    ScreenEgg e;
    e.rest_x = p.x;
    e.rest_y = p.y;
    if (i % 4 == 3) e.leaving = t0;
    eggs.push_back(e);
  }
  out["spots"] = spots;
  out["spot_work"] = out["drift_work"];
  out["spot_box"] = 251;

  // The egg's motion: launched at 0 ms, leaving from 1600 ms.
  out["motion_egg"] = {{"side", 96}, {"from_x", 900}, {"from_y", 450}, {"rest_x", 1100}, {"rest_y", 940},
                       {"leaving_ms", 1600}};
  Json motion = Json::array();
  for (bool picked : {false, true}) {
    for (int ms = -20; ms <= 2200; ms += 37) {
      ScreenEgg e;
      e.side = 96;
      e.from_x = 900;
      e.from_y = 450;
      e.rest_x = 1100;
      e.rest_y = 940;
      e.launch = t0;
      if (ms > 1600) {
        e.leaving = t0 + 1600ms;
        e.picked = picked;
      }
      auto p = place_egg(e, t0 + std::chrono::milliseconds(ms));
      motion.push_back({{"ms", ms}, {"picked", picked}, {"x", p.x}, {"y", p.y}, {"alpha", p.alpha},
                        {"finished", p.finished}, {"leaving_from", ms > 1600 ? 1600 : -1}});
    }
  }
  out["motion"] = motion;
  // Doubles print with enough digits to read back exactly.
  std::cout << out.dump() << "\n";
  return 0;
}
