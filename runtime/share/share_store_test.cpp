/*
 * Checks the share store file and its key file by running the real load, write and validate
 * functions against a temporary folder and comparing the result, the error and often the folder
 * listing. The two helpers below build store content by hand, so the readers meet forms the writer
 * would not produce. Most table tests need one successful write first, because that creates both
 * the folder and the key the crafted content is sealed under. Fault tests swap in a file layer
 * that fails a chosen step or records the order of steps. The folder listing matters as much as
 * the result, since a leftover or missing sibling changes what the next load does.
 */
#include "runtime/share/share_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/share/share_test_host.hpp"

namespace quorvel::share {
namespace {

using namespace testing;
using store::testing::list_folder;
using store::testing::read_file;
using store::testing::write_file;

// Builds the layout magic, 12-byte nonce, then ciphertext with its 16-byte tag. With an empty
// plaintext that is 23 + 12 + 16 = 51 bytes, which is kShareSealedMin. The magic is also the
// authenticated data; passing aad_magic seals under one magic and writes another in front, as if
// the header had been changed afterwards.
Bytes sealed_file(ByteView key, std::string_view magic, std::string_view plaintext, std::string_view aad_magic = {}) {
  Bytes nonce(12, 0x5a);
  auto ct = crypto::aes256gcm_seal(key, nonce, as_bytes(aad_magic.empty() ? magic : aad_magic), as_bytes(plaintext));
  Bytes out(magic.begin(), magic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

// A legacy line is a JSON object that carries the sealed event in hex, with no authenticated data.
// The nonce is fresh on each call, so two calls for one event give different text; a
// byte-identical duplicate needs the same string used twice.
std::string legacy_line(ByteView key, const QuorvelShareEvent& e, std::string id = "") {
  Bytes nonce = random_bytes(12);
  auto ct = crypto::aes256gcm_seal(key, nonce, {}, as_bytes(*write_share_event(e)));
  return R"({"version":1,"id":")" + (id.empty() ? e.id : id) + R"(","nonce_hex":")" + hex_encode(nonce) +
         R"(","ciphertext_hex":")" + hex_encode(*ct) + "\"}";
}

// Answers the whole error text, not only the code. Comparing it with a bare code therefore also
// requires that the error carries no detail; tables whose errors may add detail compare code() and
// print this text on failure.
std::string error_of(const Result<ShareStoreSnapshot>& r) { return r ? "ok" : r.error().text; }
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().text; }

// Loading a key with nothing on disk creates one, so the load must answer for a missing store
// before it reaches the key. The absent folder shows that a plain read leaves no trace.
TEST(ShareStoreFile, MissingStoreReadsEmptyWithoutTouchingTheKey) {
  ShareHost host;
  auto s = load_share_store(host.location());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ShareStoreSnapshot{});
  EXPECT_FALSE(fs::exists(host.dir.path / "shares"));
}

// The first write meets an empty folder and the second replaces an existing store, which is the
// path that could leave a temporary or backup file behind. Each of the five lists has an entry, so
// a list dropped by the writer or the reader breaks the equality.
TEST(ShareStoreFile, WriteThenReadKeepsEverythingAndLeavesNoSibling) {
  ShareHost host;
  ShareStoreSnapshot s;
  s.pending_events = {spool_event("p1", 1), text_event("p2")};
  s.cleanup_pending = {text_event("c1")};
  s.quarantined_events = {quarantined("q1")};
  s.emission_debts = {ShareEmissionDebt{"p1", "SHARE_EMIT_FAILED", 6, 1, 2, 3, true}};
  s.completed_acks = {CompletedShareAck{"done-1", 99}};
  ASSERT_TRUE(write_share_store(host.location(), s));
  ASSERT_TRUE(write_share_store(host.location(), s));
  EXPECT_EQ(list_folder(host.dir.path / "shares"), (std::vector<std::string>{"share.key", "share.store"}));
  auto back = load_share_store(host.location());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
  Bytes file = read_file(host.store_file());
  EXPECT_EQ(as_text(ByteView(file).subspan(0, 23)), kShareMagicV3);
}

// Only quarantined_events and emission_debts may be left out. cleanup_pending and completed_acks
// are written even when empty, because the reader refuses a snapshot without completed_acks. The
// comparison also fixes the order of the members.
TEST(ShareStoreFile, WrittenSnapshotLeavesOutEmptyOptionalLists) {
  ShareStoreSnapshot s;
  s.pending_events = {text_event("p")};
  Json j = share_snapshot_json(s);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"version", "pending_events", "cleanup_pending", "completed_acks"}));
}

