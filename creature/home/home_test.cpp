/*
 * Exercises Home on real temporary folders, checking the files left on disk as well as the values
 * returned. Tests usually start from a TestHome, make calls on t.home, then compare bytes, modes
 * and names; a reopen or a further Home over the same folders shows what came from disk rather
 * than memory. Tests of Home::open and the storage root change process-wide environment variables,
 * so they must not overlap with other users of those variables. Expected hashes and some formats
 * come from python3, sha256sum and sha512sum run through a shell, so those tools must be
 * installed.
 */
#include "creature/home/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "creature/home/json_doc.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::exists;
using testing::run_command;
using testing::slurp;
using testing::TestHome;

// The uneven spacing and the 2.50 would be altered by a rewrite that normalises JSON, so comparing
// the kept file with this text shows that the record is stored byte for byte.
const std::string kMemory = R"({"schema":"quorvel.brindlow.memory.v2","identity":"life-1","x":[1, 2.50]})";
// Shares the being life-1 with the identity in kMemory. Keeping that memory as another life
// therefore takes this core along with it.
const std::string kCore =
    R"({"schema":"quorvel.brindlow.core.v3","being":"life-1","identifier":"i","code":"c","lineage":["a"],)"
    R"("source":"module.exports = {}","key":"k"})";

// A failed ASSERT here returns from this helper alone; the calling test carries on.
void set_mtime(const std::string& path, std::time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(HomeFolders, MadePrivateAndStaleTemporariesSwept) {
  TestHome t;
  for (auto* rel : {"", "kept"}) {
    struct stat st{};
    ASSERT_EQ(::stat(t.being(rel).c_str(), &st), 0);
    // The mask drops the file type bits that stat also puts in st_mode, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ASSERT_TRUE(exists(t.machine("days")));
  // One instant both dates the files and is handed to Home::make, so ages of 59 and 61 seconds
  // stay on their own side of the limit however slowly the test runs.
  std::time_t now = std::time(nullptr);
  // A file goes when its name has the temporary prefix and it is old enough: .writing- at 61
  // seconds is swept, at 59 it stays, and .other-old stays even at 600. The paths also cover the
  // days and database parts folders.
  struct Case {
    std::string path;
    std::time_t age;
    bool kept;
  } cases[] = {
      {t.being(".writing-old"), 61, false},
      {t.being(".writing-young"), 59, true},
      {t.machine("days/.writing-old"), 61, false},
      {t.machine("database/x.parts/.writing-old"), 61, false},
      {t.machine(".other-old"), 600, true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(atomic_write(c.path, "x").ok());
    set_mtime(c.path, now - c.age);
  }
  // Home::make succeeds here although t.home is still alive on the same folders. The refusal of a
  // second holder is tested through Home::open.
  auto again = Home::make(t.home->synced(), t.home->local(), t.vault, now);
  ASSERT_TRUE(again.ok());
  for (auto& c : cases) EXPECT_EQ(exists(c.path), c.kept) << c.path;
}

// A second open of the same home, as a second process would do it, is
// refused before it sweeps: the first one's slow temporary stays.
TEST(HomeFolders, SecondOpenRefusedBeforeSweeping) {
  testing::TempDir d;
  const char* saved = std::getenv("QUORVEL_LOCAL_STORAGE");
  // Copied because a later setenv may invalidate the text getenv returned. After that the pointer
  // serves just to tell whether the variable was set.
  std::string saved_copy = saved ? saved : "";
  ::setenv("QUORVEL_LOCAL_STORAGE", d.path.c_str(), 1);
  auto dp = platform_key_protector(d / "dp");
  auto tpm = no_tpm();
  Vault vault(*dp, *tpm);
  {
    // The inner scope ends the life of first, and with it the hold on the home, before the last
    // open below.
    auto first = Home::open(vault);
    ASSERT_TRUE(first.ok()) << first.error().text;
    std::string slow = join_path((*first)->synced(), ".writing-slow");
    ASSERT_TRUE(atomic_write(slow, "x").ok());
    // At 600 seconds the file is far past the sweep age, so its survival can be put down to the
    // refusal and not to its being too young.
    set_mtime(slow, std::time(nullptr) - 600);
    auto second = Home::open(vault);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().text.starts_with(kHomeHeld)) << second.error().text;
    EXPECT_TRUE(exists(slow));
  }
  // Once the first has gone the home opens again and sweeps.
  auto again = Home::open(vault);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_FALSE(exists(join_path((*again)->synced(), ".writing-slow")));
  if (saved) ::setenv("QUORVEL_LOCAL_STORAGE", saved_copy.c_str(), 1);
  else ::unsetenv("QUORVEL_LOCAL_STORAGE");
}

// A storage root others can write in, or links planted under it, are refused
// before anything is read or written there.
TEST(HomeFolders, PlantedFoldersAndLinksAreRefused) {
  const char* saved = std::getenv("QUORVEL_LOCAL_STORAGE");
  std::string saved_copy = saved ? saved : "";
  // plant lays out the tree before Home::open sees it, and opens is the expected outcome. A link
  // is accepted at the root itself but refused at data beneath it. Where modes matter, chmod
  // follows mkdir because the umask would trim the mode given to mkdir.
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> plant;
    bool opens;
  } cases[] = {
      {"a fresh root", [](const std::string&) {}, true},
      {"root others may write", [](const std::string& r) { ::mkdir(r.c_str(), 0700); ::chmod(r.c_str(), 0777); }, false},
      {"root a link the user chose",
       [](const std::string& r) {
         ::mkdir((r + ".real").c_str(), 0700);
         // This ASSERT leaves the lambda, not the test, so a failed link shows up as its own
         // failure and the case still runs.
         ASSERT_EQ(::symlink((r + ".real").c_str(), r.c_str()), 0);
       },
       true},
      {"data a planted link",
       [](const std::string& r) {
         ::mkdir(r.c_str(), 0700);
         ::mkdir((r + ".elsewhere").c_str(), 0700);
         ASSERT_EQ(::symlink((r + ".elsewhere").c_str(), (r + "/data").c_str()), 0);
       },
       false},
      {"machine folder others may write",
       [](const std::string& r) {
         // The whole chain is made private first, so the 0733 on the last folder is the sole thing
         // that can cause the refusal.
         ASSERT_TRUE(make_private_dirs(r + "/data/brindlow/machine").ok());
         ::chmod((r + "/data/brindlow/machine").c_str(), 0733);
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    // The store folder does not exist until plant makes it. In the fresh root case Home::open has
    // to create it.
    std::string root = d / "store";
    c.plant(root);
    ::setenv("QUORVEL_LOCAL_STORAGE", root.c_str(), 1);
    auto dp = platform_key_protector(d / "dp");
    auto tpm = no_tpm();
    Vault vault(*dp, *tpm);
    auto h = Home::open(vault);
    EXPECT_EQ(h.ok(), c.opens) << c.name << ": " << (h.ok() ? "opened" : h.error().text);
    // The error_code overload reports failures without throwing, and a path that was not planted
    // simply has nothing to remove.
    std::error_code ec;
    std::filesystem::remove_all(root + ".real", ec);
    std::filesystem::remove_all(root + ".elsewhere", ec);
  }
  if (saved) ::setenv("QUORVEL_LOCAL_STORAGE", saved_copy.c_str(), 1);
  else ::unsetenv("QUORVEL_LOCAL_STORAGE");
}

// Records are read without following a link planted in their place.
TEST(HomeFolders, RecordLinksAreNotFollowed) {
  TestHome t;
  // The target is an ordinary file in the same folder, so the later refusal comes from the link
  // and not from where it leads.
  ASSERT_TRUE(atomic_write(t.machine("elsewhere.json"), "secret").ok());
  ASSERT_EQ(::symlink(t.machine("elsewhere.json").c_str(), t.machine("stains.json").c_str()), 0);
  auto r = t.home->stains();
  EXPECT_FALSE(r.ok());
}

TEST(HomeFolders, AtomicWriteStepsAndReplacement) {
  TestHome t;
  std::vector<std::string> steps;
  // Records the step names in call order; the second argument is ignored here.
  set_step_hook([&](std::string_view s, const std::string&) { steps.emplace_back(s); });
  std::string p = t.machine("stains.json");
  ASSERT_TRUE(atomic_write(p, "one").ok());
  ASSERT_TRUE(atomic_write(p, "two").ok());
  // The hook refers to the local steps vector, so it is cleared while that vector is alive. Left
  // in place, a later atomic_write would reach a destroyed object.
  set_step_hook(nullptr);
  EXPECT_EQ(slurp(p), "two");
  // The order carries the guarantee: fsync before rename means the new name does not point at
  // unwritten data after a crash, and the folder sync afterwards makes the rename itself durable.
  std::vector<std::string> once = {"create", "write", "fsync", "rename", "dirsync"};
  // Two writes of five steps give 10. The size is asserted before the first five are sliced off.
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 5), once);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once the rename is done, no temporary name may be left beside the record.
  auto names = list_folder(t.home->local()).value();
  for (auto& n : names) EXPECT_FALSE(is_writing_name(n)) << n;
}

TEST(HomeRecords, GroundIsMadeOnceWithUuidV4AndRfc3339) {
  TestHome t;
  auto g = t.home->ground();
  ASSERT_TRUE(g.ok());
  // The second call must return the record already made; a fresh one would carry another id.
  EXPECT_EQ(*t.home->ground(), *g);
  EXPECT_EQ(slurp(t.machine("ground.json")), *g);
  // The fraction is absent or has at most nine digits ending in 1 to 9, so .5 matches and .50 does
  // not. The fixed 4 and the [89ab] are the UUID version and variant digits.
  std::regex form(
      R"(^\{"created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z","id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}$)");
  EXPECT_TRUE(std::regex_match(*g, form)) << *g;
  // Independent reader of the same record.
  std::string py = run_command("/usr/bin/python3 -c \"import json,sys,uuid,datetime; r=json.load(open('" +
                               t.machine("ground.json") +
                               "')); print(uuid.UUID(r['id']).version, "
                               "datetime.datetime.fromisoformat(r['created_at'].replace('Z','+00:00')).tzinfo)\"");
  // Z is rewritten as +00:00 in the script because older Python releases do not accept it in
  // fromisoformat.
  EXPECT_EQ(py, "4 UTC\n");
}

