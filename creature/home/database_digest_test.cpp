// The hashes worked out while a database body arrives, and the commit that
// takes them: it must accept and refuse exactly what the commit without them
// does, and leave exactly the same files.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "creature/home/body_digest.hpp"
#include "creature/home/database_pack.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::TempDir;

std::string key(std::string_view k) { return std::string(kKeyPrefix) + std::string(k); }

// A value of `n` bytes that cuts into distinct parts.
std::string value(std::size_t n, char fill) {
  std::string v(n, fill);
  // Overwrites 12 bytes at each multiple of 4096 with a 12-digit number, so the length stays n
  // while part 0 opens with 100000000000 and part 1 with 100000032768. With the fill alone, full
  // parts would share one hash and a mix-up between them would pass unseen.
  for (std::size_t at = 0; at + 12 <= n; at += 4096) v.replace(at, 12, std::to_string(100000000000 + at));
  return v;
}

std::string pair(std::string_view k, std::string_view v) {
  std::string out = "[";
  append_json_string(out, k);
  out += ",";
  append_json_string(out, v);
  return out + "]";
}

// A digest of `body` fed in pieces of random length, as a socket gives them.
std::unique_ptr<BodyDigest> fed(const std::string& body, unsigned seed, std::size_t smallest) {
  // The digest keeps pointing into `body`, so the caller's string must outlive it and stay
  // unchanged.
  auto d = std::make_unique<BodyDigest>(body.data(), body.size(), smallest);
  std::mt19937 rng(seed);
  std::size_t have = 0;
  while (have < body.size()) {
    // Steps of 1 to 70000 bytes, cut off at the end of the body; arrived() takes the total so far,
    // not the size of the piece.
    have = std::min(body.size(), have + 1 + rng() % 70000);
    d->arrived(have);
  }
  return d;
}

TEST(BodyDigest, HashesEveryLargePlainStringAndNothingElse) {
  // Sizes on both sides of the limit and of a part: 32767 gets no entry, 32768 gives one part,
  // 32769 a second part of 1 byte, and 100000 four parts, the last of 1696 bytes.
  const std::string a = value(32768, 'a'), b = value(32769, 'b'), c = value(100000, 'c'), small = value(32767, 's');
  // The quote in the middle is escaped in the body, so the bytes there differ from the value and a
  // hash of them would not be the value's.
  const std::string escaped = value(40000, 'e') + "\"" + value(40000, 'f');
  std::string body = "{\"revision\":\"\",\"records\":[" + pair(key("a"), a) + "," + pair(key("b"), b) + "," +
                     pair(key("s"), small) + "," + pair(key("e"), escaped) + "," + pair(key("c"), c) + "]}";
  for (unsigned seed = 0; seed < 6; ++seed) {
    auto d = fed(body, seed, BodyDigest::kSmallest);
    for (const std::string* v : {&a, &b, &c}) {
      const std::size_t at = body.find(*v);
      ASSERT_NE(at, std::string::npos);
      const BodyDigest::Hashes* h = d->find(body.data() + at, v->size());
      ASSERT_NE(h, nullptr) << v->size();
      EXPECT_EQ(h->bytes, v->size());
      EXPECT_EQ(h->whole, sha256_hex(*v));
      ASSERT_EQ(h->parts.size(), (v->size() + 32767) / 32768);
      for (std::size_t i = 0; i < h->parts.size(); ++i)
        EXPECT_EQ(h->parts[i], sha256_hex(std::string_view(*v).substr(i * 32768, 32768)));
      // Only the exact bytes of the string have the entry.
      EXPECT_EQ(d->find(body.data() + at, v->size() - 1), nullptr);
      EXPECT_EQ(d->find(body.data() + at + 1, v->size() - 1), nullptr);
    }
    EXPECT_EQ(d->find(body.data() + body.find(small), small.size()), nullptr);
    const std::size_t e = body.find(value(40000, 'e'));
    // The escaped quote is followed by a digit, so the first quote and bracket found after e are
    // the ones that close the pair.
    EXPECT_EQ(d->find(body.data() + e, body.find("\"]", e) - e), nullptr);
    // Entries go by address: the same bytes in another string are not found.
    EXPECT_EQ(d->find(a.data(), a.size()), nullptr);  // not in the body
  }
}

