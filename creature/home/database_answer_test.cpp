// The database's read answer, written straight from its packs, and bodies
// read in place: what a page stores it reads back byte for byte, whatever
// needs escaping and wherever a part boundary falls. nlohmann's reader
// (independent of ours) reads the answers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "creature/home/database_pack.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::slurp;
using testing::TestHome;

std::string key(std::string_view k) { return std::string(kKeyPrefix) + std::string(k); }

// Small answers, and large ones whose values are checked on a second thread
// while the next are read (with keys and values that outgrow their room).
class DatabaseAnswerOfSize : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseAnswerOfSize, ReadsBackWhatWasStored) {
  // 32768 is the part size: a two-byte and a four-byte character across it.
  std::string straddle2 = std::string(32767, 'a') + "\xC3\xA9" + "tail";
  std::string straddle4 = std::string(32766, 'b') + "\xF0\x9F\x98\x80" + std::string(40000, 'c');
  std::string escapes = std::string(70000, 'q');
  escapes.replace(32767, 1, "\"");
  escapes.replace(65536, 1, "<");
  std::vector<std::pair<std::string, std::string>> records = {
      {key("plain"), "just text"},
      {key("quotes"), R"({"a":"b\\c"})"},
      {key("html"), "<b>&amp;</b>"},
      {key("controls"), std::string("nul\0tab\tnl\n\x1f", 12)},
      {key("separators"), "line\xE2\x80\xA8para\xE2\x80\xA9"},
      {key("straddle2"), straddle2},
      {key("straddle4"), straddle4},
      {key("escapes"), escapes},
  };
  if (GetParam()) {
    std::string big((8 << 20) + 7, 'B'), quoted(1 << 16, '"');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    records.insert(records.begin(), {key("big"), big});
    records.emplace_back(key("\x01\x02\x03<>\"\"\"\x1f"), quoted);
    records.emplace_back(key("after"), big.substr(0, 1 << 20));
  }
  std::string body = "{\"revision\":\"\",\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    body += i ? ",[" : "[";
    append_json_string(body, records[i].first);
    body += ",";
    append_json_string(body, records[i].second);
    body += "]";
  }
  body += "]}";
  TestHome t;
  auto rev = t.home->keep_database("db", body);
  ASSERT_TRUE(rev.ok()) << rev.error().text;

  auto answer = t.home->database_answer("db");
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  auto doc = nlohmann::json::parse(*answer);
  EXPECT_EQ(doc["revision"], *rev);
  EXPECT_EQ(doc["write_mode"], "changes");
  ASSERT_EQ(doc["records"].size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(doc["records"][i][0], records[i].first);
    EXPECT_EQ(doc["records"][i][1].get<std::string>(), records[i].second) << records[i].first;
  }
  // The host's escaping holds in the answer, so the bytes are what the old
  // writer gave them: no raw '<' or U+2028 reaches the page.
  EXPECT_EQ(answer->find('<'), std::string::npos);
  EXPECT_EQ(answer->find("\xE2\x80\xA8"), std::string::npos);
  std::string expected = "{\"revision\":";
  append_json_string(expected, *rev);
  expected += ",\"records\":[";
  auto state = t.home->database("db");
  ASSERT_TRUE(state.ok());
  for (std::size_t i = 0; i < state->records.size(); ++i) {
    expected += i ? ",[" : "[";
    append_json_string(expected, state->records[i].first);
    expected += ",";
    append_json_string(expected, state->records[i].second);
    expected += "]";
  }
  expected += "],\"write_mode\":\"changes\"}";
  EXPECT_EQ(*answer, expected);

  // Never written: the empty answer.
  EXPECT_EQ(*t.home->database_answer("none"), "{\"revision\":\"\",\"records\":[],\"write_mode\":\"changes\"}");
}

// A record whose own hash does not match its (sound) parts is refused.
TEST_P(DatabaseAnswerOfSize, RecordHashMismatchIsRefused) {
  TestHome t;
  const std::size_t n = GetParam() ? (5 << 20) : 50000;
  std::string body = "{\"revision\":\"\",\"records\":[[\"" + key("a") + "\",\"" + std::string(n, 'a') + "\"],[\"" +
                     key("b") + "\",\"" + std::string(n, 'b') + "\"],[\"" + key("c") + "\",\"c\"]]}";
  ASSERT_TRUE(t.home->keep_database("db", body).ok());
  std::string folder = t.home->database_folder("db");
  auto ix = decode_database_index(slurp(folder + "/head.json"));
  ASSERT_TRUE(ix.ok());
  ix->records[0].hash = sha256_hex(std::string(n, 'A'));
  ASSERT_TRUE(atomic_write(folder + "/head.json", encode_database_index(*ix)).ok());
  auto answer = t.home->database_answer("db");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, kNotDatabase);
}

INSTANTIATE_TEST_SUITE_P(DatabaseAnswer, DatabaseAnswerOfSize, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Large" : "Small"; });

TEST(DatabaseAnswer, DamagedPacksAreRefused) {
  TestHome t;
  std::string value(50000, 'v');
  std::string body = "{\"revision\":\"\",\"records\":[[\"" + key("a") + "\",\"" + value + "\"]]}";
  ASSERT_TRUE(t.home->keep_database("db", body).ok());
  std::string folder = t.home->database_folder("db");
  auto ix = decode_database_index(slurp(folder + "/head.json"));
  ASSERT_TRUE(ix.ok());
  const PartLocation& loc = ix->locations.at(ix->records[0].parts[1]);
  // One byte changed inside the second part.
  int fd = ::open((folder + "/" + loc.pack + ".pack").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "w", 1, static_cast<off_t>(loc.offset + 5)), 1);
  ::close(fd);
  auto answer = t.home->database_answer("db");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, kNotDatabase);
  EXPECT_EQ(t.home->database_answer("../x").error().text, kNotDatabase);
}