TEST(HomeRecords, Rfc3339DropsTrailingZeros) {
  // Nanoseconds are nine digits with trailing zeros cut: 120000 is 000120000 and becomes .00012,
  // while 0 drops the point as well.
  struct Case {
    std::int64_t s, ns;
    const char* want;
  } cases[] = {{0, 0, "1970-01-01T00:00:00Z"},
               {1700000000, 500000000, "2023-11-14T22:13:20.5Z"},
               {1700000000, 1, "2023-11-14T22:13:20.000000001Z"},
               {1700000000, 120000, "2023-11-14T22:13:20.00012Z"}};
  for (auto& c : cases) EXPECT_EQ(rfc3339_utc(c.s, c.ns), c.want);
}

TEST(HomeRecords, MemoryRefusals) {
  // A want ending in a colon and space is matched as a prefix, because parser detail follows it;
  // other texts must match exactly. The escapes sit in raw strings, so the JSON parser decodes
  // them: an identity of just a tab or U+3000 counts as blank, while " x " is accepted.
  struct Case {
    std::string body;
    std::string want;  // "" = accepted
  } cases[] = {
      {kMemory, ""},
      {R"({"schema":"quorvel.brindlow.memory.","identity":" x "})", ""},
      {R"({"schema":"quorvel.brindlow.memory.v2","identity":" \t"})", "not a Brindlow memory"},
      {R"({"schema":"quorvel.brindlow.memory.v2","identity":"\u3000"})", "not a Brindlow memory"},
      {R"({"schema":"quorvel.brindlow.core.v3","identity":"x"})", "not a Brindlow memory"},
      {R"({"identity":"x"})", "not a Brindlow memory"},
      {R"([1])", "not a Brindlow memory: "},
      {R"({"schema":"quorvel.brindlow.memory.v2","identity":"x")", "not a Brindlow memory: "},
      {R"({"schema":7,"identity":"x"})", "not a Brindlow memory: "},
  };
  for (auto& c : cases) {
    // A new home for each case, so a memory.json found after a refusal could not come from an
    // earlier one.
    TestHome t;
    auto r = t.home->keep_memory(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(slurp(t.being("memory.json")), c.body);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      if (c.want.ends_with(": ")) { EXPECT_TRUE(r.error().text.starts_with(c.want)) << r.error().text; }
      else EXPECT_EQ(r.error().text, c.want);
      EXPECT_FALSE(exists(t.being("memory.json")));
    }
  }
}