TEST(BodyDigest, AClientThatStopsLeavesADigestThatEndsAtOnce) {
  const std::string body = "{\"revision\":\"\",\"records\":[" + pair(key("a"), value(200000, 'a')) + "]}";
  auto d = std::make_unique<BodyDigest>(body.data(), body.size());
  // About half of the value has come, so its closing quote is never seen; find() and the
  // destructor must both return all the same.
  d->arrived(100000);
  EXPECT_EQ(d->find(body.data() + body.find("aaa"), 200000 - 12), nullptr);
  d.reset();  // joins without waiting for the rest
}

// Every file of a folder, by name, with its bytes; temporaries count too.
std::map<std::string, std::string> files_of(const std::string& folder) {
  std::map<std::string, std::string> out;
  auto names = list_folder(folder);
  // A body refused before the commit makes its folder leaves nothing to list; the empty map then
  // stands for no files.
  if (!names.ok()) return out;
  for (auto& n : *names) out[n] = testing::slurp(join_path(folder, n));
  return out;
}

// On success the text carries the revision, so equal outcomes mean the same revision or the same
// error text.
std::string outcome(const Result<std::string>& r) { return r.ok() ? "ok " + *r : "error " + r.error().text; }

struct Case {
  std::string name;
  std::vector<std::string> before;  // bodies committed first, to both folders
  std::string body;                 // "$REV" stands for the revision after `before`
};

// Bodies that are taken and bodies refused at different stages: parsing, the checks of members and
// pairs, the key limit, the revision. No expected result is stored with a case, since the test
// compares two commits of the same body.
std::vector<Case> cases() {
  const std::string big = value(5 << 20, 'b');  // past one pack
  const std::string v1 = value(40000, 'x'), v2 = value(70000, 'y'), v3 = value(32768, 'z');
  const std::string frame = "{\"revision\":\"\",\"records\":[";
  const std::string good = frame + pair(key("1"), v1) + "," + pair(key("2"), v2) + "," + pair(key("3"), v3) + "]}";
  // Committed first, this gives the folder a revision, so a body with an empty one is stale
  // afterwards; its keys 1 and k let a change write replace one record and keep the other.
  const std::string seed = frame + pair(key("1"), v1) + "," + pair(key("k"), v2) + "]}";
  std::vector<Case> out = {
      {"full write", {}, good},
      {"one value over a pack", {}, frame + pair(key("big"), big) + "," + pair(key("1"), v1) + "]}"},
      {"the same value twice", {}, frame + pair(key("1"), v1) + "," + pair(key("2"), v1) + "]}"},
      {"escaped large value", {}, frame + pair(key("1"), v1 + "\n\"\\" + v2) + "]}"},
      {"small and large mixed", {}, frame + pair(key("s"), "tiny") + "," + pair(key("1"), v1) + "]}"},
      {"white space between tokens", {}, "{ \"revision\" : \"\" ,\n \"records\" : [ [ \"" + key("1") + "\" , \"" + v1 + "\" ] ] }"},
      {"truncated", {}, good.substr(0, good.size() / 2)},
      {"truncated inside a value", {}, good.substr(0, good.find(v2) + 1000)},
      {"trailing data", {}, good + "x"},
      {"repeated key", {}, frame + pair(key("1"), v1) + "," + pair(key("1"), v2) + "]}"},
      {"records twice, the last counts", {}, frame + pair(key("1"), v1) + "],\"records\":[" + pair(key("2"), v2) + "]}"},
      {"records then null", {}, frame + pair(key("1"), v1) + "],\"records\":null}"},
      {"records and changes", {}, frame + pair(key("1"), v1) + "],\"changes\":[" + pair(key("2"), v2) + "]}"},
      {"removed without changes", {}, frame + pair(key("1"), v1) + "],\"removed\":[\"" + key("2") + "\"]}"},
      {"key without prefix", {}, frame + pair("other:1", v1) + "]}"},
      {"key over the limit", {}, frame + pair(key(std::string(4100, 'k')), v1) + "]}"},
      {"empty value", {}, frame + pair(key("1"), v1) + "," + pair(key("2"), "") + "]}"},
      {"value not a text", {}, frame + "[\"" + key("1") + "\",5]," + pair(key("2"), v1) + "]}"},
      {"three members", {}, frame + "[\"" + key("1") + "\",\"" + v1 + "\",\"" + v2 + "\"]]}"},
      {"revision a number", {}, "{\"revision\":5,\"records\":[" + pair(key("1"), v1) + "]}"},
      {"invalid UTF-8 in a value", {}, frame + "[\"" + key("1") + "\",\"" + v1 + "\xff" + "\"]]}"},
      {"control byte in a value", {}, frame + "[\"" + key("1") + "\",\"" + v1 + "\x01" + "\"]]}"},
      {"stale revision", {seed}, good},
      {"change write over a database", {seed},
       "{\"revision\":\"$REV\",\"changes\":[" + pair(key("k"), v3) + "," + pair(key("n"), v1) + "],\"removed\":[\"" +
           key("zz") + "\"]}"},
      {"change write, key changed and removed", {seed},
       "{\"revision\":\"$REV\",\"changes\":[" + pair(key("k"), v3) + "],\"removed\":[\"" + key("k") + "\"]}"},
      {"full write over a database", {seed}, "{\"revision\":\"$REV\",\"records\":[" + pair(key("k"), v2) + "," +
                                                 pair(key("1"), v1) + "]}"},
      {"not json", {}, "not json " + v1},
  };
  return out;
}

