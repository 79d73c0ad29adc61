/*
 * Commits JSON bodies through a test home, reads the database back and compares the outcome with
 * the files on disk. A successful commit answers a revision, and the next body has to carry that
 * revision to be accepted, so the tests hand it from one commit to the next; an empty revision
 * starts a new database. Index rules and dead range arithmetic are also checked directly, without
 * files. The write failure and crash tests commit in a forked child, and a step hook lets a test
 * stop a commit, or run another one against it, at a chosen point.
 */
#include "creature/home/database_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <set>

#include "common/core/random.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::exists;
using testing::run_command;
using testing::slurp;
using testing::TempDir;
using testing::TestHome;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string key(std::string_view k) { return std::string(kKeyPrefix) + std::string(k); }

// A null pointer leaves its member out of the body, while a pointer to an empty list still writes
// the member, as in "changes":[]. The difference matters, because a body needs either records or
// changes to be accepted. The function checks nothing itself, so tests can also build forbidden
// combinations with it.
std::string body_of(std::string_view revision, const Pairs* records, const Pairs* changes,
                    const std::vector<std::string>* removed = nullptr) {
  std::string b = "{\"revision\":";
  append_json_string(b, revision);
  // Each list starts with its own comma, which works because the revision is written first.
  auto list = [&](const char* name, const Pairs& p) {
    b += std::string(",\"") + name + "\":[";
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i) b += ",";
      b += "[";
      append_json_string(b, p[i].first);
      b += ",";
      append_json_string(b, p[i].second);
      b += "]";
    }
    b += "]";
  };
  if (records) list("records", *records);
  if (changes) list("changes", *changes);
  if (removed) {
    b += ",\"removed\":[";
    for (std::size_t i = 0; i < removed->size(); ++i) {
      if (i) b += ",";
      append_json_string(b, (*removed)[i]);
    }
    b += "]";
  }
  return b + "}";
}

std::string full(std::string_view rev, const Pairs& p) { return body_of(rev, &p, nullptr); }

// Reading a database that was never written is a success with an empty revision, and the read must
// not create the folder as a side effect.
TEST(DatabasePacks, NeverWrittenReadsEmpty) {
  TestHome t;
  auto db = t.home->database("scope_1");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->revision, "");
  EXPECT_TRUE(db->records.empty());
  EXPECT_FALSE(exists(t.home->database_folder("scope_1")));
}

TEST(DatabasePacks, RefusedBodiesWriteNothing) {
  Pairs good = {{key("a"), "v"}};
  std::vector<std::string> gone = {key("a")};
  std::vector<std::string> bad_prefix = {"other:a"};
  Pairs twice = {{key("a"), "1"}, {key("a"), "2"}};
  Pairs empty_value = {{key("a"), ""}};
  Pairs no_prefix = {{"a", "v"}};
  // The cases cover records together with changes, neither of them, removed beside records, a key
  // without the prefix, an empty value, a key given twice, a key both changed and removed, a
  // removed key with a foreign prefix, entries that are not a pair of strings, a numeric revision,
  // and text that is not JSON.
  std::string cases[] = {
      R"({"revision":"","records":[],"changes":[]})",
      R"({"revision":""})",
      body_of("", &good, nullptr, &gone),
      full("", no_prefix),
      full("", empty_value),
      full("", twice),
      body_of("", nullptr, &good, &gone),
      body_of("", nullptr, &good, &bad_prefix),
      R"({"revision":"","records":[["quorvel.storage.v2:a"]]})",
      R"({"revision":"","records":[["quorvel.storage.v2:a","v",1]]})",
      R"({"revision":"","records":[["quorvel.storage.v2:a",5]]})",
      R"({"revision":5,"records":[]})",
      "not json",
  };
  // A new home per body, so a folder found afterwards can only come from that refused body.
  for (auto& body : cases) {
    TestHome t;
    auto r = t.home->keep_database("db", body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().text, kNotDatabase) << body;
    EXPECT_FALSE(exists(t.home->database_folder("db"))) << body;
  }
  TestHome t;
  // Identifiers are refused on reads as well as writes. The length limit lies between 128,
  // accepted below, and 129; a dot, a slash and the empty identifier are refused too.
  for (std::string id : {std::string(129, 'a'), std::string("a.b"), std::string(""), std::string("../x")}) {
    EXPECT_EQ(t.home->keep_database(id, full("", good)).error().text, kNotDatabase);
    EXPECT_EQ(t.home->database(id).error().text, kNotDatabase);
  }
  EXPECT_TRUE(t.home->keep_database(std::string(128, 'a'), full("", good)).ok());
  EXPECT_TRUE(list_folder(t.machine("database"))->size() == 1);
}