TEST(HomeRecords, MemoryKeepsPreviousAndOneCopyPerDay) {
  TestHome t;
  ASSERT_TRUE(t.home->keep_memory(kMemory).ok());
  // The first memory displaces nothing, so there is neither a previous file nor a day copy yet.
  EXPECT_FALSE(exists(t.machine("memory.previous.json")));
  EXPECT_TRUE(list_folder(t.machine("days"))->empty());

  // Fourteen older day copies already there: the new day's copy pushes one out.
  for (int d = 1; d <= 14; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "2001-01-%02d.json", d);
    ASSERT_TRUE(atomic_write(t.machine(std::string("days/") + name), "old").ok());
  }
  std::string second = R"({"schema":"quorvel.brindlow.memory.v2","identity":"life-1","n":2})";
  std::string third = R"({"schema":"quorvel.brindlow.memory.v2","identity":"life-1","n":3})";
  // This write displaces kMemory, which becomes both the previous file and today's day copy. The
  // third write moves second into the previous file but leaves today's copy alone, so the day
  // keeps the first memory displaced.
  ASSERT_TRUE(t.home->keep_memory(second).ok());
  ASSERT_TRUE(t.home->keep_memory(third).ok());
  EXPECT_EQ(slurp(t.being("memory.json")), third);
  EXPECT_EQ(slurp(t.machine("memory.previous.json")), second);
  auto days = *list_folder(t.machine("days"));
  // Folder listings come in no promised order. Names of the form year-month-day sort by date, so
  // front() is the oldest; with fifteen copies cut to 14, that is January 2.
  std::sort(days.begin(), days.end());
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(days.front(), "2001-01-02.json");
  char today[16];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_EQ(slurp(t.machine(std::string("days/") + today + ".json")), kMemory);
}

