// The master key file set: every combination of file states, injected I/O
// failures at each write step, and the edge cases of the decision order.
#include "runtime/store/master_key.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "common/core/random.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

enum class State { absent, readable, unreadable, other_key };
constexpr State kStates[] = {State::absent, State::readable, State::unreadable, State::other_key};
const char* state_name(State s) {
  switch (s) {
    case State::absent: return "absent";
    case State::readable: return "readable";
    case State::unreadable: return "unreadable";
    case State::other_key: return "other";
  }
  return "?";
}

// Search order of the loader: primary, then the candidates.
constexpr const char* kNames[] = {"runtime.master-key.wrap", "runtime.master-key.backup",
                                  "runtime.master-key.backup-new", "runtime.master-key.tmp",
                                  "runtime.master-key.recovery"};

SecretBytes key_of(std::uint8_t fill) {
  SecretBytes k(32);
  for (auto& b : k.mutable_view()) b = fill;
  return k;
}

// Three kinds of damage, so each code that makes a file unreadable is met.
Bytes damaged_bytes(const KeyProtector& p, int which) {
  switch (which % 3) {
    case 0: {
      Bytes b = *p.protect(key_of(7).view());
      b[20] ^= 0x10;
      return b;  // KEY_UNPROTECTION_FAILED
    }
    case 1:
      return Bytes(12, 0x01);  // INVALID_PROTECTED_KEY
    default:
      return *p.protect(SecretBytes(31).view());  // INVALID_MASTER_KEY
  }
}

void make_database(const fs::path& path, const SecretBytes& key) {
  auto c = open_store(path, key.view());
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(migrate_store(*c));
}

std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& name : list_folder(dir)) files[name] = read_file(dir / name);
  return files;
}

// Every file that was there is still there, under its name or moved aside;
// every new name is a sibling or a quarantine name.
void expect_nothing_lost(const std::map<std::string, Bytes>& before, const fs::path& dir, const std::string& what) {
  auto after = snapshot(dir);
  std::multiset<Bytes> contents;
  for (auto& [name, bytes] : after) contents.insert(bytes);
  for (auto& [name, bytes] : before) EXPECT_TRUE(contents.count(bytes)) << what << ": lost " << name;
  static const std::regex allowed(
      R"(runtime\.sqlcipher(-journal)?|runtime\.master-key\.(wrap|tmp|backup|backup-new|recovery)(\.(invalid-primary|invalid-temporary|invalid-backup|invalid-backup-staging|invalid-recovery|stale-backup|stale-recovery)-[0-9a-f]{16})?)");
  for (auto& [name, bytes] : after) EXPECT_TRUE(std::regex_match(name, allowed)) << what << ": " << name;
}

struct Outcome {
  std::optional<std::uint8_t> key_fill;  // the key the loader must return
  bool fresh_key = false;                // a new key must be made
  std::string error;
};

// The decision order written as plainly as possible, independent of the code.
Outcome expected(const std::array<State, 5>& files, bool database) {
  bool any = false;
  for (int i = 0; i < 5; ++i) {
    if (files[i] == State::absent) continue;
    any = true;
    if (files[i] == State::readable) return {0xA1, false, ""};
    if (files[i] == State::other_key) return {0xB2, false, ""};
  }
  if (database) return {std::nullopt, false, any ? "MASTER_KEY_RECOVERY_FAILED" : "MASTER_KEY_MISSING_FOR_EXISTING_DATABASE"};
  return {std::nullopt, true, ""};
}

TEST(MasterKeyStateMachine, EveryCombinationOfFiles) {
  auto kek = fixed_kek();
  std::map<std::uint8_t, Bytes> databases;
  int cases = 0;
  for (int db = 0; db < 2; ++db) {
    for (int code = 0; code < 1024; ++code) {
      std::array<State, 5> files;
      std::string what = db ? "db" : "no-db";
      for (int i = 0, c = code; i < 5; ++i, c /= 4) {
        files[i] = kStates[c % 4];
        what += std::string(" ") + state_name(files[i]);
      }
      TempDir dir;
      for (int i = 0; i < 5; ++i) {
        Bytes bytes;
        if (files[i] == State::readable) bytes = *kek->protect(key_of(0xA1).view());
        if (files[i] == State::other_key) bytes = *kek->protect(key_of(0xB2).view());
        if (files[i] == State::unreadable) bytes = damaged_bytes(*kek, i + code);
        if (files[i] != State::absent) write_file(dir.path / kNames[i], bytes);
      }
      Outcome want = expected(files, db == 1);
      if (db) {
        // One database per key, copied into each case.
        std::uint8_t fill = want.key_fill.value_or(0xCC);
        if (!databases.count(fill)) {
          TempDir scratch;
          make_database(scratch.path / "db", key_of(fill));
          databases[fill] = read_file(scratch.path / "db");
        }
        write_file(dir.path / "runtime.sqlcipher", databases[fill]);
      }
      auto before = snapshot(dir.path);

      EncryptedStore store(dir.path, kek);
      auto got = load_or_create_master_key(store);
      ++cases;
      if (!want.error.empty()) {
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().text, want.error) << what;
        EXPECT_EQ(snapshot(dir.path), before) << what << ": files were touched";
        continue;
      }
      ASSERT_TRUE(got) << what << ": " << got.error().text;
      if (want.key_fill) {
        EXPECT_TRUE(*got == key_of(*want.key_fill)) << what;
      }
      // The set is consistent: primary and backup open to the key, no restore staging left.
      auto primary = read_master_key_file(system_file_ops(), dir.path / kNames[0], *kek);
      auto backup = read_master_key_file(system_file_ops(), dir.path / kNames[1], *kek);
      ASSERT_TRUE(primary && backup) << what;
      EXPECT_TRUE(*primary == *got && *backup == *got) << what;
      if (files[0] != State::readable && files[0] != State::other_key) {
        EXPECT_FALSE(fs::exists(dir.path / kNames[4])) << what << ": recovery left";
      }
      expect_nothing_lost(before, dir.path, what);
      // A second start takes the same key without touching anything.
      auto settled = snapshot(dir.path);
      auto again = load_or_create_master_key(store);
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again == *got) << what;
      EXPECT_EQ(snapshot(dir.path), settled) << what;
      if (db) {
        auto opened = run_store_operation(store, [](Connection&, const SecretBytes&) -> Result<void> { return {}; });
        EXPECT_TRUE(opened) << what << ": " << (opened ? "" : opened.error().text);
      }
    }
  }
  EXPECT_EQ(cases, 2048);
}