TEST(DatabasePacks, RevisionsPartsAndGenerationConflicts) {
  TestHome t;
  // One value exactly fills a part and the other is a byte longer, so the second must split into
  // parts of 32768 and 1 bytes.
  std::string v1(32768, 'x'), v2(32769, 'y');
  auto rev = t.home->keep_database("db", full("", {{key("a"), v1}, {key("b"), v2}}));
  ASSERT_TRUE(rev.ok()) << rev.error().text;
  std::string folder = t.home->database_folder("db");
  // The revision and pack names are SHA-256 of the files, by an outside tool.
  EXPECT_EQ(*rev, run_command("sha256sum " + folder + "/head.json | cut -c1-64 | tr -d '\\n'"));
  auto ix = decode_database_index(slurp(folder + "/head.json"));
  ASSERT_TRUE(ix.ok());
  ASSERT_EQ(ix->records[0].parts.size(), 1u);
  ASSERT_EQ(ix->records[1].parts.size(), 2u);
  EXPECT_EQ(ix->locations.at(ix->records[1].parts[1]).bytes, 1u);
  for (auto& [hash, loc] : ix->locations)
    EXPECT_EQ(loc.pack, run_command("sha256sum " + folder + "/" + loc.pack + ".pack | cut -c1-64 | tr -d '\\n'"));
  // A record's hash covers the whole value, not its parts; here the value is also a single part.
  EXPECT_EQ(ix->records[0].hash, sha256_hex(v1));

  auto second = t.home->keep_database("db", full(*rev, {{key("a"), "1"}}));
  ASSERT_TRUE(second.ok());
  // The body names the first revision again although the second commit has replaced it, so it must
  // be refused and the head must stay at the second.
  auto stale = t.home->keep_database("db", full(*rev, {{key("a"), "2"}}));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text, kGenerationChanged);
  EXPECT_EQ(t.home->database("db")->revision, *second);
  EXPECT_EQ(slurp(folder + "/previous.json").size() > 0, true);
  // The hash of previous.json equals the first revision, so the former head is kept byte for byte.
  EXPECT_EQ(sha256_hex(slurp(folder + "/previous.json")), *rev);
}

TEST(DatabasePacks, BrokenFoldersAreReportedNotEmptied) {
  TestHome t;
  std::string folder = t.home->database_folder("db");
  auto rev = t.home->keep_database("db", full("", {{key("a"), std::string(70000, 'q')}}));
  ASSERT_TRUE(rev.ok());
  auto ix = *decode_database_index(slurp(folder + "/head.json"));
  std::string pack = folder + "/" + ix.locations.begin()->second.pack + ".pack";
  std::string saved = slurp(pack);

  std::string damaged = saved;
  // Flipping one bit keeps the file length, so only a check of the content can notice it. The
  // shortened pack further down tests the length, and putting the saved bytes back must make the
  // database readable again.
  damaged[10] ^= 1;
  ASSERT_TRUE(atomic_write(pack, damaged).ok());
  EXPECT_EQ(t.home->database("db").error().text, kNotDatabase);
  ASSERT_TRUE(atomic_write(pack, saved.substr(0, saved.size() - 1)).ok());
  EXPECT_EQ(t.home->database("db").error().text, kNotDatabase);
  ASSERT_TRUE(atomic_write(pack, saved).ok());
  EXPECT_TRUE(t.home->database("db").ok());

  // Packs with no index at all: an interrupted first commit, not yet a database.
  TestHome u;
  std::string f2 = u.home->database_folder("db");
  ASSERT_TRUE(atomic_write(f2 + "/" + std::string(64, 'a') + ".pack", "x").ok());
  ASSERT_TRUE(atomic_write(f2 + "/.writing-0011223344556677", "x").ok());
  // Left by an earlier run: older than any commit of this one (packs of the
  // current clock tick may belong to a commit in flight and stay).
  {
    struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f2 + "/" + std::string(64, 'a') + ".pack").c_str(), old, 0), 0);
  }
  // With neither index present the leftover pack and temporary count as no database, so the read
  // answers the empty revision and the first commit below may start from it.
  EXPECT_EQ(u.home->database("db")->revision, "");
  auto first = u.home->keep_database("db", full("", {{key("a"), "v"}}));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(exists(f2 + "/" + std::string(64, 'a') + ".pack"));
  // Anything else, or a previous.json without head.json, is broken.
  ASSERT_TRUE(atomic_write(f2 + "/stray.txt", "x").ok());
  ASSERT_TRUE(remove_file(f2 + "/head.json").ok());
  EXPECT_EQ(u.home->database("db").error().text, kNotDatabase);
  ASSERT_TRUE(remove_file(f2 + "/stray.txt").ok());
  ASSERT_TRUE(atomic_write(f2 + "/previous.json", "{}").ok());
  EXPECT_EQ(u.home->database("db").error().text, kNotDatabase);
}

