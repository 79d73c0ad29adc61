/*
 * Feeds literal texts and values to the stain message functions and compares the results, mostly
 * through tables whose rows are one input and its expected outcome. Reading goes through both
 * decoding steps, and refusals are tested by damaging one valid message at a time. The geometry
 * cases use small round views and work areas, so the numbers can be checked by hand. The act
 * marker cases pass their own time points to an ActEar, so its token budget is tested without
 * waiting.
 */
#include "creature/desk/stain_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::desk {
namespace {

const std::string kId(32, 'a');

// An empty result may come from either step: the text was refused as a stain text, or it decoded
// but its fields did not fit a message.
std::optional<StainMessage> read_stain_text(std::string_view text) {
  auto doc = decode_stain_text(text);
  return doc ? read_stain_message(*doc) : std::nullopt;
}

TEST(StainMessages, PrefixAndStrictReading) {
  struct Case { std::string text; bool message; };
  // The seed pair sits on both sides of the largest 32-bit value. The unknown field "other" is
  // accepted, while a repeated "mass" is refused. The last row is well-formed JSON whose padding
  // alone uses up the 4096 bytes, so it fails on length.
  const std::vector<Case> cases = {
      {R"({"op":"stain_probe"})", true},
      {R"({"op": "stain_probe"})", false},
      {R"( {"op":"stain_probe"})", false},
      {R"({"id":"x","op":"stain_probe"})", false},
      {R"({"op":"act_marker","act_id":"a"})", true},
      {R"({"op":"act_markers"})", false},
      {R"({"op":"stain_drop","seed":4294967295})", true},
      {R"({"op":"stain_drop","seed":4294967296})", false},
      {R"({"op":"stain_drop","sequence":3.0})", false},
      {R"({"op":"stain_drop","sequence":-1})", false},
      {R"({"op":"stain_drop","mass":1,"mass":0})", false},
      {R"({"op":"stain_drop","muted":1})", false},
      {R"({"op":"stain_drop","x":"1"})", false},
      {R"({"op":"stain_drop","other":[1,{}]})", true},
      {R"({"op":"stain_drop"} x)", false},
      {R"({"op":"stain_drop","pad":")" + std::string(4096, 'p') + "\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stain_text(c.text).has_value(), c.message) << c.text;
  // A document decoded elsewhere is a stain message only under a stain op.
  for (const char* other : {R"({"op":"feeding_probe"})", R"({"op":7})", R"({"id":"x"})"})
    EXPECT_FALSE(read_stain_message(parse_json(other).value())) << other;

  auto m = read_stain_text(R"({"op":"stain_drop","id":")" + kId +
                              R"(","sequence":9007199254740993,"mass":1,"seed":7,"phase":"gas","x":-1,"y":2.5,"muted":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, "stain_drop");
  // This is 2^53 + 1, which a double cannot hold (it would become ...992), so the sequence has to
  // be read as an integer all the way.
  EXPECT_EQ(*m->sequence, 9007199254740993u);
  EXPECT_EQ(*m->mass, 1.0);
  EXPECT_EQ(*m->seed, 7u);
  EXPECT_EQ(*m->x, -1.0);
  EXPECT_TRUE(*m->muted);
}

TEST(StainMessages, HostAndRefusals) {
  // hashlib.sha256(b"quorvel.brindlow.host.v1\0seed-text")
  const std::string host = "b8a10d5e21c5fbfecbc0db157c88195a9394b3ffddd74ffd2978a4b62d5713e8";
  EXPECT_EQ(stain_host("seed-text"), host);
  EXPECT_EQ(stain_host(""), "");
  StainMessage good;
  good.op = "stain_drop";
  good.id = kId;
  good.host = host;
  good.mass = 0.5;
  good.phase = "solid";
  struct Case { const char* name; std::function<void(StainMessage&)> edit; std::string layer_host; const char* reason; };
  // Only the edit differs from a valid message. The "bad phase" row damages two fields at once and
  // so fixes the order: the form is judged before the host.
  const std::vector<Case> cases = {
      {"plain", {}, host, ""},
      {"bad phase beats bad host", [](StainMessage& m) { m.phase = "ice"; m.host = "x"; }, host, "invalid"},
      {"no mass", [](StainMessage& m) { m.mass.reset(); }, host, "invalid"},
      {"nan mass", [](StainMessage& m) { m.mass = std::nan(""); }, host, "invalid"},
      {"upper id", [](StainMessage& m) { m.id = std::string(32, 'A'); }, host, "invalid"},
      {"other host", [](StainMessage& m) { m.host = std::string(64, '0'); }, host, "other_host"},
      {"no host here", {}, "", "other_host"},
  };
  for (const auto& c : cases) {
    StainMessage m = good;
    // An empty std::function throws when called, so rows without an edit are skipped here.
    if (c.edit) c.edit(m);
    EXPECT_EQ(stain_drop_refusal(c.layer_host, m), c.reason) << c.name;
  }
}