// Both readers over each body, on two folders with the same past: the same
// answer and the same files, whatever pieces the body came in.
TEST(BodyDigest, CommitsWithAndWithoutItAgree) {
  for (const Case& c : cases()) {
    // With 1 the digest takes in plain values below a part's size as well; with kSmallest these
    // are left to the commit, which then mixes given hashes with its own.
    for (std::size_t smallest : {std::size_t{1}, BodyDigest::kSmallest}) {
      TempDir plain_root, digested_root;
      const std::string plain = plain_root / "db.parts", digested = digested_root / "db.parts";
      std::string rev;
      for (auto& b : c.before) {
        auto p = commit_database_parts(plain, b);
        auto d = commit_database_parts(digested, b);
        ASSERT_TRUE(p.ok() && d.ok()) << c.name;
        ASSERT_EQ(*p, *d);
        rev = *p;
      }
      std::string body = c.body;
      // The revision has to be in place before fed() runs, because the digest points into this
      // string.
      if (auto at = body.find("$REV"); at != std::string::npos) body.replace(at, 4, rev);
      auto without = commit_database_parts(plain, body);
      std::unique_ptr<BodyDigest> digest = fed(body, static_cast<unsigned>(body.size()), smallest);
      auto with = commit_database_parts(digested, body, digest.get());
      EXPECT_EQ(outcome(with), outcome(without)) << c.name;
      // Packs are named by the hash of their bytes, so equal maps also show that parts were cut
      // and packed in the same order.
      EXPECT_EQ(files_of(digested), files_of(plain)) << c.name;
    }
  }
}

// A pack whose bytes no longer match its parts is refused the same way when
// a commit repacks it: replacing "b" leaves its pack mostly dead.
TEST(BodyDigest, BrokenPackIsRefusedTheSameWay) {
  // The pack holds 90000 bytes; once b is replaced 40000 of them stay live, less than half, which
  // makes repack() read a's parts back.
  const std::string seed =
      "{\"revision\":\"\",\"records\":[" + pair(key("a"), value(40000, 'q')) + "," + pair(key("b"), value(50000, 'p')) + "]}";
  std::string outcomes[2];
  for (int with = 0; with < 2; ++with) {
    TempDir root;
    const std::string folder = root / "db.parts";
    auto rev = commit_database_parts(folder, seed);
    ASSERT_TRUE(rev.ok());
    for (auto& [name, bytes] : files_of(folder))
      if (name.ends_with(".pack")) {
        std::string changed = bytes;
        // Byte 10 lies in the first part of a, and the length stays the same, so the hash of that
        // part is what gives the damage away.
        changed[10] ^= 1;
        ASSERT_TRUE(atomic_write(join_path(folder, name), changed).ok());
      }
    const std::string body = "{\"revision\":\"" + *rev + "\",\"changes\":[" + pair(key("b"), value(50000, 'r')) + "]}";
    std::unique_ptr<BodyDigest> digest = with ? fed(body, 7, 1) : nullptr;
    outcomes[with] = outcome(commit_database_parts(folder, body, digest.get()));
  }
  // Pins the error itself; comparing the two runs alone would also pass if both had succeeded.
  EXPECT_EQ(outcomes[0], "error " + std::string(kNotDatabase));
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

}  // namespace
}  // namespace quorvel::home