// The code a failed write step must give, read from the step's log line.
std::string code_for_step(const std::string& line) {
  if (line.rfind("create_new ", 0) == 0) return "MASTER_KEY_WRITE_FAILED";
  auto arrow = line.find('>');
  std::string from = line.substr(line.find(' ') + 1, arrow - line.find(' ') - 1);
  std::string to = line.substr(arrow + 1);
  if (to.find(".invalid-") != std::string::npos || to.find(".stale-") != std::string::npos)
    return "MASTER_KEY_QUARANTINE_FAILED";
  if (to == kNames[0]) return from == kNames[3] ? "MASTER_KEY_RENAME_FAILED" : "MASTER_KEY_RECOVERY_RENAME_FAILED";
  if (to == kNames[1]) return "MASTER_KEY_BACKUP_RENAME_FAILED";
  return "?";
}

TEST(MasterKeyStateMachine, FailureAtEachWriteStepLosesNothingAndHeals) {
  auto kek = fixed_kek();
  struct Start {
    const char* name;
    std::array<State, 5> files;
    bool database;
  } starts[] = {
      {"empty folder", {State::absent, State::absent, State::absent, State::absent, State::absent}, false},
      {"primary only", {State::readable, State::absent, State::absent, State::absent, State::absent}, true},
      {"backup only", {State::absent, State::readable, State::absent, State::absent, State::absent}, true},
      {"staging only", {State::absent, State::absent, State::readable, State::absent, State::absent}, true},
      {"recovery only", {State::absent, State::absent, State::absent, State::absent, State::readable}, true},
      {"damaged primary, stale siblings",
       {State::unreadable, State::readable, State::unreadable, State::absent, State::unreadable}, true},
      {"primary, foreign backup", {State::readable, State::other_key, State::unreadable, State::absent, State::absent}, true},
      {"all damaged, no database",
       {State::unreadable, State::unreadable, State::unreadable, State::unreadable, State::unreadable}, false},
  };
  for (const auto& start : starts) {
    for (int step = 1;; ++step) {
      TempDir dir;
      for (int i = 0; i < 5; ++i) {
        if (start.files[i] == State::readable) write_file(dir.path / kNames[i], *kek->protect(key_of(0xA1).view()));
        if (start.files[i] == State::other_key) write_file(dir.path / kNames[i], *kek->protect(key_of(0xB2).view()));
        if (start.files[i] == State::unreadable) write_file(dir.path / kNames[i], damaged_bytes(*kek, i));
      }
      if (start.database) make_database(dir.path / "runtime.sqlcipher", key_of(0xA1));
      auto before = snapshot(dir.path);
      FaultyFileOps faulty;
      faulty.fail_at_step(step);
      auto got = load_or_create_master_key(EncryptedStore(dir.path, kek, &faulty));
      std::string what = std::string(start.name) + " step " + std::to_string(step);
      if (faulty.write_steps() < step) {
        ASSERT_TRUE(got) << what;  // every step has been failed once
        EXPECT_GT(step, 1) << what;
        break;
      }
      ASSERT_FALSE(got) << what;
      // The failing call is the last write in the log.
      std::string last;
      for (auto& line : faulty.log)
        if (line.rfind("create_new", 0) == 0 || line.rfind("rename", 0) == 0) last = line;
      EXPECT_EQ(got.error().text, code_for_step(last) + ": Injected failure (os error 5)") << what << " " << last;
      expect_nothing_lost(before, dir.path, what);
      // The next operation repairs the set and the database opens with its key.
      EncryptedStore healed(dir.path, kek);
      auto key = load_or_create_master_key(healed);
      ASSERT_TRUE(key) << what << ": " << key.error().text;
      if (start.database) {
        EXPECT_TRUE(*key == key_of(0xA1)) << what;
        auto opened = run_store_operation(healed, [](Connection&, const SecretBytes&) -> Result<void> { return {}; });
        EXPECT_TRUE(opened) << what;
      }
      expect_nothing_lost(before, dir.path, what);
    }
  }
}