TEST(DatabasePacks, IndexValidation) {
  PartIndex ix;
  std::string h(64, 'a'), p(64, 'b');
  // The value of 40000 bytes needs a first part of 32768 and a last part of 7232. Validation ties
  // the record length to these part lengths, so a total of 40001 no longer fits.
  ix.records.push_back({key("a"), 40000, h, {h, std::string(64, 'c')}});
  ix.locations[h] = {p, 0, 32768};
  ix.locations[std::string(64, 'c')] = {p, 32768, 40000 - 32768};
  std::string enc = encode_database_index(ix);
  // The unchanged index must decode first; otherwise the refusals below could have another cause
  // than the one edit made in each case.
  ASSERT_TRUE(decode_database_index(enc).ok());
  EXPECT_EQ(enc.find(' '), std::string::npos);
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"\"bytes\":40000", "\"bytes\":40001"},                  // wrong last part length
      {"\"bytes\":40000", "\"bytes\":0"},                      // empty value
      {"parts.v2", "parts.v3"},                                // schema
      {"quorvel.storage.v2:a", "quorvel.storage.v1:a"},        // key prefix
      {"\"offset\":32768", "\"offset\":4194300"},              // past 4 MiB
      {"\"offset\":32768", "\"offset\":-1"},                   // negative
      {"\"offset\":32768", "\"offset\":1.5"},                  // not an integer
  };
  // Each case edits one spot of a fresh copy of the text. For the offset 4194300, adding the 7232
  // bytes of the part gives 4201532, beyond the limit of 4194304.
  for (auto& c : cases) {
    std::string bad = enc;
    auto at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    bad.replace(at, std::strlen(c.from), c.to);
    EXPECT_FALSE(decode_database_index(bad).ok()) << c.to;
  }
}