TEST(ShareStoreFile, SealedForms) {
  ShareHost host;
  // Without this write there would be no shares folder to put the crafted files in, and a store
  // placed there without a key would be refused before its content was looked at.
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));  // creates the key
  auto key = load_share_store_key(host.location());
  ASSERT_TRUE(key);
  const std::string v2 = R"({"version":2,"pending_events":[],"cleanup_pending":[],"completed_acks":[]})";
  const std::string v3 = R"({"version":3,"pending_events":[],"cleanup_pending":[],"completed_acks":[]})";
  struct Case {
    const char* name;
    Bytes content;
    std::string code;
  };
  // One byte under the minimum: 23 bytes of magic and 27 zeros. The 51-byte case passes the length
  // limit and decrypts, but its empty plaintext is not JSON, so both end in the same code by
  // different routes.
  Bytes fifty(kShareMagicV3.begin(), kShareMagicV3.end());
  fifty.resize(50, 0);
  // The version inside the JSON must match the magic in front, in both directions. Relabelling a
  // sealed file fails earlier, at decryption, because the magic is authenticated; only a file
  // really sealed under the V2 magic gets as far as the version check. White space after the JSON
  // is accepted, any other trailing text is not.
  const Case cases[] = {
      {"v3", sealed_file(key->view(), kShareMagicV3, v3), "ok"},
      {"v2 says 2", sealed_file(key->view(), kShareMagicV2, v2), "ok"},
      {"v2 says 3", sealed_file(key->view(), kShareMagicV2, v3), "SHARE_STORE_SNAPSHOT_VERSION_INVALID"},
      {"v3 says 2", sealed_file(key->view(), kShareMagicV3, v2), "SHARE_STORE_SNAPSHOT_VERSION_INVALID"},
      {"v3 relabelled v2", sealed_file(key->view(), kShareMagicV2, v3, kShareMagicV3), "SHARE_STORE_DECRYPT_FAILED"},
      {"50 bytes", fifty, "SHARE_STORE_SNAPSHOT_INVALID"},
      {"51 bytes, empty plaintext", sealed_file(key->view(), kShareMagicV3, ""), "SHARE_STORE_SNAPSHOT_INVALID"},
      {"trailing white space", sealed_file(key->view(), kShareMagicV3, v3 + " \n"), "ok"},
      {"trailing text", sealed_file(key->view(), kShareMagicV3, v3 + "x"), "SHARE_STORE_SNAPSHOT_INVALID"},
      {"no completed_acks",
       sealed_file(key->view(), kShareMagicV3, R"({"version":3,"pending_events":[],"cleanup_pending":[]})"),
       "SHARE_STORE_SNAPSHOT_INVALID"},
      {"repeated member",
       sealed_file(key->view(), kShareMagicV3,
                   R"({"version":3,"version":3,"pending_events":[],"cleanup_pending":[],"completed_acks":[]})"),
       "SHARE_STORE_SNAPSHOT_INVALID"},
      {"version 4", sealed_file(key->view(), kShareMagicV3, R"({"version":4,"pending_events":[],"cleanup_pending":[],"completed_acks":[]})"),
       "SHARE_STORE_SNAPSHOT_VERSION_INVALID"},
  };
  for (const auto& c : cases) {
    write_file(host.store_file(), c.content);
    auto r = load_share_store(host.location());
    EXPECT_EQ(r ? "ok" : std::string(r.error().code()), c.code) << c.name << ": " << error_of(r);
  }
  // A version-2 file is rewritten with the version-3 magic.
  write_file(host.store_file(), sealed_file(key->view(), kShareMagicV2, v2));
  // The reader raises a version-2 snapshot to 3 in memory. The write below depends on that, since
  // validation refuses any snapshot whose version is 2.
  auto s = load_share_store(host.location());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 3);
  ASSERT_TRUE(write_share_store(host.location(), *s));
  EXPECT_EQ(as_text(ByteView(read_file(host.store_file())).subspan(0, 23)), kShareMagicV3);
}