TEST(HomeRecords, CoreRefusals) {
  // Swaps the first occurrence of from in kCore. The text must be present, since replace throws
  // when find returns npos.
  auto with = [](std::string_view from, std::string_view to) {
    std::string c = kCore;
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  // Each refused body differs from kCore in one place. A lineage that is null, missing or empty is
  // refused alike, and removing a single space from the module.exports text is enough to fail.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {kCore, true},
      {with(R"("lineage":["a"],)", R"("lineage":null,)"), false},
      {with(R"("lineage":["a"],)", ""), false},
      {with(R"("lineage":["a"],)", R"("lineage":[],)"), false},
      {with("module.exports = {}", "module.exports ={}"), false},
      {with(R"("being":"life-1")", R"("being":"  ")"), false},
      {with(R"("code":"c")", R"("code":"")"), false},
      {with(R"("key":"k")", R"("key":" ")"), false},
      {with("core.v3", "core.v2"), false},
  };
  for (auto& c : cases) {
    TestHome t;
    auto r = t.home->keep_core(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) { EXPECT_EQ(r.error().code(), "not a Brindlow core"); }
    EXPECT_EQ(exists(t.being("core.json")), c.ok);
  }
}

TEST(HomeRecords, KeptLivesAndTheirCores) {
  EXPECT_EQ(file_name_of("life_1-A"), "life_1-A.json");
  EXPECT_EQ(file_name_of(std::string(128, 'a')), std::string(128, 'a') + ".json");
  // First 16 bytes of SHA-256 over the identity.
  EXPECT_EQ(file_name_of("a.b"), run_command("printf 'a.b' | sha256sum | cut -c1-32 | tr -d '\\n'") + ".json");
  // One character past 128 switches to the hashed name: 32 hex digits plus the five of .json make
  // 37.
  EXPECT_EQ(file_name_of(std::string(129, 'a')).size(), 37u);

  TestHome t;
  ASSERT_TRUE(t.home->keep_core(kCore).ok());
  // life-2 is not the being of the kept core, so core.json stays where it is. Keeping life-1
  // afterwards moves it to kept/life-1.core.json.
  std::string other = R"({"schema":"quorvel.brindlow.memory.v1","identity":"life-2"})";
  ASSERT_TRUE(t.home->keep_other(other).ok());
  EXPECT_EQ(slurp(t.being("kept/life-2.json")), other);
  EXPECT_TRUE(exists(t.being("core.json")));
  ASSERT_TRUE(t.home->keep_other(kMemory).ok());
  EXPECT_EQ(slurp(t.being("kept/life-1.json")), kMemory);
  EXPECT_EQ(slurp(t.being("kept/life-1.core.json")), kCore);
  EXPECT_FALSE(exists(t.being("core.json")));
  // A missing core is a successful result without a value, not an error.
  EXPECT_FALSE(t.home->core()->has_value());
}