TEST(DatabasePacks, DeadRangesAndHolePunching) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // A gap of 65536 bytes is reported and one of 65535 is not. The next two checks cover the space
  // after the last live range and live ranges that arrive unsorted.
  EXPECT_EQ(database_dead_ranges({{0, 10}, {10 + 65536, 70000 + 65536}}, 70000 + 65536), (R{{10, 10 + 65536}}));
  EXPECT_TRUE(database_dead_ranges({{0, 10}, {10 + 65535, 70000 + 65535}}, 70000 + 65535).empty());
  EXPECT_EQ(database_dead_ranges({{0, 100}}, 100 + 65536), (R{{100, 100 + 65536}}));
  EXPECT_EQ(database_dead_ranges({{200000, 300000}, {0, 50}}, 300000), (R{{50, 200000}}));

  TestHome t;
  // Three values of 1 MiB in one pack; dropping the middle one leaves a hole
  // that the next commit does not repack (live bytes over half the pack).
  std::string a(1 << 20, 'a'), b(1 << 20, 'b'), c(1 << 20, 'c');
  // Stamps a number that depends on the offset every 4096 bytes. Without the stamps all 32 parts
  // of a value would be identical and share one location, leaving no hole of 1 MiB to release. The
  // numbers run from 10000000 to 11044480, so each has eight digits and the length of the value
  // stays the same.
  for (std::size_t i = 0; i < a.size(); i += 4096)
    for (std::string* v : {&a, &b, &c}) v->replace(i, 8, std::to_string(10000000 + i).substr(0, 8));
  auto r1 = t.home->keep_database("db", full("", {{key("a"), a}, {key("b"), b}, {key("c"), c}}));
  ASSERT_TRUE(r1.ok());
  std::vector<std::string> gone = {key("b")};
  Pairs none;
  auto r2 = t.home->keep_database("db", body_of(*r1, nullptr, &none, &gone));
  ASSERT_TRUE(r2.ok());
  // After the removal, previous.json still names the parts of b, so their bytes are still live.
  // This commit without changes moves the index that lacks b into previous.json, and only then
  // does neither index refer to them.
  auto r3 = t.home->keep_database("db", body_of(*r2, nullptr, &none, nullptr));
  ASSERT_TRUE(r3.ok());
  std::string folder = t.home->database_folder("db");
  auto ix = *decode_database_index(slurp(folder + "/head.json"));
  std::string pack = folder + "/" + ix.locations.begin()->second.pack + ".pack";
  struct stat before{};
  ASSERT_EQ(::stat(pack.c_str(), &before), 0);
  auto released = t.home->release_dead_space();
  ASSERT_TRUE(released.ok());
  EXPECT_GE(*released, (1u << 20) - 65536);
  struct stat after{};
  ASSERT_EQ(::stat(pack.c_str(), &after), 0);
  // The hole must not shorten or shift the file, because the offset of c in the index still points
  // behind it.
  EXPECT_EQ(after.st_size, before.st_size);
  // st_blocks counts units of 512 bytes, so the answer is compared with what the file system says
  // was given back.
  EXPECT_EQ(static_cast<std::uint64_t>(before.st_blocks - after.st_blocks) * 512, *released);
  // du agrees: apparent size unchanged, allocation smaller.
  auto du = run_command("du -B1 " + pack + " | cut -f1 | tr -d '\\n'");
  auto apparent = run_command("du -B1 --apparent-size " + pack + " | cut -f1 | tr -d '\\n'");
  EXPECT_LT(std::stoull(du), std::stoull(apparent));
  auto db = t.home->database("db");
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db->records.size(), 2u);
  EXPECT_EQ(db->records[0].second, a);
  EXPECT_EQ(db->records[1].second, c);
  // The span is still dead but its blocks are already gone. The answer counts bytes freed by this
  // call, so a repeated call gives 0.
  EXPECT_EQ(*t.home->release_dead_space(), 0u);
}

TEST(DatabasePacks, ArchiveReferences) {
  TestHome t;
  std::string bank = "archive_" + std::string(64, 'e');
  auto rev = t.home->keep_database(bank, full("", {{key("m"), "manifest"}}));
  ASSERT_TRUE(rev.ok());
  // Builds a reference whose only part is the archive's own bank, so that the one database appears
  // twice.
  auto ref = [&](std::string_view revision, std::string_view extra) {
    return std::string(R"({"schema":"quorvel.brindlow.archive.v1","identity":"life-9","archive_database":")") + bank +
           R"(","archive_revision":")" + std::string(revision) + R"(","payload_sha512":")" + std::string(128, 'f') +
           R"(","parts":[{"database":")" + bank + R"(","revision":")" + std::string(revision) + R"("}])" +
           std::string(extra) + "}";
  };
  // The same bank twice is refused; a reference of its own bank alone would be
  // a duplicate as well, so make one part bank.
  std::string part = "archive_" + std::string(64, 'd');
  auto prev = t.home->keep_database(part, full("", {{key("p"), "part"}}));
  ASSERT_TRUE(prev.ok());
  auto good = std::string(R"({"schema":"quorvel.brindlow.archive.v1","identity":"life-9","archive_database":")") +
              bank + R"(","archive_revision":")" + *rev + R"(","payload_sha512":")" + std::string(128, 'f') +
              R"(","parts":[{"database":")" + part + R"(","revision":")" + *prev + R"("}]})";
  EXPECT_EQ(t.home->keep_other(ref(*rev, "")).error().text, kNotMemory);  // bank twice
  // Dropping the closing brace allows another member to be added to the six that the accepted text
  // has; an unknown member is refused.
  EXPECT_EQ(t.home->keep_other(good.substr(0, good.size() - 1) + R"(,"seventh":1})").error().text, kNotMemory);
  std::string stale = good;
  // find hits the first occurrence, which is archive_revision, so the text keeps its form and only
  // names a revision the bank does not have.
  stale.replace(stale.find(*rev), 64, std::string(64, '0'));
  EXPECT_EQ(t.home->keep_other(stale).error().text, kNotMemory);
  ASSERT_TRUE(t.home->keep_other(good).ok());
  // Keeping the same reference again succeeds, and the stored file holds the text exactly as it
  // was given.
  ASSERT_TRUE(t.home->keep_other(good).ok());
  EXPECT_EQ(slurp(t.being("kept/" + bank + ".archive.json")), good);
}

