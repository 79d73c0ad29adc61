// Delivery keys and UI delivery digests against Python's hashlib and JSON
// writer; frames re-stringified by Node acknowledged with their key.
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/stream/emission.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/stream/ui_delivery.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::stream {
namespace {

// getline adds no empty element after a final newline, so "a\nb\n" gives two lines and the result
// can be compared with the number of inputs.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Cases where two JSON writers tend to differ: member order, escapes beyond ASCII with a surrogate
// pair, control characters, 5.0 and -0.0, exponents, the largest double and an integer above 2^53.
const std::vector<std::string> kFrames = {
    R"({"type":"intent.response","id":"intent_1","ok":true,"data":{"b":[1,2,{"z":null,"a":true}],"a":"\u00e9\u4e2d\ud83d\ude00"}})",
    R"({"v":5.0,"w":1e-07,"x":1e+16,"y":-0.0,"z":123456789012345678})",
    R"({"s":"quote \" back \\ tab \t nl \n ctl \u0001 del \u007f","n":[0.1,2.5e-300,1.7976931348623157e308]})",
    R"({"type":"system.event","event":"reconciliation.confirmed","data":{"outbox_id":"o1","outcome":"ok"},"ts":1700000000000})",
};

// The script gets the event name and then each frame as an argument, and must print one key per
// line in the same order.
TEST(DeliveryKeyXcheck, PythonAgrees) {
  std::vector<std::string> args = {std::string(QUORVEL_STREAM_XCHECK_DIR) + "/delivery_key.py", std::string(kStreamFrameEvent)};
  args.insert(args.end(), kFrames.begin(), kFrames.end());
  args.insert(args.begin(), "/usr/bin/python3");
  auto r = store::testing::run_command(args);
  ASSERT_EQ(r.status, 0) << r.output;
  auto keys = lines(r.output);
  // Stops here on a count mismatch, since the loop below indexes `keys` by frame.
  ASSERT_EQ(keys.size(), kFrames.size());
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    auto v = parse_json(kFrames[i]);
    ASSERT_TRUE(v.ok()) << kFrames[i];
    EXPECT_EQ(*derive_emission_key(kStreamFrameEvent, *v), keys[i]) << kFrames[i];
  }
}

// Compares the first 8 and last 6 of 64 hex digits, hence the offset 64 - 6 = 58. The id digest is
// taken without its "ui_" prefix.
TEST(UiDeliveryXcheck, PublishedDigests) {
  std::string id = hex_sha256_tagged("action_alarm", "a1");
  EXPECT_EQ(id.substr(0, 8), "35878c48");
  EXPECT_EQ(id.substr(58), "914f76");
  auto fp = fingerprint_ui_delivery(UiDeliveryKind::action_alarm, *parse_json(R"({"section":"ps","action_id":"a1"})"));
  EXPECT_EQ(fp->substr(0, 8), "54cf415b");
  EXPECT_EQ(fp->substr(58), "04e9cf");
}

TEST(JsRoundTripXcheck, AcknowledgedByKeyAfterNodeRestringifies) {
  testing::CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  // JavaScript writes these numbers as 5, 1e-7 and 9007199254740992: the last is 2^53 + 1, which a
  // double cannot hold.
  const std::vector<std::string> texts = {R"({"type":"system.event","id":"e1","v":5.0})",
                                          R"({"type":"system.event","id":"e2","w":1e-07})",
                                          R"({"type":"system.event","id":"e3","big":9007199254740993})"};
  std::vector<Json> frames;
  for (const auto& t : texts) frames.push_back(*parse_json(t));
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, frames, s, true, f.core->epoch(), {}).ok());
  auto emitted = f.emitter->taken();
  ASSERT_EQ(emitted.size(), 3u);
  std::vector<std::string> args = {QUORVEL_NODE, std::string(QUORVEL_STREAM_XCHECK_DIR) + "/js_roundtrip.mjs"};
  // Node is given the emitted payloads and not `texts`, as the payload is what a page receives.
  for (const auto& e : emitted) args.push_back(e.payload);
  auto r = store::testing::run_command(args);
  ASSERT_EQ(r.status, 0) << r.output;
  auto back = lines(r.output);
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    auto page = parse_json(back[i], {.wide_integers_as_floats = true});
    ASSERT_TRUE(page.ok()) << back[i];
    EXPECT_NE(back[i], emitted[i].payload);  // JavaScript changed the text
    // 1e-7 reads back as the same double and finds its debt; 5 and 2^53
    // are other values and need the key.
    const bool plain_finds_it = i == 1;
    EXPECT_EQ(acknowledge_stream_frame(*f.core, *page).value(), plain_finds_it) << back[i];
    // A failed plain lookup must leave the debt in place, or the second attempt with the key would
    // find nothing.
    if (!plain_finds_it) {
      EXPECT_EQ(acknowledge_stream_frame(*f.core, *page, emitted[i].delivery_key).value(), true) << back[i];
    }
  }
  // One debt was settled by content and two by key, so none of the three may remain.
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 0u);
}

}  // namespace
}  // namespace quorvel::stream