// Legacy content has no magic; each line stands for one pending event. The key still has to exist,
// so the setup write creates it and the table then overwrites the store file.
TEST(ShareStoreFile, LegacyLines) {
  ShareHost host;
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  auto key = load_share_store_key(host.location());
  ASSERT_TRUE(key);
  const auto a = text_event("a"), b = text_event("b");
  const std::string la = legacy_line(key->view(), a), lb = legacy_line(key->view(), b);
  auto b_other = text_event("b", "other text");
  struct Case {
    const char* name;
    std::string content;
    std::string result;  // "ok:<ids>" or a code
  };
  // A partial record is forgiven only at the very end of the file with no newline after it, as an
  // interrupted append would leave it; the same damage followed by a newline is an error. An
  // identical repeat collapses into one event, while the same id with other content is a conflict.
  // For the length limit, 524,928 bytes before the newline are refused and 524,927 are accepted;
  // the accepted line is all carriage returns, so it then counts as blank.
  const Case cases[] = {
      {"empty file", "", "ok:"},
      {"two lines with CRLF", la + "\r\n" + lb + "\n", "ok:a,b"},
      {"blank lines skipped", "\n\r\n" + la + "\n\n", "ok:a"},
      {"cut-off last line dropped", la + "\n" + lb.substr(0, lb.size() / 2), "ok:a"},
      {"cut-off middle line", la.substr(0, la.size() / 2) + "\n" + lb + "\n", "SHARE_STORE_RECORD_INVALID"},
      {"same record twice", la + "\n" + la + "\n", "ok:a"},
      {"id conflict", lb + "\n" + legacy_line(key->view(), b_other) + "\n", "SHARE_STORE_ID_CONFLICT"},
      {"not utf-8", la + "\n\xff\n", "SHARE_STORE_LEGACY_UTF8_INVALID"},
      {"line too large", std::string(kShareLegacyLineMax, ' ') + "\n", "SHARE_STORE_RECORD_TOO_LARGE"},
      {"line at limit", std::string(kShareLegacyLineMax - 1, '\r') + "\n", "ok:"},
  };
  for (const auto& c : cases) {
    write_file(host.store_file(), as_bytes(c.content));
    auto r = load_share_store(host.location());
    std::string got;
    if (r) {
      got = "ok:";
      // Joining the ids in list order makes the comparison cover the order of the events as well
      // as their number.
      for (std::size_t i = 0; i < r->pending_events.size(); ++i) got += (i ? "," : "") + r->pending_events[i].id;
    } else {
      got = std::string(r.error().code());
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
  // 129 distinct records exceed the capacity while reading.
  std::string many;
  // One more than kShareEventCap. The ids must differ, because repeated records would collapse and
  // never reach the limit.
  for (int i = 0; i < 129; ++i) many += legacy_line(key->view(), text_event("e" + std::to_string(i))) + "\n";
  write_file(host.store_file(), as_bytes(many));
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_STORE_CAPACITY_EXCEEDED");
  // A legacy record behind a content URI passes the line check but not the snapshot check.
  auto uri = quarantined("u").event;
  write_file(host.store_file(), as_bytes(legacy_line(key->view(), uri) + "\n"));
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_PERSISTED_URI_FORBIDDEN");
}

// An empty file is not the same as no file. It counts as an existing store, so the missing key is
// an error here, whereas a missing store simply reads as empty.
TEST(ShareStoreFile, EmptyExistingFileNeedsTheKey) {
  ShareHost host;
  fs::create_directories(host.store_file().parent_path());
  write_file(host.store_file(), {});
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_STORE_KEY_MISSING");
}

// There is no key in this folder, and an empty store would answer SHARE_STORE_KEY_MISSING. Getting
// the size error instead shows that the size is checked before the key is loaded.
TEST(ShareStoreFile, OversizedFileIsRefusedBeforeReading) {
  ShareHost host;
  fs::create_directories(host.store_file().parent_path());
  write_file(host.store_file(), {});
  // kShareReadMax is 67,190,784, which equals 128 legacy lines of 524,928 bytes, so a full legacy
  // store at the line limit still fits. One byte more is refused.
  fs::resize_file(host.store_file(), kShareReadMax + 1);  // sparse: cheap to make
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_STORE_FILE_TOO_LARGE");
}

// Both a folder and a symbolic link at the store path are refused, again before the missing key is
// noticed. The link is judged as a link and not by the file it points to.
TEST(ShareStoreFile, PathThatIsNotAFile) {
  ShareHost host;
  fs::create_directories(host.store_file());
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_STORE_FILE_INVALID");
  fs::remove(host.store_file());
  fs::create_symlink("/etc/hostname", host.store_file());
  EXPECT_EQ(error_of(load_share_store(host.location())), "SHARE_STORE_FILE_INVALID");
}

// Each case makes one change to a valid snapshot, and the base case proves that the snapshot is
// valid to begin with. A failure can then be put down to that change alone.
TEST(ShareSnapshotCheck, ConsistencyRules) {
  struct Case {
    const char* name;
    std::function<void(ShareStoreSnapshot&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"base", [](auto&) {}, "ok"},
      {"version", [](auto& s) { s.version = 2; }, "SHARE_STORE_VERSION_UNSUPPORTED"},
      {"128 pending + 1 quarantined",
       [](auto& s) {
         // No single list goes over 128 here, so the refusal shows that the cap applies to a sum
         // across lists: 128 pending and 1 quarantined make 129. The debts are cleared because
         // their event p1 is no longer pending.
         s.pending_events.clear();
         s.emission_debts.clear();
         for (int i = 0; i < 128; ++i) s.pending_events.push_back(text_event("e" + std::to_string(i)));
         s.quarantined_events = {quarantined("q")};
       },
       "SHARE_STORE_CAPACITY_EXCEEDED"},
      {"257 acks",
       [](auto& s) {
         // The base ack stays in the list, so the total is 258 against a cap of 256.
         for (int i = 0; i < 257; ++i) s.completed_acks.push_back({"k" + std::to_string(i), 1});
       },
       "SHARE_STORE_COMPLETED_CAPACITY_EXCEEDED"},
      {"more debts than pending",
       [](auto& s) { s.emission_debts.push_back(s.emission_debts[0]); s.emission_debts.push_back(s.emission_debts[0]); },
       "SHARE_EMISSION_DEBT_CAPACITY_EXCEEDED"},
      {"pending and cleanup share an id", [](auto& s) { s.cleanup_pending.push_back(text_event("p1")); },
       "SHARE_STORE_ID_CONFLICT"},
      {"pending content uri", [](auto& s) { s.pending_events[0] = quarantined("p1").event; },
       "SHARE_PERSISTED_URI_FORBIDDEN"},
      {"quarantine without uri", [](auto& s) { s.quarantined_events[0].event = text_event("q1"); },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"quarantine bad payload", [](auto& s) { s.quarantined_events[0].event.id = "bad id"; }, "SHARE_ID_INVALID"},
      {"quarantine head", [](auto& s) { s.quarantined_events[0].error_code = "SHARE_OTHER"; },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"quarantine head with detail ok",
       [](auto& s) { s.quarantined_events[0].error_code = "SHARE_LEGACY_X_RETRYABLE: lost | again"; }, "ok"},
      {"head retryable + detail, flag true",
       [](auto& s) {
         // The retryable flag has to agree with the error code. It must be true when the code is
         // just a head ending in _RETRYABLE, and false once a detail follows the colon, so this
         // pair is refused while the same kind of code with the flag unset passes in the case
         // above.
         s.quarantined_events[0].error_code = "SHARE_LEGACY_X_RETRYABLE: lost";
         s.quarantined_events[0].retryable = true;
       },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"head retryable alone, flag true",
       [](auto& s) {
         // The same head without detail reverses the answer: the flag must now be set, and the
         // next case shows that leaving it unset is refused.
         s.quarantined_events[0].error_code = "SHARE_LEGACY_X_RETRYABLE";
         s.quarantined_events[0].retryable = true;
       },
       "ok"},
      {"head retryable alone, flag false",
       [](auto& s) { s.quarantined_events[0].error_code = "SHARE_LEGACY_X_RETRYABLE"; },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"head lower case", [](auto& s) { s.quarantined_events[0].error_code = "SHARE_LEGACY_x"; },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"quarantine attempts 0", [](auto& s) { s.quarantined_events[0].attempts = 0; }, "SHARE_STORE_QUARANTINE_INVALID"},
      {"quarantine time order", [](auto& s) { s.quarantined_events[0].last_attempt_at = 9; },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"quarantine id taken", [](auto& s) { s.quarantined_events[0].event.id = "c1"; },
       "SHARE_STORE_QUARANTINE_INVALID"},
      {"debt 6 not quarantined", [](auto& s) { s.emission_debts[0].quarantined = false; }, "SHARE_EMISSION_DEBT_INVALID"},
      {"debt 5 quarantined",
       [](auto& s) { s.emission_debts[0].attempts = 5; },
       "SHARE_EMISSION_DEBT_INVALID"},
      {"debt for cleanup id", [](auto& s) { s.emission_debts[0].share_id = "c1"; }, "SHARE_EMISSION_DEBT_INVALID"},
      {"debt id invalid", [](auto& s) { s.emission_debts[0].share_id = "a b"; }, "SHARE_ID_INVALID"},
      {"debt code spaces", [](auto& s) { s.emission_debts[0].error_code = "SHARE_X "; }, "SHARE_EMISSION_DEBT_INVALID"},
      {"debt code prefix", [](auto& s) { s.emission_debts[0].error_code = "EMIT_X"; }, "SHARE_EMISSION_DEBT_INVALID"},
      {"debt retry before attempt", [](auto& s) { s.emission_debts[0].next_retry_at = 1; },
       "SHARE_EMISSION_DEBT_INVALID"},
      {"ack for pending id", [](auto& s) { s.completed_acks.push_back({"p1", 5}); }, "SHARE_STORE_COMPLETED_INVALID"},
      {"ack at 0", [](auto& s) { s.completed_acks.push_back({"z", 0}); }, "SHARE_STORE_COMPLETED_INVALID"},
      {"ack twice", [](auto& s) { s.completed_acks.push_back(s.completed_acks[0]); }, "SHARE_STORE_COMPLETED_INVALID"},
  };
  // The snapshot is rebuilt for every case, so no change carries over into the next one.
  for (const auto& c : cases) {
    ShareStoreSnapshot s;
    s.pending_events = {text_event("p1")};
    s.cleanup_pending = {text_event("c1")};
    s.quarantined_events = {quarantined("q1")};
    // Attempts and the quarantined flag go together: 6 attempts require the flag and 5 forbid it.
    // The debt must also name a pending event, here p1; an id found only in cleanup_pending does
    // not count.
    s.emission_debts = {ShareEmissionDebt{"p1", "SHARE_EMIT_FAILED", 6, 1, 2, 3, true}};
    // An acknowledged id may not be pending at the same time, may appear only once and needs a
    // time above 0.
    s.completed_acks = {CompletedShareAck{"done", 4}};
    c.change(s);
    EXPECT_EQ(error_of(validate_share_snapshot(s)), c.code) << c.name;
  }
  // The writer refuses what the checker refuses, before touching any file.
  ShareHost host;
  ShareStoreSnapshot bad;
  // Versions other than 3 are refused on writing, whether lower, as in the table, or higher, as
  // here.
  bad.version = 4;
  EXPECT_EQ(error_of(write_share_store(host.location(), bad)), "SHARE_STORE_VERSION_UNSUPPORTED");
  EXPECT_FALSE(fs::exists(host.dir.path / "shares"));
}

// --- key file -------------------------------------------------------------------

TEST(ShareKeyFile, StatesOnDisk) {
  // The answer depends on whether a store or one of its siblings exists. With none, an unusable
  // key is set aside and a new one is made. With one, a new key could not open it, so the load
  // fails and leaves the files as they were.
  struct Case {
    const char* name;
    std::function<void(ShareHost&)> setup;
    std::string result;             // "ok" or a code
    std::vector<std::string> left;  // folder listing afterwards ("*" marks a set-aside name prefix)
  };
  // Seals n bytes with the host's own protector. A 31-byte key therefore opens correctly and is
  // refused for its length, unlike "junk", which is not sealed at all.
  auto seal = [](ShareHost& h, std::size_t n) { return *h.kek->protect(Bytes(n, 0x44)); };
  auto put = [](const fs::path& p, ByteView b) {
    fs::create_directories(p.parent_path());
    write_file(p, b);
  };
  // An empty store file is enough to count as existing, and so is a lone backup or temporary
  // sibling. A usable temporary key is moved into place even beside a store, since it may be the
  // key that store needs. When the primary key is valid, the temporary one is neither used nor
  // cleaned up.
  const Case cases[] = {
      {"nothing", [](ShareHost&) {}, "ok", {"share.key"}},
      {"31-byte key, no store", [&](ShareHost& h) { put(h.key_file(), seal(h, 31)); }, "ok",
       {"share.key", "share.key.invalid-primary-*"}},
      {"31-byte key, store", [&](ShareHost& h) { put(h.key_file(), seal(h, 31)); put(h.store_file(), {}); },
       "SHARE_STORE_KEY_INVALID_FOR_EXISTING_STORE", {"share.key", "share.store"}},
      {"valid temp only", [&](ShareHost& h) { put(share_key_temp_path(h.key_file()), seal(h, 32)); }, "ok",
       {"share.key"}},
      {"valid temp, store", [&](ShareHost& h) { put(share_key_temp_path(h.key_file()), seal(h, 32)); put(h.store_file(), {}); },
       "ok", {"share.key", "share.store"}},
      {"invalid temp, no store", [&](ShareHost& h) { put(share_key_temp_path(h.key_file()), as_bytes("junk")); }, "ok",
       {"share.key", "share.key.tmp.invalid-temporary-*"}},
      {"invalid temp, store",
       [&](ShareHost& h) { put(share_key_temp_path(h.key_file()), as_bytes("junk")); put(h.store_file(), {}); },
       "SHARE_STORE_KEY_RECOVERY_FAILED", {"share.key.tmp", "share.store"}},
      {"store only", [&](ShareHost& h) { put(h.store_file(), {}); }, "SHARE_STORE_KEY_MISSING", {"share.store"}},
      {"backup sibling only", [&](ShareHost& h) { put(share_store_backup_path(h.store_file()), {}); },
       "SHARE_STORE_KEY_MISSING", {"share.backup"}},
      {"tmp sibling only", [&](ShareHost& h) { put(share_store_temp_path(h.store_file()), {}); },
       "SHARE_STORE_KEY_MISSING", {"share.tmp"}},
      {"folder at key path", [&](ShareHost& h) { fs::create_directories(h.key_file()); }, "SHARE_STORE_KEY_FILE_INVALID",
       {"share.key"}},
      {"folder at key path, store",
       [&](ShareHost& h) { fs::create_directories(h.key_file()); put(h.store_file(), {}); },
       "SHARE_STORE_KEY_FILE_INVALID", {"share.key", "share.store"}},
      {"valid key, stale temp",
       [&](ShareHost& h) { put(h.key_file(), seal(h, 32)); put(share_key_temp_path(h.key_file()), as_bytes("junk")); },
       "ok", {"share.key", "share.key.tmp"}},
  };
  for (const auto& c : cases) {
    ShareHost host;
    c.setup(host);
    auto r = load_share_store_key(host.location());
    EXPECT_EQ(r ? "ok" : std::string(r.error().code()), c.result) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), 32u);
    }
    auto names = list_folder(host.dir.path / "shares");
    // Stops the test on a different count, because the loop below indexes both lists together.
    ASSERT_EQ(names.size(), c.left.size()) << c.name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& want = c.left[i];
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(names[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.name;
        // A set-aside name is the expected prefix followed by 16 further characters, which differ
        // from run to run; only the prefix and the total length can be compared.
        EXPECT_EQ(names[i].size(), want.size() - 1 + 16) << c.name;
      } else {
        EXPECT_EQ(names[i], want) << c.name;
      }
    }
  }
}