// Random full and change writes against a model, read back after each.
TEST(DatabasePacks, ModelBasedWrites) {
  TestHome t;
  // Keys, sizes and choices are drawn through random_u64, with the fixed seed in scope to make a
  // failing step repeatable.
  SeededRandom rng(0x5eed);
  ScopedRandom scope(rng);
  auto pick = [&](std::uint64_t n) { return random_u64() % n; };
  Pairs model;
  std::string revision;
  // Sizes sit on and around the part boundaries: 32767, 32768 and 32769 bytes need one, one and
  // two parts, and 65536 bytes exactly two.
  const std::size_t sizes[] = {1, 2, 100, 32767, 32768, 32769, 65536, 100000, 300000};
  std::string alphabet = "abcd\"\\<>&\xc3\xa9";
  auto value = [&] {
    std::size_t n = sizes[pick(std::size(sizes))];
    std::string v(n, 'v');
    // Shared runs make identical parts across records and commits.
    char fill = "xyz"[pick(3)];
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 32768 < 100) ? alphabet[pick(4)] : fill;
    return v;
  };
  int steps = std::getenv("QUORVEL_LONG_TESTS") ? 400 : 60;
  for (int step = 0; step < steps; ++step) {
    Pairs expected;
    std::string body;
    // The first step has an empty model and therefore does a full write. n may be 0, so a full
    // write of no records is part of the test: the database is then empty but has a revision.
    if (pick(4) == 0 || model.empty()) {
      std::size_t n = pick(6);
      std::vector<int> used;
      for (std::size_t i = 0; i < n; ++i) {
        int k = static_cast<int>(pick(12));
        if (std::find(used.begin(), used.end(), k) != used.end()) continue;
        used.push_back(k);
        expected.emplace_back(key("k" + std::to_string(k)), value());
      }
      body = full(revision, expected);
    } else {
      Pairs changes;
      std::vector<std::string> removed;
      // One list of used keys serves both changes and removals, because a body that names a key
      // twice, or in both lists, is refused. A removed key may be absent from the model, and the
      // commit must still succeed.
      std::vector<int> used;
      for (std::size_t i = pick(4); i > 0; --i) {
        int k = static_cast<int>(pick(12));
        if (std::find(used.begin(), used.end(), k) != used.end()) continue;
        used.push_back(k);
        if (pick(3) == 0) removed.push_back(key("k" + std::to_string(k)));
        else changes.emplace_back(key("k" + std::to_string(k)), value());
      }
      // Applies the change body to the model by the expected rules: removals first, then a changed
      // key keeps its place and a new one goes to the end. The records are later compared as a
      // sequence, so their order is tested too.
      expected = model;
      std::erase_if(expected, [&](auto& p) { return std::find(removed.begin(), removed.end(), p.first) != removed.end(); });
      for (auto& c : changes) {
        auto it = std::find_if(expected.begin(), expected.end(), [&](auto& p) { return p.first == c.first; });
        if (it != expected.end()) it->second = c.second;
        else expected.push_back(c);
      }
      body = body_of(revision, nullptr, &changes, &removed);
    }
    // The appended character makes the revision differ from the current one, including the empty
    // one at the start. The real body that follows still uses the old revision, so it would fail
    // if the refused write had moved the head.
    if (pick(10) == 0) {
      auto stale = t.home->keep_database("m", full(revision + "0", expected));
      ASSERT_EQ(stale.error().text, kGenerationChanged);
    }
    auto rev = t.home->keep_database("m", body);
    ASSERT_TRUE(rev.ok()) << step << ": " << rev.error().text;
    revision = *rev;
    model = expected;
    // Released before the read back, so that punching out a span still in use would show up as a
    // failed read.
    if (pick(8) == 0) { ASSERT_TRUE(t.home->release_dead_space().ok()); }
    auto db = t.home->database("m");
    ASSERT_TRUE(db.ok()) << step << ": " << db.error().text;
    ASSERT_EQ(db->revision, revision);
    ASSERT_EQ(db->records, model) << "step " << step;
    // Only packs the two generations use remain.
    std::string folder = t.home->database_folder("m");
    // Collects packs from both indexes, because a pack that only previous.json names has to stay
    // as well.
    std::set<std::string> used;
    for (const char* f : {"/head.json", "/previous.json"})
      if (exists(folder + f)) {
        auto ix = decode_database_index(slurp(folder + f)).value();
        for (auto& [h, l] : ix.locations) used.insert(l.pack + ".pack");
      }
    auto names = list_folder(folder).value();
    for (auto& n : names)
      if (n.ends_with(".pack")) { ASSERT_TRUE(used.count(n)) << n; }
    auto head = decode_database_index(slurp(folder + "/head.json")).value();
    for (auto& [h, l] : head.locations)
      ASSERT_TRUE(exists(folder + "/" + l.pack + ".pack"));
  }
}