// A large database is read on several threads: over sound and damaged
// folders it answers what the reading in order answers, byte for byte, and
// refuses what it refuses.
TEST(DatabaseAnswer, ThreadedReadingAnswersAsTheReadingInOrder) {
  auto value = [](std::size_t n, char fill) {
    std::string v(n, fill);
    for (std::size_t at = 0; at + 12 <= n; at += 4096) v.replace(at, 12, std::to_string(100000000000 + at));
    return v;
  };
  auto outcome = [](const Result<std::string>& r) { return r.ok() ? "ok " + *r : "error " + r.error().text; };
  struct Case {
    std::string name;
    std::string escaped;                 // a value that needs escaping, or empty
    std::function<void(const std::string& folder, const PartIndex&)> damage;
  };
  auto poke = [](const std::string& folder, const PartLocation& loc, std::uint64_t at) {
    int fd = ::open((folder + "/" + loc.pack + ".pack").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, static_cast<off_t>(loc.offset + at)), 1);
    ::close(fd);
  };
  const std::vector<Case> cases = {
      {"sound", "", nullptr},
      {"a value to escape", "line\nquote\"" + value(40000, 'e'), nullptr},
      {"a part changed in the third record",
       "",
       [&](const std::string& f, const PartIndex& ix) { poke(f, ix.locations.at(ix.records[2].parts[3]), 7); }},
      {"the last record's last part changed",
       "",
       [&](const std::string& f, const PartIndex& ix) {
         poke(f, ix.locations.at(ix.records.back().parts.back()), 0);
       }},
      {"a pack gone",
       "",
       [&](const std::string& f, const PartIndex& ix) {
         ASSERT_EQ(::unlink((f + "/" + ix.locations.at(ix.records[1].parts[0]).pack + ".pack").c_str()), 0);
       }},
      {"a pack cut short",
       "",
       [&](const std::string& f, const PartIndex& ix) {
         const PartLocation& loc = ix.locations.at(ix.records[3].parts.back());
         ASSERT_EQ(::truncate((f + "/" + loc.pack + ".pack").c_str(), static_cast<off_t>(loc.offset + 10)), 0);
       }},
  };
  for (const Case& c : cases) {
    TestHome t;
    std::string body = "{\"revision\":\"\",\"records\":[";
    for (int i = 0; i < 5; ++i) {
      body += i ? ",[" : "[";
      append_json_string(body, key("r" + std::to_string(i)));
      body += ",";
      append_json_string(body, i == 2 && !c.escaped.empty() ? c.escaped : value(2 << 20, static_cast<char>('a' + i)));
      body += "]";
    }
    body += ",[\"" + key("<small>") + "\",\"tiny\"]]}";
    ASSERT_TRUE(t.home->keep_database("db", body).ok()) << c.name;
    const std::string folder = t.home->database_folder("db");
    auto ix = decode_database_index(slurp(folder + "/head.json"));
    ASSERT_TRUE(ix.ok());
    if (c.damage) c.damage(folder, *ix);
    const std::string threaded = outcome(database_answer(folder)), in_order = outcome(database_answer_in_order(folder));
    EXPECT_EQ(threaded, in_order) << c.name;
    EXPECT_EQ(threaded.starts_with("ok "), !c.damage) << c.name;
  }
}

TEST(DatabaseAnswer, BodiesReadInPlaceKeepEveryRule) {
  TestHome t;
  struct Case {
    std::string value_token;  // as written in the body
    std::string stored;       // what a read gives back; empty: refused
  };
  const Case cases[] = {
      {"\"plain\"", "plain"},
      {"\"tab\\tand \\u00e9\"", "tab\tand \xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"raw \xC3\xA9\"", "raw \xC3\xA9"},
      {"\"bad \xC3(\"", ""},
      {"\"ctl \x01\"", ""},
      {"\"\"", ""},
      {"5", ""},
  };
  std::string current;  // the revision each write starts from
  for (const auto& c : cases) {
    std::string body = "{\"revision\":\"" + current + "\",\"records\":[[\"" + key("k") + "\"," + c.value_token + "]]}";
    auto rev = t.home->keep_database("case", body);
    if (c.stored.empty()) {
      ASSERT_FALSE(rev.ok()) << c.value_token;
      EXPECT_EQ(rev.error().text, kNotDatabase);
      continue;
    }
    ASSERT_TRUE(rev.ok()) << c.value_token;
    auto state = t.home->database("case");
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->records.size(), 1u);
    EXPECT_EQ(state->records[0].second, c.stored) << c.value_token;
    current = *rev;
  }
  // A removed key written with an escape is still the same key.
  std::string first = "{\"revision\":\"\",\"records\":[[\"" + key("a") + "\",\"1\"],[\"" + key("b") + "\",\"2\"]]}";
  auto rev = t.home->keep_database("esc", first);
  ASSERT_TRUE(rev.ok());
  std::string drop = "{\"revision\":\"" + *rev + "\",\"changes\":[],\"removed\":[\"quorvel.storage.v2:\\u0061\"]}";
  ASSERT_TRUE(t.home->keep_database("esc", drop).ok());
  auto state = t.home->database("esc");
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].first, key("b"));
}

}  // namespace
}  // namespace quorvel::home