// The first call creates the key and the second has to read it back from disk. A key generated
// anew on each call would make every earlier store unreadable.
TEST(ShareKeyFile, SecondCallAnswersTheSameKeyAndTempKeyIsAnswered) {
  ShareHost host;
  auto a = load_share_store_key(host.location());
  auto b = load_share_store_key(host.location());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  ShareHost other;
  fs::create_directories(other.key_file().parent_path());
  // A recognizable key value tells adopting the temporary key apart from creating a new one, which
  // a check of the size alone could not do.
  write_file(share_key_temp_path(other.key_file()), *other.kek->protect(Bytes(32, 0x6b)));
  auto k = load_share_store_key(other.location());
  ASSERT_TRUE(k);
  EXPECT_EQ(Bytes(k->view().begin(), k->view().end()), Bytes(32, 0x6b));
}

// --- replacement and its failures ----------------------------------------------

TEST(ShareStoreReplace, FailedStepsKeepTheOldStore) {
  using Op = FaultyFileOps::Op;
  // Each case breaks one step of replacing the store. Up to and including the rename, the old file
  // is still under its own name, so a failure must leave it readable.
  struct Case {
    const char* name;
    Op op;
    // Counts from zero: {open, 2} lets two opens pass and fails the third, the one for the
    // temporary file. Adding or removing an open earlier in the write shifts this number.
    int nth;
    std::string code;
  };
  // Counted from the start of the second write (the key exists by then).
  const Case cases[] = {
      {"temp open", Op::open, 2, "SHARE_STORE_WRITE_OPEN_FAILED"},
      {"temp write", Op::write, 0, "SHARE_STORE_WRITE_FAILED"},
      {"temp fsync", Op::fsync, 0, "SHARE_STORE_WRITE_FAILED"},
      {"rename", Op::rename, 0, "SHARE_STORE_REPLACE_FAILED"},
  };
  for (const auto& c : cases) {
    ShareHost host;
    FaultyFileOps faulty;
    host.files = &faulty;
    ShareStoreSnapshot one;
    one.pending_events = {text_event("first")};
    ASSERT_TRUE(write_share_store(host.location(), one));
    ShareStoreSnapshot two;
    two.pending_events = {text_event("second")};
    // Armed only after the first write, so the steps that create the key and the first store are
    // not counted. The fault strikes once; the load and the write further down go through the same
    // file layer and must succeed.
    faulty.fail(c.op, EIO, c.nth);
    auto r = write_share_store(host.location(), two);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().text;
    auto back = load_share_store(host.location());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->pending_events[0].id, "first") << c.name;
    // The next write succeeds and clears what the failure left.
    ASSERT_TRUE(write_share_store(host.location(), two)) << c.name;
    EXPECT_EQ(list_folder(host.dir.path / "shares"), (std::vector<std::string>{"share.key", "share.store"})) << c.name;
  }
}