// Many small commits: small packs are gathered once there are more than 8.
TEST(DatabasePacks, SmallPacksAreRepacked) {
  TestHome t;
  std::string rev;
  // Each value is filled with its own letter, so no part is shared and 12 commits without
  // gathering would leave 12 packs. The first body carries changes with an empty revision, which
  // also creates a database.
  for (int i = 0; i < 12; ++i) {
    Pairs ch = {{key("k" + std::to_string(i)), std::string(1000, static_cast<char>('a' + i))}};
    auto r = t.home->keep_database("s", body_of(rev, nullptr, &ch));
    ASSERT_TRUE(r.ok());
    rev = *r;
  }
  auto ix = *decode_database_index(slurp(t.home->database_folder("s") + "/head.json"));
  std::set<std::string> packs;
  for (auto& [h, l] : ix.locations) packs.insert(l.pack);
  EXPECT_LE(packs.size(), 9u);
  EXPECT_EQ(t.home->database("s")->records.size(), 12u);
}

// A value whose every 32 KiB part differs, so none is shared.
std::string distinct_parts(std::size_t n, char fill) {
  std::string v(n, fill);
  // The tag of offset and fill letter makes each part differ, such as "0b" and "32768b". The tag
  // is cut to the bytes left, so the value keeps its length: with n = 32770 the last part has 2
  // bytes and receives just "32".
  for (std::size_t at = 0; at < n; at += kPartSize) {
    std::string tag = std::to_string(at) + fill;
    v.replace(at, std::min(tag.size(), n - at), tag.substr(0, n - at));
  }
  return v;
}

// A commit of several packs: one value over two packs, one that shares a
// pack with hundreds of small records (more parts than one gathered write
// takes), every pack named by the hash of its file, every value back whole.
TEST(DatabasePacks, CommitOverSeveralPacks) {
  TestHome t;
  // big takes 5242880 bytes and mid 3145745, together 8388625. Two full packs hold 8388608, so at
  // least three are needed even before the small records are added.
  Pairs state = {{key("big"), distinct_parts(5 * kPackLimit / 4, 'b')},
                 {key("mid"), distinct_parts(3 * kPackLimit / 4 + 17, 'm')}};
  for (int i = 0; i < 300; ++i) state.emplace_back(key("s" + std::to_string(i)), "small " + std::to_string(i));
  auto rev = t.home->keep_database("p", full("", state));
  ASSERT_TRUE(rev.ok()) << rev.error().text;
  std::string folder = t.home->database_folder("p");
  auto ix = decode_database_index(slurp(folder + "/head.json"));
  ASSERT_TRUE(ix.ok());
  std::set<std::string> packs;
  for (auto& [h, l] : ix->locations) packs.insert(l.pack);
  EXPECT_GE(packs.size(), 3u);
  for (auto& p : packs) {
    std::string path = folder + "/" + p + ".pack";
    EXPECT_EQ(p, run_command("sha256sum " + path + " | cut -c1-64 | tr -d '\\n'"));
    EXPECT_LE(slurp(path).size(), kPackLimit);
  }
  for (std::size_t i = 0; i < state.size(); ++i)
    EXPECT_EQ(ix->records[i].hash, sha256_hex(state[i].second)) << i;
  EXPECT_EQ(t.home->database("p")->records, state);
  auto names = list_folder(folder).value();
  for (auto& n : names) EXPECT_FALSE(is_writing_name(n)) << n;
}