TEST(MasterKeyStateMachine, ReadAndProtectorFailures) {
  auto kek = fixed_kek();
  TempDir dir;
  make_database(dir.path / "runtime.sqlcipher", key_of(0xA1));
  write_file(dir.path / kNames[0], *kek->protect(key_of(0xA1).view()));
  write_file(dir.path / kNames[1], *kek->protect(key_of(0xA1).view()));
  auto before = snapshot(dir.path);
  // Both copies unreadable through I/O errors: no key, nothing moved.
  FaultyFileOps faulty;
  faulty.fail({Op::read, ""});
  auto got = load_or_create_master_key(EncryptedStore(dir.path, kek, &faulty));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "MASTER_KEY_RECOVERY_FAILED");
  EXPECT_EQ(snapshot(dir.path), before);
  // The primary unreadable by I/O only: promoted from the backup; the primary is moved aside, not lost.
  FaultyFileOps primary_only;
  primary_only.fail({Op::read, kNames[0], 0, "Injected failure (os error 5)", 1});
  got = load_or_create_master_key(EncryptedStore(dir.path, kek, &primary_only));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got == key_of(0xA1));
  expect_nothing_lost(before, dir.path, "primary read failure");
  // A KEK that cannot seal stops the creation of a new key with its own code.
  TempDir empty;
  struct Refusing final : KeyProtector {
    Result<Bytes> protect(ByteView) const override { return fail("KEY_PROTECTION_FAILED"); }
    Result<SecretBytes> unprotect(ByteView) const override { return fail("KEY_UNPROTECTION_FAILED"); }
  };
  got = load_or_create_master_key(EncryptedStore(empty.path, std::make_shared<Refusing>()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "KEY_PROTECTION_FAILED");
  EXPECT_TRUE(list_folder(empty.path).empty());
}

TEST(MasterKeyStateMachine, NamedEdgeCases) {
  auto kek = fixed_kek();
  {  // First start: one key, primary and backup byte-identical, no staging left.
    TempDir dir;
    auto key = load_or_create_master_key(EncryptedStore(dir.path, kek));
    ASSERT_TRUE(key);
    EXPECT_EQ(list_folder(dir.path), (std::vector<std::string>{kNames[1], kNames[0]}));
    EXPECT_EQ(read_file(dir.path / kNames[0]), read_file(dir.path / kNames[1]));
    EXPECT_EQ(read_file(dir.path / kNames[0]).size(), 61u);
  }
  {  // One byte of the primary altered: moved aside with its label, the backup's key returned.
    TempDir dir;
    Bytes good = *kek->protect(key_of(0xA1).view());
    Bytes bad = good;
    bad[30] ^= 1;
    write_file(dir.path / kNames[0], bad);
    write_file(dir.path / kNames[1], good);
    auto key = load_or_create_master_key(EncryptedStore(dir.path, kek));
    ASSERT_TRUE(key);
    EXPECT_TRUE(*key == key_of(0xA1));
    auto names = list_folder(dir.path);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(std::regex_match(names[2], std::regex(R"(runtime\.master-key\.wrap\.invalid-primary-[0-9a-f]{16})")));
    EXPECT_EQ(read_file(dir.path / names[2]), bad);
    EXPECT_EQ(read_file(dir.path / kNames[0]), good);  // restored from the backup's bytes
    EXPECT_EQ(read_file(dir.path / kNames[1]), good);  // the backup that served stays
  }
  {  // Primary and backup missing, staging readable: restored, staging moved aside as stale.
    TempDir dir;
    write_file(dir.path / kNames[2], *kek->protect(key_of(0xA1).view()));
    auto key = load_or_create_master_key(EncryptedStore(dir.path, kek));
    ASSERT_TRUE(key);
    auto names = list_folder(dir.path);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](auto& n) { return n.find("backup-new.stale-backup-") != std::string::npos; }),
              1);
  }
  {  // No database, all files damaged: each moved aside with its invalid label, then a new key.
    TempDir dir;
    for (int i = 0; i < 5; ++i) write_file(dir.path / kNames[i], Bytes{1, 2, 3});
    auto key = load_or_create_master_key(EncryptedStore(dir.path, kek));
    ASSERT_TRUE(key);
    std::set<std::string> labels;
    for (auto& n : list_folder(dir.path)) {
      std::smatch m;
      if (std::regex_match(n, m, std::regex(R"(runtime\.master-key\.[a-z-]+\.([a-z-]+)-[0-9a-f]{16})")))
        labels.insert(m[1]);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"invalid-primary", "invalid-temporary", "invalid-backup",
                                             "invalid-backup-staging", "invalid-recovery"}));
  }
}

}  // namespace
}  // namespace quorvel::store