// The count that tells the stain owner's readers to read again: every write
// of core.json or ground.json moves it, reads and refusals do not.
TEST(HomeRecords, OwnerFilesGenerationCountsTheirWrites) {
  TestHome t;
  Home& h = *t.home;
  std::uint64_t seen = h.owner_files_generation();
  // Compares with the last count seen and takes the new one as the baseline, so a call covers just
  // the span since the call before.
  auto moved = [&] {
    const std::uint64_t now = h.owner_files_generation();
    const bool m = now != seen;
    seen = now;
    return m;
  };
  ASSERT_TRUE(h.ground().ok());  // made now
  EXPECT_TRUE(moved());
  ASSERT_TRUE(h.ground().ok());  // read
  ASSERT_TRUE(h.core().ok());
  ASSERT_TRUE(h.stain_owner().ok());
  EXPECT_FALSE(moved());
  ASSERT_TRUE(h.keep_core(kCore).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(h.keep_core(kCore).ok());  // the same bytes again are still a write
  EXPECT_TRUE(moved());
  EXPECT_FALSE(h.keep_core("{}").ok());
  ASSERT_TRUE(h.keep_other(R"({"schema":"quorvel.brindlow.memory.v1","identity":"life-2"})").ok());
  ASSERT_TRUE(h.keep_memory(kMemory).ok());
  ASSERT_TRUE(h.keep_stains("{}").ok());
  EXPECT_FALSE(moved()) << "no write of either file";
  ASSERT_TRUE(h.keep_other(kMemory).ok());  // keeps life-1 aside with its core, which leaves
  EXPECT_FALSE(exists(t.being("core.json")));
  EXPECT_TRUE(moved());
}

TEST(HomeSecrets, DeviceSeedIsMadeKeptAndReplacedOnlyWhenRefused) {
  TestHome t;
  auto seed = t.home->device_seed();
  ASSERT_TRUE(seed.ok()) << seed.error().text;
  EXPECT_TRUE(std::regex_match(*seed, std::regex("^[0-9a-f]{64}$")));
  // The sealed file must not contain the seed in plain hex.
  std::string sealed = slurp(t.machine("device.seed"));
  EXPECT_EQ(sealed.find(*seed), std::string::npos);
  t.reopen();
  EXPECT_EQ(*t.home->device_seed(), *seed);

  // A damaged blob is set aside and a new seed made.
  std::string damaged = sealed;
  // Flipping one bit keeps the length the same, so it is the unsealing that has to notice the
  // damage.
  damaged[damaged.size() - 1] ^= 1;
  ASSERT_TRUE(atomic_write(t.machine("device.seed"), damaged).ok());
  t.reopen();
  auto fresh = t.home->device_seed();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  EXPECT_NE(*fresh, *seed);
  int aside = 0;
  auto names = list_folder(t.home->local()).value();
  for (auto& n : names)
    if (n.starts_with("device.seed.unreadable-")) {
      ++aside;
      EXPECT_EQ(slurp(t.machine(n)), damaged);
    }
  EXPECT_EQ(aside, 1);

  // A passing fault (the seed cannot be read) keeps the file and reports it.
  ASSERT_TRUE(remove_file(t.machine("device.seed")).ok());
  // A folder under the seed's name makes the read fail even for root, whom permission bits would
  // not stop.
  ASSERT_EQ(::mkdir(t.machine("device.seed").c_str(), 0700), 0);
  t.reopen();
  EXPECT_FALSE(t.home->device_seed().ok());
  EXPECT_TRUE(exists(t.machine("device.seed")));
}

TEST(HomeSecrets, SealedKeysAreStable) {
  TestHome t;
  auto a = t.home->nest_key();
  auto b = t.home->member_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  t.reopen();
  auto a2 = t.home->nest_key();
  ASSERT_TRUE(a2.ok());
  EXPECT_TRUE(std::equal(a->data(), a->data() + 32, a2->data()));
  EXPECT_FALSE(std::equal(a->data(), a->data() + 32, b->data()));
}

TEST(HomeStores, ChoicesDevicesPinAndStainOwner) {
  TestHome t;
  EXPECT_FALSE(t.home->chosen("mesh"));
  // Turning off a choice that was not on succeeds.
  EXPECT_TRUE(t.home->choose("mesh", false).ok());
  ASSERT_TRUE(t.home->choose("mesh", true).ok());
  EXPECT_EQ(slurp(t.machine("mesh.on")), "on\n");
  EXPECT_TRUE(t.home->chosen("mesh"));
  ASSERT_TRUE(t.home->choose("mesh", false).ok());
  EXPECT_FALSE(t.home->chosen("mesh"));

  // Stores with no file yet answer with their empty form, "[]" or an empty string, instead of an
  // error.
  EXPECT_EQ(*t.home->nest_devices(), "[]");
  EXPECT_EQ(*t.home->member_nest(), "");
  EXPECT_TRUE(t.home->keep_member_nest("").ok());
  ASSERT_TRUE(t.home->keep_member_nest("ab:cd").ok());
  // The newline is added on writing and removed on reading.
  EXPECT_EQ(slurp(t.machine("member-nest.txt")), "ab:cd\n");
  EXPECT_EQ(*t.home->member_nest(), "ab:cd");

  EXPECT_EQ(*t.home->stain_owner(), "");
  ASSERT_TRUE(t.home->keep_core(kCore).ok());
  auto owner = t.home->stain_owner();
  ASSERT_TRUE(owner.ok());
  auto g = parse_json(*t.home->ground());
  std::string id = g->find("id")->text;
  // The owner is SHA-512 over the label, a zero byte, the ground id, a zero byte and the being.
  // All three octal digits are written out so that a digit opening the id is not read as part of
  // the escape.
  std::string want = run_command("printf 'quorvel.brindlow.stain.v1\\000" + id +
                                 "\\000life-1' | sha512sum | cut -c1-128 | tr -d '\\n'");
  EXPECT_EQ(*owner, want);
}

}  // namespace
}  // namespace quorvel::home