// A pack write that fails (the file size limit here) fails the commit,
// leaves the former state and no temporary behind.
TEST(DatabasePacks, FailedPackWriteLeavesFormerState) {
  TestHome t;
  Pairs before = {{key("a"), "alpha"}};
  auto r0 = t.home->keep_database("f", full("", before));
  ASSERT_TRUE(r0.ok());
  // The file size limit is set in a child because it applies to the whole process and would
  // otherwise hold for the remaining tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 2 MiB is half a pack, while the 12 MiB of distinct parts below need full packs, so a pack
    // write has to hit the limit. With SIGXFSZ ignored, the write returns an error instead of
    // ending the child.
    struct rlimit lim{kPackLimit / 2, kPackLimit / 2};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child reports through its exit code: 0 for the expected HOME_IO error, 1 when the commit
    // succeeded, 2 for another error. _exit keeps it from running the parent's remaining test code
    // and exit handlers.
    auto r = t.home->keep_database("f", full(*r0, {{key("a"), distinct_parts(3 * kPackLimit, 'x')}}));
    ::_exit(r.ok() ? 1 : r.error().code() == "HOME_IO" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  t.reopen();
  auto db = t.home->database("f");
  ASSERT_TRUE(db.ok()) << db.error().text;
  EXPECT_EQ(db->revision, *r0);
  EXPECT_EQ(db->records, before);
  auto names = list_folder(t.home->database_folder("f")).value();
  for (auto& n : names) EXPECT_FALSE(is_writing_name(n)) << n;
}

// The process dies before each durable step of a commit; the reopened
// database is the old or the new state, and takes the next commit. The
// second case writes two packs at once.
class CrashAtEachCommitStep : public ::testing::TestWithParam<int> {};

TEST_P(CrashAtEachCommitStep, LeavesOldOrNewState) {
  // The new state changes one key, drops one and adds one, so a mixture of the two states would
  // equal neither.
  Pairs old_state = {{key("a"), std::string(40000, 'a')}, {key("b"), "bee"}};
  Pairs new_state = {{key("a"), std::string(40000, 'A')}, {key("c"), std::string(5000, 'c')}};
  if (GetParam() == 1) {
    // A home per step: long on a loaded machine, so with the long tests only.
    if (!std::getenv("QUORVEL_LONG_TESTS")) GTEST_SKIP() << "set QUORVEL_LONG_TESTS=1";
    // These parts alone fill a pack of 4 MiB, so together with the other new values the commit
    // needs a second one.
    new_state.emplace_back(key("d"), distinct_parts(kPackLimit, 'd'));
  }
  int crashes = 0;
  // Run k ends the child at hook call number k, counted from 0, each time with a fresh home. The
  // loop stops once k is past the last step and the child completes its commit.
  for (int k = 0;; ++k) {
    TestHome t;
    auto r0 = t.home->keep_database("c", full("", old_state));
    ASSERT_TRUE(r0.ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int n = 0;
      // Exit code 3 marks the planned crash, 0 a finished commit and 4 a refused one, which must
      // not happen in any run.
      set_step_hook([&](std::string_view, const std::string&) {
        if (n++ == k) ::_exit(3);
      });
      auto r = t.home->keep_database("c", full(*r0, new_state));
      ::_exit(r.ok() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 4);
    t.reopen();
    auto db = t.home->database("c");
    ASSERT_TRUE(db.ok()) << "step " << k << ": " << db.error().text;
    EXPECT_TRUE(db->records == old_state || db->records == new_state) << "step " << k;
    if (WEXITSTATUS(status) == 3) {
      ++crashes;
      // If the old records are read, the revision must be the old one too, since the next commit
      // has to name it.
      if (db->records == old_state) { EXPECT_EQ(db->revision, *r0); }
    }
    // Uses the revision just read, whichever state survived, to prove that leftovers of the crash
    // do not block a later commit.
    Pairs next = {{key("z"), "after"}};
    auto after = t.home->keep_database("c", full(db->revision, next));
    ASSERT_TRUE(after.ok()) << "step " << k;
    EXPECT_EQ(t.home->database("c")->records, next);
    if (WEXITSTATUS(status) == 0) break;
  }
  // Guards against a loop that ends early: fewer than ten crash points would mean the hook hardly
  // fired.
  EXPECT_GE(crashes, 10);
}

INSTANTIATE_TEST_SUITE_P(DatabasePacks, CrashAtEachCommitStep, ::testing::Values(0, 1));

// Two homes on the same folders (two processes): B commits while A is between
// its revision check and its head rename. One of them must be refused and the
// database must stay readable.
TEST(DatabasePacks, CommitsOfTwoHomesOnOneFolderSerialise) {
  TestHome a;
  // A second home object on the same folders and vault, standing in for the other process.
  auto b = Home::make(a.home->synced(), a.home->local(), a.vault).value();
  auto r0 = a.home->keep_database("r", full("", {{key("x"), "zero"}}));
  ASSERT_TRUE(r0.ok());
  std::string head = a.home->database_folder("r") + "/head.json";
  std::optional<Result<std::string>> b_result;
  std::thread b_thread;
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  set_step_hook([&](std::string_view step, const std::string& path) {
    // B's commit may reach the hook as well; once fired is set, later calls return at once, so B
    // is started a single time and never waits for itself.
    if (fired || step != "rename" || path != head) return;
    fired = true;
    b_thread = std::thread([&] {
      auto r = b->keep_database("r", full(*r0, {{key("x"), std::string(70000, 'b')}}));
      std::lock_guard<std::mutex> g(mu);
      b_result = std::move(r);
      cv.notify_all();
    });
    // Give B the chance to run inside A's window; a serialised B waits for A.
    std::unique_lock<std::mutex> g(mu);
    // The wait is bounded because a B that waits for A cannot finish while A stands here. After
    // two seconds A goes on; a B that did get through would set b_result and end the wait early.
    cv.wait_for(g, std::chrono::seconds(2), [&] { return b_result.has_value(); });
  });
  auto ra = a.home->keep_database("r", full(*r0, {{key("x"), std::string(70000, 'a')}}));
  set_step_hook(nullptr);
  // Joining first means b_result is complete and can be read below without the mutex.
  b_thread.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text;
  ASSERT_TRUE(b_result.has_value());
  ASSERT_FALSE(b_result->ok());
  // B named r0, but A has moved the head by the time B's revision is compared.
  EXPECT_EQ(b_result->error().text, kGenerationChanged);
  auto db = a.home->database("r");
  ASSERT_TRUE(db.ok()) << db.error().text;
  EXPECT_EQ(db->revision, *ra);
  EXPECT_EQ(db->records, (Pairs{{key("x"), std::string(70000, 'a')}}));
}

// Pack bounds are checked so that offset + bytes cannot wrap around.
TEST(DatabasePacks, PackBoundsCannotWrap) {
  PartIndex ix;
  PartRecord r{key("w"), 10, std::string(64, 'a'), {std::string(64, 'b')}};
  ix.records.push_back(r);
  // The offset is 2^64 - 6, so adding 10 wraps to 4, which would look well inside the pack limit.
  // The check must therefore refuse it without relying on that sum.
  ix.locations[std::string(64, 'b')] = PartLocation{std::string(64, 'c'), ~std::uint64_t{0} - 5, 10};
  auto v = validate_database_index(ix, 100);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text, kNotDatabase);
  // 4194294 + 10 ends exactly at the limit of 4194304, which is still allowed. No pack file exists
  // here, so validation judges the index alone.
  ix.locations[std::string(64, 'b')].offset = kPackLimit - 10;  // the last 10 bytes: fine
  EXPECT_TRUE(validate_database_index(ix, 100).ok());
}

}  // namespace
}  // namespace quorvel::home