// The order is what makes the replacement survive a crash. If the rename came before the file's
// fsync, the store name could point to content that never reached the disk; without the folder
// sync the rename itself could be lost.
TEST(ShareStoreReplace, FileIsSyncedBeforeTheRenameAndTheFolderAfter) {
  using Op = FaultyFileOps::Op;
  ShareHost host;
  FaultyFileOps faulty;
  host.files = &faulty;
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  // Drops the steps of the first write, which also include creating the key, so the trace holds
  // one store replacement only.
  faulty.clear_trace();
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  std::vector<Op> durable;
  for (Op op : faulty.trace())
    if (op == Op::fsync || op == Op::rename || op == Op::fsync_dir) durable.push_back(op);
  EXPECT_EQ(durable, (std::vector<Op>{Op::fsync, Op::rename, Op::fsync_dir}));
  // The first write also creates the key file the same way.
  ShareHost fresh;
  FaultyFileOps trace;
  fresh.files = &trace;
  ASSERT_TRUE(write_share_store(fresh.location(), ShareStoreSnapshot{}));
  durable.clear();
  for (Op op : trace.trace())
    if (op == Op::fsync || op == Op::rename || op == Op::fsync_dir) durable.push_back(op);
  // Two full rounds: the key has to exist before a store can be sealed under it, and each file is
  // synced, renamed and followed by a folder sync before the next begins.
  EXPECT_EQ(durable, (std::vector<Op>{Op::fsync, Op::rename, Op::fsync_dir, Op::fsync, Op::rename, Op::fsync_dir}));
}

