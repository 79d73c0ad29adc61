#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "common/core/json.hpp"
#include "creature/desk/feeding.hpp"
#include "creature/desk/mouth.hpp"

using namespace quorvel;
using namespace quorvel::desk;
namespace fs = std::filesystem;

namespace {

// A held file that records what the desk did to it.
struct FakeFile : FeedingFile {
  struct Log {
    int released = 0, removed = 0;
  };
  FakeFile(std::shared_ptr<Log> l, std::uint64_t s, Outcome o = {"deleted", ""}) : log(std::move(l)), bytes(s), out(o) {}
  void release() override { ++log->released; }
  Outcome remove() override {
    ++log->removed;
    return out;
  }
  std::uint64_t size() override { return bytes; }
  std::shared_ptr<Log> log;
  std::uint64_t bytes;
  Outcome out;
};

std::vector<FeedingEntry> entries(std::shared_ptr<FakeFile::Log> log, std::vector<std::uint64_t> sizes,
                                  std::vector<std::string> refusals = {}) {
  std::vector<FeedingEntry> e;
  for (auto s : sizes) e.push_back({feeding_token(), std::make_unique<FakeFile>(log, s), ""});
  for (auto& c : refusals) e.push_back({feeding_token(), nullptr, c});
  return e;
}

std::vector<std::string> caps(const FeedingReply& r) {
  std::vector<std::string> c;
  for (auto& i : r.items) c.push_back(i.capability);
  return c;
}

const std::string kNonce(32, 'a');

TEST(FeedingText, ParsesOnlyExactFeedingTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string big = R"({"op":"feeding_probe","pad":")" + std::string(65536, 'x') + "\"}";
  const Case cases[] = {
      {R"({"op":"feeding_probe"})", true},
      {R"({"op":"feeding_begin","nonce":"n","extra":[1,2]})", true},
      {R"({ "op":"feeding_probe"})", false},
      {R"({"op": "feeding_probe"})", false},
      {R"({"op":"feeding_probe")", false},
      {R"({"op":"feeding_probe","op":"feeding_begin"})", false},
      {R"({"op":"feeding_commit","capabilities":"x"})", false},
      {R"({"op":"feeding_commit","capabilities":[1]})", false},
      {R"({"op":"feeding_commit","session":7})", false},
      {big, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_feeding(c.text).has_value(), c.ok) << c.text.substr(0, 60);
  auto m = parse_feeding(R"({"op":"feeding_begin","nonce":"n","drop":5,"count":2.5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->drop, "");
  EXPECT_FALSE(m->count);
}

TEST(FeedingText, MassHintAndTokensAndReplyLayout) {
  const std::pair<std::uint64_t, double> hints[] = {
      {0, 0}, {1, 0.025}, {1024, 0.25}, {1 << 20, 0.5}, {1ull << 30, 0.75}, {1ull << 40, 1}, {UINT64_MAX, 1}};
  for (auto [bytes, hint] : hints) EXPECT_DOUBLE_EQ(feeding_mass_hint(bytes), hint) << bytes;
  // Either side of 2^20.5 bytes, where the hint crosses 0.5125.
  EXPECT_DOUBLE_EQ(feeding_mass_hint(1482909), 0.512);
  EXPECT_DOUBLE_EQ(feeding_mass_hint(1482911), 0.513);
  auto a = feeding_token(), b = feeding_token();
  EXPECT_TRUE(feeding_token_shaped(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(feeding_token_shaped(std::string(32, 'A')));
  EXPECT_FALSE(feeding_token_shaped(std::string(31, 'a')));

  FeedingReply r{.op = "feeding_receipts", .session = "s", .receipts = {{"c", "deleted", ""}, {"d", "failed", "denied"}},
                 .mass_hint = 0.25};
  EXPECT_EQ(*encode_feeding_reply(r),
            R"({"op":"feeding_receipts","session":"s","receipts":[{"capability":"c","state":"deleted"},)"
            R"({"capability":"d","state":"failed","code":"denied"}],"mass_hint":0.25})");
  EXPECT_EQ(*encode_feeding_reply({.op = "feeding_ready", .limit = 64}), R"({"op":"feeding_ready","limit":64})");
}

TEST(FeedingDeskTest, CommitEatsTheChosenAndAnswersTheSameReceiptsAgain) {
  ManualClock clock;
  FeedingDesk desk(clock);
  auto log = std::make_shared<FakeFile::Log>();
  auto begun = desk.begin(kNonce, entries(log, {1024, 0, 5}, {"shortcut"}));
  ASSERT_TRUE(feeding_token_shaped(begun.session));
  ASSERT_EQ(begun.items.size(), 4u);
  EXPECT_EQ(begun.items[0].state, "eligible");
  EXPECT_EQ(begun.items[3], (FeedingItem{begun.items[3].capability, "rejected", "shortcut"}));
  auto c = caps(begun);
  // Chosen twice, one unknown capability: both ignored.
  auto r = desk.commit(begun.session, {c[0], c[1], c[0], std::string(32, 'f'), c[3]});
  ASSERT_EQ(r.receipts.size(), 4u);
  EXPECT_EQ(r.receipts[0].state, "deleted");
  EXPECT_EQ(r.receipts[1].state, "deleted");
  EXPECT_EQ(r.receipts[2], (FeedingItem{c[2], "rejected", "declined"}));
  EXPECT_EQ(r.receipts[3], (FeedingItem{c[3], "rejected", "shortcut"}));
  EXPECT_DOUBLE_EQ(r.mass_hint, 0.25);
  EXPECT_EQ(log->removed, 2);
  EXPECT_EQ(log->released, 1);
  auto again = desk.commit(begun.session, {c[2]});
  EXPECT_EQ(again.receipts, r.receipts);
  EXPECT_EQ(again.mass_hint, r.mass_hint);
  EXPECT_EQ(log->removed, 2);
  // Another session's commit is expired item by item, in the message's order.
  auto other = desk.commit(std::string(32, 'b'), {"y", "x"});
  EXPECT_EQ(other.receipts, (std::vector<FeedingItem>{{"y", "rejected", "expired"}, {"x", "rejected", "expired"}}));
}

TEST(FeedingDeskTest, FailedRemovalsAndZeroBytesAddNoMass) {
  ManualClock clock;
  FeedingDesk desk(clock);
  auto log = std::make_shared<FakeFile::Log>();
  std::vector<FeedingEntry> e;
  e.push_back({feeding_token(), std::make_unique<FakeFile>(log, 0), ""});
  e.push_back({feeding_token(), std::make_unique<FakeFile>(log, 1 << 20, FeedingFile::Outcome{"failed", "denied"}), ""});
  e.push_back({feeding_token(), std::make_unique<FakeFile>(log, UINT64_MAX), ""});
  e.push_back({feeding_token(), std::make_unique<FakeFile>(log, 10), ""});
  auto begun = desk.begin(kNonce, std::move(e));
  auto r = desk.commit(begun.session, {begun.items[0].capability, begun.items[1].capability});
  EXPECT_EQ(r.receipts[1], (FeedingItem{begun.items[1].capability, "failed", "denied"}));
  EXPECT_EQ(r.mass_hint, 0);
  EXPECT_EQ(encode_feeding_reply(r)->find("mass_hint"), std::string::npos);
  // A size that would wrap the total is left out.
  auto b2 = desk.begin(kNonce, [&] {
    std::vector<FeedingEntry> v;
    v.push_back({feeding_token(), std::make_unique<FakeFile>(log, UINT64_MAX), ""});
    v.push_back({feeding_token(), std::make_unique<FakeFile>(log, 1023), ""});
    return v;
  }());
  auto r2 = desk.commit(b2.session, caps(b2));
  EXPECT_DOUBLE_EQ(r2.mass_hint, 1.0);
}

TEST(FeedingDeskTest, SessionsAgeBusyAndClose) {
  ManualClock clock;
  FeedingDesk desk(clock);
  auto log = std::make_shared<FakeFile::Log>();
  auto first = desk.begin(kNonce, entries(log, {1, 2}));
  clock.advance(std::chrono::seconds(10));
  auto busy = desk.begin(kNonce, entries(log, {3}));
  EXPECT_EQ(busy.session, "");
  EXPECT_EQ(busy.items[0].code, "busy");
  EXPECT_EQ(log->released, 1);
  EXPECT_EQ(desk.held(), 2u);
  EXPECT_FALSE(desk.tick());
  clock.advance(std::chrono::seconds(50));
  auto told = desk.tick();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->session, first.session);
  EXPECT_EQ(told->receipts[1].code, "expired");
  EXPECT_FALSE(desk.tick());
  EXPECT_EQ(desk.commit(first.session, caps(first)).receipts, told->receipts);
  EXPECT_EQ(log->removed, 0);

  // A drop 61 s after an uncommitted one replaces it.
  auto second = desk.begin(kNonce, entries(log, {4}));
  clock.advance(std::chrono::seconds(61));
  auto third = desk.begin(kNonce, entries(log, {5}));
  EXPECT_NE(third.session, "");
  EXPECT_EQ(desk.commit(second.session, caps(second)).receipts[0].code, "expired");
  // A commit that comes after 60 s deletes nothing.
  clock.advance(std::chrono::seconds(60));
  auto late = desk.commit(third.session, caps(third));
  EXPECT_EQ(late.receipts[0].code, "expired");
  EXPECT_EQ(log->removed, 0);

  auto fourth = desk.begin(kNonce, entries(log, {6}, {"gone"}));
  auto cancelled = desk.cancel(fourth.session);
  EXPECT_EQ(cancelled.receipts,
            (std::vector<FeedingItem>{{fourth.items[0].capability, "rejected", "cancelled"},
                                      {fourth.items[1].capability, "rejected", "gone"}}));
  EXPECT_EQ(desk.commit(fourth.session, caps(fourth)).receipts, cancelled.receipts);
  EXPECT_TRUE(desk.cancel(std::string(32, 'c')).receipts.empty());
  auto fifth = desk.begin(kNonce, entries(log, {7}));
  EXPECT_EQ(desk.refuse(fifth.session, "residence").receipts[0].code, "residence");
  auto sixth = desk.begin(kNonce, entries(log, {8}));
  desk.shutdown();
  EXPECT_FALSE(desk.open());
  EXPECT_EQ(desk.held(), 0u);
  EXPECT_EQ(log->removed, 0);
}

// The window's side with real files: a native drop, the page's texts, the answers.
class MouthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("mouth-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    auto roots = std::make_shared<platform::ProtectedRoots>(platform::ProtectedRoots{fs::canonical(dir / "store")});
    mouth = std::make_unique<Mouth>(MouthOptions{.clock = &clock,
                                                 .residence = [this] { return resident; },
                                                 .run_script = [this](const std::string& s) { told.push_back(s); },
                                                 .open = held_file_opener(roots)});
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string put(const std::string& name, std::size_t bytes) {
    auto p = (dir / name).string();
    std::ofstream(p) << std::string(bytes, 'x');
    return p;
  }
  // The last answer's JSON.
  Json last() {
    auto s = told.back();
    auto open = s.find("brindlow_feeding(");
    auto j = parse_json(std::string_view(s).substr(open + 17, s.size() - open - 18));
    EXPECT_TRUE(j.ok()) << s;
    return *j;
  }
  std::string begin_text(const std::string& drop, int count) {
    return R"({"op":"feeding_begin","nonce":")" + kNonce + R"(","drop":")" + drop + R"(","count":)" +
           std::to_string(count) + "}";
  }

  fs::path dir;
  ManualClock clock;
  bool resident = true;
  std::vector<std::string> told;
  std::unique_ptr<Mouth> mouth;
};

TEST_F(MouthTest, ADropIsCheckedHeldAndEatenWithoutAPathReachingThePage) {
  auto food = put("food.bin", 1024);
  auto kept = put("store/kept", 10);
  auto token = mouth->record_drop({food, kept, std::nullopt});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], R"(globalThis.brindlow_feeding && globalThis.brindlow_feeding({"op":"feeding_dropped","drop":")" +
                         token + R"(","count":3}))");
  mouth->hear(R"({"op":"feeding_probe"})");
  EXPECT_EQ(last()["limit"], 64);
  // The page's count does not matter for a live drop.
  mouth->hear(begin_text(token, 1));
  auto begun = last();
  ASSERT_EQ(begun["items"].size(), 3u);
  EXPECT_EQ(begun["items"][0]["state"], "eligible");
  EXPECT_EQ(begun["items"][1]["code"], "protected");
  EXPECT_EQ(begun["items"][2]["code"], "virtual");
  EXPECT_TRUE(fs::exists(food));
  std::string session = begun["session"];
  std::string cap = begun["items"][0]["capability"];
  auto commit = R"({"op":"feeding_commit","session":")" + session + R"(","capabilities":[")" + cap + R"("]})";
  mouth->hear(commit);
  auto receipts = last();
  EXPECT_EQ(receipts["receipts"][0]["state"], "deleted");
  EXPECT_DOUBLE_EQ(receipts["mass_hint"].get<double>(), feeding_mass_hint(1024));
  EXPECT_FALSE(fs::exists(food));
  EXPECT_TRUE(fs::exists(kept));
  auto first = told.back();
  mouth->hear(commit);
  EXPECT_EQ(told.back(), first);
  for (const auto& s : told) {
    EXPECT_EQ(s.find(dir.string()), std::string::npos);
    EXPECT_EQ(s.find("food"), std::string::npos);
  }
  // The token was taken once: a replay is a dead drop.
  mouth->hear(begin_text(token, 2));
  EXPECT_EQ(last()["items"].size(), 2u);
  EXPECT_EQ(last()["items"][0]["code"], "virtual");
}