namespace quorvel::home {
namespace {

TEST(HomeSecrets, SeedSealedWithoutTpmIsUpgradedOnceOneAnswers) {
  testing::TempDir d;
  auto dp = platform_key_protector(d / "dp");
  auto none = no_tpm();
  auto soft = soft_tpm(d / "tpm");
  // Both vaults share one key protector, so bound can open what plain sealed; they differ in the
  // TPM alone.
  Vault plain(*dp, *none), bound(*dp, *soft);
  auto h1 = Home::make(d / "being", d / "machine", plain).value();
  auto seed = h1->device_seed();
  ASSERT_TRUE(seed.ok());
  std::string first = slurp(d / "machine/device.seed");
  EXPECT_FALSE(bound.bound(as_bytes(first)));
  auto h2 = Home::make(d / "being", d / "machine", bound).value();
  // Reading through the vault with a TPM returns the same seed but seals the file anew, which is
  // why its bytes change while its value does not.
  EXPECT_EQ(*h2->device_seed(), *seed);
  std::string upgraded = slurp(d / "machine/device.seed");
  EXPECT_NE(upgraded, first);
  EXPECT_TRUE(bound.bound(as_bytes(upgraded)));
  auto h3 = Home::make(d / "being", d / "machine", bound).value();
  EXPECT_EQ(*h3->device_seed(), *seed);
}

// The root is looked up in order: the variable taken as it stands, then HOME with /.quorvel added,
// then the user database. An empty variable counts as unset.
TEST(HomeFolders, StorageRoot) {
  const char* saved_home = std::getenv("HOME");
  std::string home_copy = saved_home ? saved_home : "";
  ::setenv("QUORVEL_LOCAL_STORAGE", "/x/store", 1);
  EXPECT_EQ(*local_storage(), "/x/store");
  ::setenv("QUORVEL_LOCAL_STORAGE", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*local_storage(), "/home/someone/.quorvel");
  ::unsetenv("HOME");
  auto fallback = local_storage();  // the user database's home folder
  EXPECT_TRUE(fallback.ok() && fallback->ends_with("/.quorvel"));
  ::unsetenv("QUORVEL_LOCAL_STORAGE");
  if (saved_home) ::setenv("HOME", home_copy.c_str(), 1);
}

}  // namespace
}  // namespace quorvel::home