TEST(StainMessages, ScreenPointOfAPagePoint) {
  const StainView v{100, 200, 400, 300, 96};
  struct Case { double x, y; std::optional<std::pair<int, int>> at; };
  // At 96 DPI a CSS pixel is a screen pixel, so the view covers x 100 to 500. 401 lands on 501,
  // the one pixel of slack, and 401.5 is past it.
  const std::vector<Case> cases = {
      {-2, 10, std::nullopt},
      {-1, 10, std::pair{99, 210}},
      {0.5, -0.5, std::pair{101, 199}},  // halves away from zero
      {401, 301, std::pair{501, 501}},
      {401.5, 0, std::nullopt},
      {NAN, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = stain_view_screen(v, c.x, c.y);
    // Stops the test on a mismatch, so below p and c.at are either both set or both empty.
    ASSERT_EQ(p.has_value(), c.at.has_value()) << c.x;
    if (p) {
      EXPECT_EQ(std::pair(p->x, p->y), *c.at) << c.x;
    }
  }
  // 192 DPI doubles the point: 10.25 becomes 20.5 and rounds to 21, and 20 becomes 40.
  auto hi = stain_view_screen({0, 0, 800, 600, 192}, 10.25, 20);
  EXPECT_EQ(hi->x, 21);
  EXPECT_EQ(hi->y, 40);
  EXPECT_FALSE(stain_view_screen({0, 0, 800, 600, 0}, 1, 1));
  EXPECT_FALSE(stain_view_screen({0, 0, 0, 600, 96}, 0, 0));
}

TEST(StainMessages, LandingBelowTheBody) {
  const WorkArea work{0, 0, 1920, 1040};
  auto l = stain_landing(work, 900, 300, 40, 0, 0);
  // The landing is a fraction of the work area, so it is multiplied back to pixels before the
  // start point is taken off.
  EXPECT_NEAR(l.x * 1920 - 900, 6.2603, 1e-4);
  EXPECT_NEAR(l.y * 1040 - 300, 37.1840, 1e-4);
  EXPECT_NEAR(l.flight.count() / 1e9, 0.25317, 1e-5);
  // The multiplication wraps at 32 bits and spreads the small loop values over the whole seed
  // range. For a body of 40 the bounds below are 0.18, 0.6 and 1.8 body sizes.
  for (std::uint32_t seed = 0; seed < 2000; seed += 7) {
    auto a = stain_landing(work, 900, 300, 40, seed * 2246822519u, 0.3);
    const double dx = a.x * 1920 - 900, dy = a.y * 1040 - 300;
    EXPECT_LE(std::abs(dx), 7.2 + 1e-9);
    EXPECT_GE(dy, 24 - 1e-9);
    EXPECT_LE(dy, 72 + 1e-9);
  }
  // Near the bottom the stain is kept whole inside.
  auto edge = stain_landing(work, 900, 1039, 40, 0, 1);
  // At mass 1 the radius is 0.115 * 1040 = 119.6 pixels, so the centre is held at 920.4, above the
  // start at 1039.
  EXPECT_NEAR(edge.y * 1040, 1040 - 0.115 * 1040, 1e-9);
  EXPECT_NEAR(edge.flight.count() / 1e9, 0.18, 1e-12);
  // A work area without width yields the default landing, the centre with no flight time, and no
  // division by zero.
  auto none = stain_landing({5, 5, 5, 100}, 5, 5, 40, 0, 1);
  EXPECT_EQ(none.flight.count(), 0);
  EXPECT_EQ(none.x, 0.5);
}

// Builds a marker the ear accepts; its marker id must be the act id, a colon and the phase, as the
// mismatched one further down shows.
StainMessage marker(std::string act, std::string phase, std::string kind = "feeding") {
  StainMessage m;
  m.op = "act_marker";
  m.act_id = act;
  m.phase = phase;
  m.marker_id = act + ":" + phase;
  m.kind = kind;
  m.intensity = 0.5;
  return m;
}

TEST(StainMessages, ActEarLimitsAndRemembers) {
  ActEar ear;
  const ActEar::Time t0{};
  int played = 0;
  // Seven different acts at one instant meet a budget of six tokens, so one stays silent.
  for (unsigned i = 0; i < 7; ++i) {
    auto id = std::string(31, '1') + std::string(1, "0123456"[i]);
    played += ear.hear(t0, marker(id, "effort")).play;
  }
  EXPECT_EQ(played, 6);
  // A little over a sixth of a second brings back one token but not two: the first marker plays
  // and the second does not.
  const auto later = t0 + std::chrono::microseconds(166'667);
  EXPECT_TRUE(ear.hear(later, marker(std::string(32, '2'), "release")).play);
  EXPECT_FALSE(ear.hear(later, marker(std::string(32, '3'), "release")).play);

  ActEar fresh;
  auto closed = marker(std::string(32, '4'), "closed");
  // A closed phase has no sound and costs no token. It also does not block the same act's effort,
  // because the marker id differs.
  EXPECT_FALSE(fresh.hear(t0, closed).play);
  EXPECT_EQ(fresh.tokens(), 6);
  auto again = fresh.hear(t0, marker(std::string(32, '4'), "effort"));
  EXPECT_TRUE(again.play);
  EXPECT_EQ(again.effect, "bite");
  EXPECT_FALSE(fresh.hear(t0, marker(std::string(32, '4'), "effort")).play);  // repeat
  auto muted = marker(std::string(32, '5'), "effort");
  muted.muted = true;
  EXPECT_FALSE(fresh.hear(t0, muted).play);
  // Of the markers so far only the bite was paid for; the closed, repeated and muted ones left the
  // budget alone.
  EXPECT_EQ(fresh.tokens(), 5);
  auto bad = marker(std::string(32, '6'), "effort");
  bad.marker_id = std::string(32, '6') + ":release";
  EXPECT_FALSE(fresh.hear(t0, bad).play);
  EXPECT_FALSE(fresh.hear(t0, marker(std::string(32, '7'), "effort", "dancing")).play);

  auto seeded = ActEar().hear(t0, marker("0000000a" + std::string(24, 'b'), "effort", "laying"));
  // 0x0000000a is 10 and "effort" has 6 bytes, so the seed is 10 XOR 6 = 12.
  EXPECT_EQ(seeded.seed, 12u);
  EXPECT_EQ(seeded.effect, "strain");
  EXPECT_EQ(act_effect("evacuation", "release"), "splurt");
}

TEST(StainMessages, BodyPanAndAnswers) {
  EXPECT_EQ(stain_pan_of_body({0, 0, 0, 100}, 10, 40), 0);
  // The body's centre is 480 + 41 / 2 = 500 with the half dropped, exactly the middle. The next
  // case has its centre at 1010, outside the area, and is held to 0.8.
  EXPECT_DOUBLE_EQ(stain_pan_of_body({0, 0, 1000, 800}, 480, 41), 0);
  EXPECT_DOUBLE_EQ(stain_pan_of_body({0, 0, 1000, 800}, 990, 40), 0.8);
  EXPECT_DOUBLE_EQ(stain_pan_of_body({1000, 0, 2000, 800}, 1230, 40), -0.5);
  EXPECT_EQ(stain_ready_text("h"), R"({"op":"stain_ready","host":"h","limit":16})");
  EXPECT_EQ(stain_receipt_text("h", "i", true, ""), R"({"op":"stain_receipt","host":"h","id":"i","accepted":true})");
  EXPECT_EQ(stain_receipt_text("h", "i", false, "stale"),
            R"({"op":"stain_receipt","host":"h","id":"i","accepted":false,"reason":"stale"})");
  EXPECT_EQ(stain_state_text("h", {3, 2, 0.5}), R"({"op":"stain_state","host":"h","revision":3,"count":2,"area":0.5})");
  EXPECT_EQ(stain_impact_text("h", "s", 1),
            R"({"op":"act_marker","host":"h","act_id":"s","marker_id":"s:impact","kind":"impact","phase":"release","intensity":1.0})");
  // JSON has no NaN, so such a state gives an empty text instead of a broken one.
  EXPECT_EQ(stain_state_text("h", {0, 0, NAN}), "");
  EXPECT_EQ(tell_stains_script(""), "");
  EXPECT_EQ(tell_stains_script("{}"), "globalThis.brindlow_stains && globalThis.brindlow_stains({})");
}

}  // namespace
}  // namespace quorvel::desk