TEST_F(MouthTest, DeadDropsBadTextsAndResidence) {
  struct Case {
    std::string text;
    std::size_t items;
    std::string code;
  };
  // Dead tokens: the page's count, bounded.
  const Case cases[] = {
      {begin_text("nope", 2), 2, "virtual"},
      {begin_text("nope", 65), 65, "too_many"},
      {begin_text("nope", 256), 256, "too_many"},
      {begin_text("nope", 257), 0, ""},
      {begin_text("nope", -1), 0, ""},
      {R"({"op":"feeding_begin","nonce":")" + kNonce + R"("})", 0, ""},
  };
  for (const auto& c : cases) {
    told.clear();
    mouth->hear(c.text);
    ASSERT_EQ(told.size(), 1u) << c.text;
    auto j = last();
    EXPECT_EQ(j.contains("items") ? j["items"].size() : 0u, c.items) << c.text;
    if (c.items) {
      EXPECT_EQ(j["items"][0]["code"], c.code);
    }
    mouth->hear(R"({"op":"feeding_cancel","session":")" + j.value("session", std::string(32, '0')) + R"("})");
  }
  // No answer at all.
  told.clear();
  std::string caps65 = "[";
  for (int i = 0; i < 65; ++i) caps65 += std::string(i ? "," : "") + "\"c\"";
  caps65 += "]";
  for (const std::string& t : {std::string(R"({ "op":"feeding_probe"})"),
                               std::string(R"({"op":"feeding_begin","nonce":"ABC"})"),
                               std::string(R"({"op":"feeding_begin","nonce":")") + std::string(32, 'A') + "\"}",
                               std::string(R"({"op":"feeding_commit","session":")") + std::string(32, 'a') +
                                   R"(","capabilities":)" + caps65 + "}",
                               std::string(R"({"op":"feeding_cancel","session":"x"})"),
                               std::string(R"({"op":"feeding_eat"})"), std::string(R"({"op":"feeding_probe",)")})
    mouth->hear(t);
  EXPECT_TRUE(told.empty());

  // Residence off: nothing is opened, the drop is still consumed.
  auto food = put("food", 3);
  auto token = mouth->record_drop({food, food});
  resident = false;
  told.clear();
  mouth->hear(begin_text(token, 2));
  EXPECT_EQ(last()["items"][1]["code"], "residence");
  EXPECT_FALSE(last().contains("session"));
  EXPECT_EQ(mouth->pending_drops(), 0u);

  // A commit while the residence is away closes the session; later commits see the same.
  resident = true;
  token = mouth->record_drop({food});
  mouth->hear(begin_text(token, 1));
  std::string session = last()["session"];
  resident = false;
  auto commit = R"({"op":"feeding_commit","session":")" + session + R"(","capabilities":[")" +
                last()["items"][0]["capability"].get<std::string>() + R"("]})";
  mouth->hear(commit);
  EXPECT_EQ(last()["receipts"][0]["code"], "residence");
  resident = true;
  mouth->hear(commit);
  EXPECT_EQ(last()["receipts"][0]["code"], "residence");
  EXPECT_TRUE(fs::exists(food));

  // A drop older than 10 s is dead.
  token = mouth->record_drop({food});
  clock.advance(std::chrono::seconds(11));
  mouth->hear(begin_text(token, 1));
  EXPECT_EQ(last()["items"][0]["code"], "virtual");
  mouth->shutdown();
  EXPECT_TRUE(fs::exists(food));
}

TEST_F(MouthTest, ExpiryIsToldOnTheTick) {
  auto food = put("food", 3);
  mouth->hear(begin_text(mouth->record_drop({food}), 1));
  auto session = last()["session"];
  told.clear();
  mouth->tick();
  EXPECT_TRUE(told.empty());
  clock.advance(std::chrono::seconds(60));
  mouth->tick();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(last()["session"], session);
  EXPECT_EQ(last()["receipts"][0]["code"], "expired");
  EXPECT_TRUE(fs::exists(food));
}

}  // namespace