// The store name can be missing while its content survives in a sibling. The load then reads from
// that sibling instead of reporting an empty store, which the next write would make permanent.
TEST(ShareStoreReplace, MissingStoreIsRecoveredFromASiblingThatOpens) {
  for (const char* sibling : {"tmp", "backup"}) {
    ShareHost host;
    ShareStoreSnapshot s;
    s.pending_events = {text_event("kept")};
    ASSERT_TRUE(write_share_store(host.location(), s));
    // Works on a copy of the path, since replace_extension changes the object it is called on.
    // "share.store" becomes "share.tmp" or "share.backup".
    const fs::path moved = fs::path(host.store_file()).replace_extension(sibling);
    fs::rename(host.store_file(), moved);
    auto back = load_share_store(host.location());
    ASSERT_TRUE(back) << sibling << ": " << back.error().text;
    ASSERT_EQ(back->pending_events.size(), 1u) << sibling;
    // The next write puts the sibling in place first, then replaces it.
    ShareStoreSnapshot next = *back;
    next.pending_events.push_back(text_event("added"));
    ASSERT_TRUE(write_share_store(host.location(), next)) << sibling;
    // Two events prove that the recovered one was kept and the new one added.
    EXPECT_EQ(load_share_store(host.location())->pending_events.size(), 2u) << sibling;
    EXPECT_EQ(list_folder(host.dir.path / "shares"), (std::vector<std::string>{"share.key", "share.store"})) << sibling;
  }
  // A torn temporary sibling does not open: the store reads empty, and the
  // next write sets the torn file aside instead of deleting it.
  ShareHost host;
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  Bytes torn = read_file(host.store_file());
  // Cuts into the 16-byte tag at the end, so the file is still longer than the minimum and has the
  // right magic but fails to decrypt.
  torn.resize(torn.size() - 3);
  fs::remove(host.store_file());
  write_file(share_store_temp_path(host.store_file()), torn);
  // The key is still in the folder, so a sibling that does not open gives an empty snapshot and
  // not an error. Without the key, the same sibling would lead to SHARE_STORE_KEY_MISSING.
  EXPECT_EQ(*load_share_store(host.location()), ShareStoreSnapshot{});
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  auto names = list_folder(host.dir.path / "shares");
  ASSERT_EQ(names.size(), 3u);
  // The listing is in name order, so the set-aside file comes after share.key and share.store. The
  // 28 characters compared are the fixed part of its name; the rest varies.
  EXPECT_EQ(names[2].substr(0, 28), "share.tmp.invalid-temporary-");
}

}  // namespace
}  // namespace quorvel::share
