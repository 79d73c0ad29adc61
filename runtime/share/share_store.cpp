/*
 * Keeps the share store in one encrypted file and its key in a second file sealed by a protector.
 * Loading finds the store file, or a sibling left by an interrupted replacement, gets the key,
 * decrypts and validates. Writing validates first, then seals the snapshot into a temporary file,
 * syncs it, renames it over the store and syncs the folder, so an interruption leaves either the
 * old or the new content. The key is committed in the same way, and a new one is created only when
 * no store file or sibling exists that would need the old one.
 */
#include "runtime/share/share_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/core/encoding.hpp"
#include "common/core/json_record.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/share/share_payload.hpp"
#include "runtime/store/file_ops.hpp"

namespace quorvel::share {
namespace fs = std::filesystem;
namespace {

// The quarantine and debt lists are optional, so snapshots without them still read. Row order also
// fixes the array form, and share_snapshot_json writes in the same order.
constexpr FieldSpec kSnapshotFields[] = {
    {"version", FieldKind::u8, true},          {"pending_events", FieldKind::array, true},
    {"cleanup_pending", FieldKind::array, true}, {"quarantined_events", FieldKind::array},
    {"emission_debts", FieldKind::array},      {"completed_acks", FieldKind::array, true},
};
constexpr RecordSpec kSnapshotSpec{.fields = kSnapshotFields, .allow_positional = true};

// File operations return negative errno values, while some callers pass constants such as ENOTDIR
// directly; both signs give the same text.
std::string os_text(int neg_errno) { return store::os_error_text(neg_errno < 0 ? -neg_errno : neg_errno); }

enum class Kind { missing, regular, other };
struct Meta {
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
};

// Looks at the name itself: a dangling link counts as present, and any lstat failure counts as
// absent.
bool exists_no_follow(FileOps& ops, const fs::path& p) {
  struct stat st{};
  return ops.lstat(p.c_str(), st) == 0;
}

// lstat: regular file, or anything else (folder, link, device).
Result<Meta> metadata(FileOps& ops, const fs::path& p) {
  struct stat st{};
  const int rc = ops.lstat(p.c_str(), st);
  if (rc != 0) return Error(os_text(rc));
  Meta m;
  m.kind = S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

struct ReadFailure {
  bool too_large = false;
  std::string text;
};

// Whole file, at most `max` bytes; too_large when it holds more.
template <class Buffer>
bool read_whole(FileOps& ops, const fs::path& p, std::size_t max, Buffer& out, ReadFailure& failure) {
  // O_NOFOLLOW makes the open fail if the last path part has become a link since the metadata
  // check.
  const int fd = ops.open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    failure.text = os_text(fd);
    return false;
  }
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    // Doubling keeps a large read linear; the cap keeps a growing file bounded.
    if (out.size() < used + 65536) out.resize(std::min(std::max(used + 65536, out.size() * 2), max + 65536));
    // The buffer has at least 65536 free bytes here. It starts at 65536 and, while reads fill it,
    // grows to 131072 and then 262144, until the cap of max + 65536. That spare room past max is
    // what lets one read reveal that the file is too long.
    const ssize_t n = ops.read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      // An interrupted call has moved no data, so the read is repeated at the same offset.
      if (n == -EINTR) continue;
      failure.text = os_text(static_cast<int>(n));
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max) {
      failure.too_large = true;
      ok = false;
      break;
    }
  }
  ops.close(fd);
  // Cuts the buffer to the bytes really read; after a failure it is emptied, so callers never see
  // partial content.
  out.resize(ok ? used : 0);
  return ok;
}

// O_EXCL create, all bytes, fsync, close.
Result<void> write_new(FileOps& ops, const fs::path& p, ByteView bytes, bool& opened) {
  // Tells the caller whether a file was created. After a later failure the partial file stays on
  // disk, and the caller's next run has to deal with it.
  opened = false;
  const int fd = ops.open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(os_text(fd));
  opened = true;
  std::size_t done = 0;
  // A write may take fewer bytes than asked for, so the loop goes on from done until all are
  // handed over.
  while (done < bytes.size()) {
    const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (n == -EINTR) continue;
      ops.close(fd);
      return Error(os_text(static_cast<int>(n)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the caller renames the file, or a crash could leave the final
  // name on incomplete content.
  if (int rc = ops.fsync(fd); rc != 0) {
    ops.close(fd);
    return Error(os_text(rc));
  }
  // Close can report a late write error, so its result counts as part of the write.
  if (int rc = ops.close(fd); rc != 0) return Error(os_text(rc));
  return {};
}

// Works from the deepest existing folder down: if only /a exists, a call for /a/b/c recurses up to
// /a, then creates b and c. An empty path, the parent of a bare file name, needs nothing. stat
// follows links, so a link to a folder is accepted.
Result<void> make_folders(FileOps& ops, const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (ops.stat(dir.c_str(), st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(os_text(ENOTDIR));
  }
  if (auto r = make_folders(ops, dir.parent_path()); !r) return r;
  const int rc = ops.mkdir(dir.c_str(), 0700);
  // Another process may create the folder between the stat and this call, so an existing name is
  // not an error.
  if (rc != 0 && rc != -EEXIST) return Error(os_text(rc));
  return {};
}

// A rename is durable only once its folder is synced. A bare file name has an empty parent, which
// stands for the current folder.
Result<void> sync_folder(FileOps& ops, const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (int rc = ops.fsync_dir(dir.c_str()); rc != 0) return Error(os_text(rc));
  return {};
}

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && as_text(b.subspan(0, prefix.size())) == prefix;
}

bool is_code_chars(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The head of an error code: the text before its first white space, ':' or '|'.
std::string_view code_head(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto sc = utf8_decode_at(s, pos);
    if (!sc) break;
    if (sc->scalar == ':' || sc->scalar == '|' || is_white_space(sc->scalar)) return s.substr(0, pos);
    pos += sc->length;
  }
  return s;
}

// An entry must hold a valid event with at least one item that refers to a URI, a legacy error
// code, a matching retry flag and sensible counters. It also adds its id to seen, so calling it
// twice with the same entry and set fails the second time.
Result<void> check_quarantine(const QuarantinedShareEvent& q, std::set<std::string>& seen) {
  if (auto r = validate_share_payload(q.event, true); !r) return r;
  const Error bad = fail("SHARE_STORE_QUARANTINE_INVALID");
  bool uri = false;
  for (const auto& item : q.event.items)
    uri = uri || item.storage == ShareItemStorage::persisted_uri || item.storage == ShareItemStorage::transient_uri;
  if (!uri) return bad;
  const std::string_view head = code_head(q.error_code);
  if (head.substr(0, 13) != "SHARE_LEGACY_" || head.size() > 96 || !is_code_chars(head)) return bad;
  const std::string_view suffix = "_RETRYABLE";
  // The suffix is looked for at the end of the full error text, not of its head, and retryable
  // must agree with it both ways: "SHARE_LEGACY_X_RETRYABLE" with retryable false is refused.
  const bool ends = q.error_code.size() >= suffix.size() &&
                    std::string_view(q.error_code).substr(q.error_code.size() - suffix.size()) == suffix;
  if (q.retryable != ends) return bad;
  if (q.first_quarantined_at == 0 || q.last_attempt_at < q.first_quarantined_at || q.attempts == 0) return bad;
  // The set already holds the pending and cleanup ids, so this also stops an event from being
  // quarantined and active at once.
  if (!seen.insert(q.event.id).second) return bad;
  return {};
}

// A debt belongs to exactly one pending event, so pending_ids must be complete before the first
// call. debt_ids collects the ids seen so far, to refuse a second debt for the same event.
Result<void> check_debt(const ShareEmissionDebt& d, const std::set<std::string>& pending_ids,
                        std::set<std::string>& debt_ids) {
  if (auto r = validate_share_id(d.share_id); !r) return r;
  const Error bad = fail("SHARE_EMISSION_DEBT_INVALID");
  if (!pending_ids.count(d.share_id) || !debt_ids.insert(d.share_id).second) return bad;
  const std::string_view c = d.error_code;
  if (trim_white_space(c) != c || c.substr(0, 6) != "SHARE_" || c.size() < 3 || c.size() > 64 || !is_code_chars(c))
    return bad;
  // Times must not run backwards, with first_failed_at <= last_attempt_at <= next_retry_at and the
  // first above zero. The flag follows from the count: attempts 5 needs quarantined false, and
  // attempts 6 needs true.
  if (d.attempts < 1 || d.attempts > 6 || d.first_failed_at == 0 || d.last_attempt_at < d.first_failed_at ||
      d.next_retry_at < d.last_attempt_at || d.quarantined != (d.attempts == 6))
    return bad;
  return {};
}

Result<ShareStoreSnapshot> parse_sealed(ByteView key, ByteView content, bool v3) {
  // The lower bound must hold before the fixed offsets below are cut out of the content.
  if (content.size() < kShareSealedMin || content.size() > kShareSealedMax) return fail("SHARE_STORE_SNAPSHOT_INVALID");
  const ByteView magic = content.subspan(0, 23);
  // Layout: bytes 0 to 22 are the magic, 23 to 34 the nonce, and the sealed data starts at 35. The
  // magic is also the associated data, so exchanging one version's magic for the other breaks
  // decryption.
  auto plain = crypto::aes256gcm_open_secret(key, content.subspan(23, 12), magic, content.subspan(35));
  if (!plain) return fail("SHARE_STORE_DECRYPT_FAILED", plain.error().text);
  auto snapshot = read_share_snapshot(plain->text());
  if (!snapshot) return std::move(snapshot).error();
  // The version inside must agree with the magic outside. After that both are raised to 3, so the
  // rest of the code handles one version and the next write stores the new form.
  if (snapshot->version != (v3 ? 3 : 2)) return fail("SHARE_STORE_SNAPSHOT_VERSION_INVALID");
  snapshot->version = 3;
  return snapshot;
}

// Reads the old form, one encrypted record per line, into pending events. It sets no version, so
// the default of ShareStoreSnapshot is what validation sees afterwards.
Result<ShareStoreSnapshot> parse_legacy(ByteView key, std::string_view text) {
  if (!utf8_valid(text)) return fail("SHARE_STORE_LEGACY_UTF8_INVALID");
  ShareStoreSnapshot snapshot;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const bool has_feed = feed != std::string_view::npos;
    const std::size_t end = has_feed ? feed + 1 : text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // The length still includes the line feed here, and the limit also applies to an unfinished
    // last line.
    if (line.size() > kShareLegacyLineMax) return fail("SHARE_STORE_RECORD_TOO_LARGE");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Blank lines are skipped, including those that held only line-end characters.
    if (line.empty()) continue;
    auto event = open_share_record(key, line);
    if (!event) {
      // Only a last line without a line feed may fail to open, and it is dropped. The same failure
      // on a finished line is an error, and so is an unfinished line that opens but holds an
      // invalid event.
      if (!has_feed) break;  // an interrupted last append
      return std::move(event).error();
    }
    if (auto r = validate_share_payload(*event, true); !r) return std::move(r).error();
    // The same event twice is kept once, but one id with different content is a conflict. The test
    // comes before the capacity check, so repeats do not use up room.
    bool duplicate = false;
    for (const auto& seen : snapshot.pending_events) {
      if (seen.id != event->id) continue;
      if (seen != *event) return fail("SHARE_STORE_ID_CONFLICT");
      duplicate = true;
    }
    if (duplicate) continue;
    if (snapshot.pending_events.size() >= kShareEventCap) return fail("SHARE_STORE_CAPACITY_EXCEEDED");
    snapshot.pending_events.push_back(std::move(*event));
  }
  return snapshot;
}

// A sibling that authenticates as a sealed store and holds a valid snapshot.
std::optional<ShareStoreSnapshot> read_valid_sibling(const ShareStoreLocation& loc, const fs::path& p,
                                                     ByteView key) {
  FileOps& ops = loc.ops();
  auto meta = metadata(ops, p);
  // Every failure from here on means no usable sibling, not an error, so the caller can go on to
  // try the next one.
  if (!meta || meta->kind != Kind::regular || meta->size > kShareSealedMax) return std::nullopt;
  SecretBytes content;
  ReadFailure failure;
  if (!read_whole(ops, p, kShareSealedMax, content, failure)) return std::nullopt;
  // A sibling needs one of the two magics; the legacy line form is not accepted here.
  const bool v3 = starts_with(content.view(), kShareMagicV3);
  if (!v3 && !starts_with(content.view(), kShareMagicV2)) return std::nullopt;
  auto snapshot = parse_sealed(key, content.view(), v3);
  if (!snapshot || !validate_share_snapshot(*snapshot)) return std::nullopt;
  return std::move(*snapshot);
}

// While the store file is missing after an interrupted replacement: the
// newest sibling that opens, tmp first.
std::optional<std::pair<fs::path, ShareStoreSnapshot>> recoverable_sibling(const ShareStoreLocation& loc) {
  FileOps& ops = loc.ops();
  const fs::path tmp = share_store_temp_path(loc.store_file), backup = share_store_backup_path(loc.store_file);
  // Returns before touching the key when there is nothing to recover, so a first load on an empty
  // folder creates no key file.
  if (!exists_no_follow(ops, tmp) && !exists_no_follow(ops, backup)) return std::nullopt;
  auto key = load_share_store_key(loc);
  if (!key) return std::nullopt;
  // The temporary file comes first because it holds the content that was about to replace the
  // store. The path is returned too, since writing has to rename that very file.
  for (const fs::path& p : {tmp, backup})
    if (exists_no_follow(ops, p))
      if (auto s = read_valid_sibling(loc, p, key->view())) return std::make_pair(p, std::move(*s));
  return std::nullopt;
}

// Decides whether a lost key matters: any of the three files may hold content that only the
// existing key can open.
bool store_present(const ShareStoreLocation& loc) {
  FileOps& ops = loc.ops();
  return exists_no_follow(ops, loc.store_file) || exists_no_follow(ops, share_store_temp_path(loc.store_file)) ||
         exists_no_follow(ops, share_store_backup_path(loc.store_file));
}

// Failed and invalid are kept apart because an unreadable file may hold a good key and must not be
// moved aside, while an invalid one was read in full but gave no 32-byte key.
enum class KeyRead { valid, invalid, failed };

// Reads and opens one key file; `failed` carries the read error in `error`.
KeyRead open_key_file(const ShareStoreLocation& loc, const fs::path& p, SecretBytes& key, std::string& error) {
  SecretBytes sealed;
  ReadFailure failure;
  if (!read_whole(loc.ops(), p, 1 << 20, sealed, failure)) {
    error = failure.too_large ? os_text(EFBIG) : failure.text;
    return KeyRead::failed;
  }
  auto opened = loc.protector->unprotect(sealed.view());
  if (!opened || opened->size() != 32) return KeyRead::invalid;
  key = std::move(*opened);
  return KeyRead::valid;
}

}  // namespace

// With a store named share.bin the siblings are share.tmp and share.backup. They are in the same
// folder, so rename stays within one file system and can replace the store in one step.
fs::path share_store_temp_path(const fs::path& store_file) { return fs::path(store_file).replace_extension("tmp"); }
fs::path share_store_backup_path(const fs::path& store_file) {
  return fs::path(store_file).replace_extension("backup");
}
// A key named share.key gets share.key.tmp, which cannot collide with the share.tmp of a store
// that has the same stem.
fs::path share_key_temp_path(const fs::path& key_file) { return fs::path(key_file).replace_extension("key.tmp"); }

Json share_snapshot_json(const ShareStoreSnapshot& s) {
  Json j = Json::object();
  j["version"] = s.version;
  Json pending = Json::array(), cleanup = Json::array();
  for (const auto& e : s.pending_events) pending.push_back(share_event_json(e));
  for (const auto& e : s.cleanup_pending) cleanup.push_back(share_event_json(e));
  j["pending_events"] = std::move(pending);
  j["cleanup_pending"] = std::move(cleanup);
  // Empty quarantine and debt lists are left out, and the reader treats their absence as empty.
  // The other three lists are required and are written even when empty.
  if (!s.quarantined_events.empty()) {
    Json q = Json::array();
    for (const auto& e : s.quarantined_events) q.push_back(quarantined_event_json(e));
    j["quarantined_events"] = std::move(q);
  }
  if (!s.emission_debts.empty()) {
    Json d = Json::array();
    for (const auto& e : s.emission_debts) d.push_back(emission_debt_json(e));
    j["emission_debts"] = std::move(d);
  }
  Json acks = Json::array();
  for (const auto& a : s.completed_acks) acks.push_back(completed_ack_json(a));
  j["completed_acks"] = std::move(acks);
  return j;
}

Result<ShareStoreSnapshot> read_share_snapshot(std::string_view text) {
  // Puts one store code in front of whatever the record readers report.
  auto bad = [](const Error& e) { return fail("SHARE_STORE_SNAPSHOT_INVALID", e.text); };
  auto r = read_record(text, kSnapshotSpec);
  if (!r) return bad(r.error());
  ShareStoreSnapshot s;
  // The version is only read here; parse_sealed compares it with the magic and
  // validate_share_snapshot insists on 3.
  s.version = r->get<std::uint8_t>("version");
  auto pending = read_share_event_list(r->raw("pending_events"));
  if (!pending) return bad(pending.error());
  s.pending_events = std::move(*pending);
  auto cleanup = read_share_event_list(r->raw("cleanup_pending"));
  if (!cleanup) return bad(cleanup.error());
  s.cleanup_pending = std::move(*cleanup);
  if (r->has("quarantined_events")) {
    auto q = read_quarantined_share_events(r->raw("quarantined_events"));
    if (!q) return bad(q.error());
    s.quarantined_events = std::move(*q);
  }
  if (r->has("emission_debts")) {
    auto d = read_share_emission_debts(r->raw("emission_debts"));
    if (!d) return bad(d.error());
    s.emission_debts = std::move(*d);
  }
  auto acks = read_completed_share_acks(r->raw("completed_acks"));
  if (!acks) return bad(acks.error());
  s.completed_acks = std::move(*acks);
  return s;
}

// Runs after each successful parse and before each write, so a snapshot that breaks these rules is
// neither handed out nor stored. The checks build on each other: seen gathers the ids of all three
// event lists, and the acks are tested against it last.
Result<void> validate_share_snapshot(const ShareStoreSnapshot& s) {
  if (s.version != 3) return fail("SHARE_STORE_VERSION_UNSUPPORTED");
  // The three event lists share one limit, so moving an event from one list to another cannot
  // exceed it.
  if (s.pending_events.size() + s.cleanup_pending.size() + s.quarantined_events.size() > kShareEventCap)
    return fail("SHARE_STORE_CAPACITY_EXCEEDED");
  if (s.completed_acks.size() > kShareCompletedCap) return fail("SHARE_STORE_COMPLETED_CAPACITY_EXCEEDED");
  if (s.emission_debts.size() > s.pending_events.size()) return fail("SHARE_EMISSION_DEBT_CAPACITY_EXCEEDED");
  std::set<std::string> seen;
  for (const auto* list : {&s.pending_events, &s.cleanup_pending})
    for (const auto& e : *list) {
      if (auto r = validate_share_payload(e, false); !r) return r;
      // An id may appear once across pending and cleanup together, not once in each.
      if (!seen.insert(e.id).second) return fail("SHARE_STORE_ID_CONFLICT");
    }
  for (const auto& q : s.quarantined_events)
    if (auto r = check_quarantine(q, seen); !r) return r;
  std::set<std::string> pending_ids, debt_ids;
  for (const auto& e : s.pending_events) pending_ids.insert(e.id);
  for (const auto& d : s.emission_debts)
    if (auto r = check_debt(d, pending_ids, debt_ids); !r) return r;
  std::set<std::string> acked;
  for (const auto& a : s.completed_acks) {
    if (auto r = validate_share_id(a.share_id); !r) return r;
    // An acknowledged share is finished, so its id must not still be held in any event list, and
    // it may be acknowledged only once.
    if (a.completed_at == 0 || seen.count(a.share_id) || !acked.insert(a.share_id).second)
      return fail("SHARE_STORE_COMPLETED_INVALID");
  }
  return {};
}

// The leading bytes choose the parser. Content without a known magic is taken as legacy lines, and
// empty content passes through the line parser as no events.
Result<ShareStoreSnapshot> parse_share_store_content(ByteView key, ByteView content) {
  Result<ShareStoreSnapshot> snapshot = ShareStoreSnapshot{};
  if (starts_with(content, kShareMagicV3))
    snapshot = parse_sealed(key, content, true);
  else if (starts_with(content, kShareMagicV2))
    snapshot = parse_sealed(key, content, false);
  else
    snapshot = parse_legacy(key, as_text(content));
  if (!snapshot) return snapshot;
  if (auto r = validate_share_snapshot(*snapshot); !r) return std::move(r).error();
  return snapshot;
}

Result<ShareStoreSnapshot> load_share_store(const ShareStoreLocation& loc) {
  FileOps& ops = loc.ops();
  if (!exists_no_follow(ops, loc.store_file)) {
    if (auto sibling = recoverable_sibling(loc)) return std::move(sibling->second);
    // Having no store and no readable sibling is the normal first start and gives an empty
    // snapshot, not an error.
    return ShareStoreSnapshot{};
  }
  auto meta = metadata(ops, loc.store_file);
  if (!meta) return fail("SHARE_STORE_METADATA_FAILED", meta.error().text);
  if (meta->kind != Kind::regular) return fail("SHARE_STORE_FILE_INVALID");
  // Refuses by size before reading anything. read_whole applies the same limit again, because the
  // file can grow after this check.
  if (meta->size > kShareReadMax) return fail("SHARE_STORE_FILE_TOO_LARGE");
  SecretBytes content;
  ReadFailure failure;
  if (!read_whole(ops, loc.store_file, kShareReadMax, content, failure)) {
    if (failure.too_large) return fail("SHARE_STORE_FILE_TOO_LARGE");
    return fail("SHARE_STORE_READ_FAILED", failure.text);
  }
  auto key = load_share_store_key(loc);
  if (!key) return std::move(key).error();
  return parse_share_store_content(key->view(), content.view());
}

Result<void> write_share_store(const ShareStoreLocation& loc, const ShareStoreSnapshot& snapshot) {
  // Comes before any disk access, so a refused snapshot leaves the stored files untouched.
  if (auto r = validate_share_snapshot(snapshot); !r) return r;
  FileOps& ops = loc.ops();
  if (auto r = make_folders(ops, loc.store_file.parent_path()); !r)
    return fail("SHARE_STORE_DIR_FAILED", r.error().text);
  auto key = load_share_store_key(loc);
  if (!key) return std::move(key).error();
  const fs::path tmp = share_store_temp_path(loc.store_file), backup = share_store_backup_path(loc.store_file);

  // An interrupted replacement left no store file: put the sibling that still
  // opens back in place first, so that nothing readable is ever deleted.
  if (!exists_no_follow(ops, loc.store_file)) {
    if (auto sibling = recoverable_sibling(loc)) {
      if (int rc = ops.rename(sibling->first.c_str(), loc.store_file.c_str()); rc != 0)
        return fail("SHARE_STORE_REPLACE_FAILED", os_text(rc));
      // The recovered store must be durable before the steps below remove the temporary file and
      // the backup.
      if (auto r = sync_folder(ops, loc.store_file); !r) return fail("SHARE_STORE_WRITE_FAILED", r.error().text);
    } else if (exists_no_follow(ops, tmp)) {
      auto moved = move_aside(tmp, "invalid-temporary", ops);
      if (!moved) return fail("SHARE_STORE_TEMP_CLEANUP_FAILED", moved.error().text);
    }
  }

  // Each write needs a fresh nonce, since AES-GCM loses its protection when a nonce repeats under
  // one key.
  Bytes nonce = random_bytes(12);
  auto text = write_ordered_json_secret(share_snapshot_json(snapshot));
  if (!text) return fail("SHARE_STORE_SERIALIZE_FAILED", text.error().text);
  auto sealed = crypto::aes256gcm_seal(key->view(), nonce, as_bytes(kShareMagicV3), text->bytes());
  if (!sealed) return fail("SHARE_STORE_ENCRYPT_FAILED", sealed.error().text);
  Bytes content;
  // The 35 bytes are the 23 of magic and 12 of nonce in front of the sealed data, the offsets
  // parse_sealed reads back.
  content.reserve(35 + sealed->size());
  content.insert(content.end(), kShareMagicV3.begin(), kShareMagicV3.end());
  content.insert(content.end(), nonce.begin(), nonce.end());
  content.insert(content.end(), sealed->begin(), sealed->end());
  // The size is known only after sealing. Testing it before the temporary file is written means no
  // file is stored that the loader would refuse.
  if (content.size() > kShareSealedMax) return fail("SHARE_STORE_FILE_TOO_LARGE");

  // The store file exists or the temporary was moved aside, so this leftover is no longer needed.
  // It has to go because write_new refuses an existing name.
  if (exists_no_follow(ops, tmp))
    if (int rc = ops.unlink(tmp.c_str()); rc != 0) return fail("SHARE_STORE_TEMP_CLEANUP_FAILED", os_text(rc));
  bool opened = false;
  if (auto r = write_new(ops, tmp, content, opened); !r)
    return fail(opened ? "SHARE_STORE_WRITE_FAILED" : "SHARE_STORE_WRITE_OPEN_FAILED", r.error().text);
  // rename(2) replaces the store atomically: readers see the old or the new file.
  if (int rc = ops.rename(tmp.c_str(), loc.store_file.c_str()); rc != 0)
    return fail("SHARE_STORE_REPLACE_FAILED", os_text(rc));
  if (auto r = sync_folder(ops, loc.store_file); !r) return fail("SHARE_STORE_WRITE_FAILED", r.error().text);
  // The backup goes last, when the new store is already durable under its own name.
  if (exists_no_follow(ops, backup))
    if (int rc = ops.unlink(backup.c_str()); rc != 0) return fail("SHARE_STORE_BACKUP_REMOVE_FAILED", os_text(rc));
  return {};
}

// Renames the file instead of deleting it, so its content is kept. A key named share.key becomes
// share.key.invalid-primary- followed by 16 random hex digits, and the random part keeps an
// earlier quarantined file from being overwritten.
Result<void> quarantine_share_key_file(const fs::path& path, std::string_view label, FileOps& ops) {
  const std::string name = path.filename().string();
  if (name.empty() || !utf8_valid(name)) return fail("SHARE_STORE_KEY_PATH_INVALID");
  const fs::path target = path.parent_path() / (name + "." + std::string(label) + "-" + hex_encode(random_bytes(8)));
  if (path.parent_path().empty()) return fail("SHARE_STORE_PARENT_REQUIRED");
  if (int rc = ops.rename(path.c_str(), target.c_str()); rc != 0)
    return fail("SHARE_STORE_KEY_QUARANTINE_FAILED", os_text(rc));
  if (auto r = sync_folder(ops, target); !r) return fail("SHARE_STORE_KEY_QUARANTINE_FAILED", r.error().text);
  return {};
}

// Three ways lead to a usable key file: the key file opens, the temporary left by an interrupted
// commit is promoted, or a new key is written. All three meet at one final read. Calling this can
// therefore create folders, rename files or write a key, not just read one.
Result<SecretBytes> load_share_store_key(const ShareStoreLocation& loc) {
  FileOps& ops = loc.ops();
  if (!loc.protector) return fail("SHARE_STORE_KEY_INVALID");
  // Taken once before anything changes. When it is true, no key file is moved aside and no new key
  // is made.
  const bool present = store_present(loc);
  const fs::path& key_path = loc.key_file;
  const fs::path temp = share_key_temp_path(key_path);
  SecretBytes key;
  std::string error;
  bool have_valid = false;

  if (exists_no_follow(ops, key_path)) {
    auto meta = metadata(ops, key_path);
    if (!meta) return fail("SHARE_STORE_KEY_METADATA_FAILED", meta.error().text);
    if (meta->kind != Kind::regular) return fail("SHARE_STORE_KEY_FILE_INVALID");
    switch (open_key_file(loc, key_path, key, error)) {
      case KeyRead::failed: return fail("SHARE_STORE_KEY_READ_FAILED", error);
      case KeyRead::valid: have_valid = true; break;
      case KeyRead::invalid:
        // A new key could not open the existing store, so the bad key file is left in place and
        // reported.
        if (present) return fail("SHARE_STORE_KEY_INVALID_FOR_EXISTING_STORE");
        if (auto r = quarantine_share_key_file(key_path, "invalid-primary", ops); !r) return std::move(r).error();
        break;
    }
  }
  if (!have_valid) {
    if (key_path.parent_path().empty()) return fail("SHARE_STORE_PARENT_REQUIRED");
    if (auto r = make_folders(ops, key_path.parent_path()); !r)
      return fail("SHARE_STORE_KEY_DIR_FAILED", r.error().text);
    bool recovered = false;
    // A crash between writing and renaming a new key leaves it complete under this name. If it
    // opens it is used even when a store exists, since that store may have been sealed with it.
    if (exists_no_follow(ops, temp)) {
      auto meta = metadata(ops, temp);
      if (!meta) return fail("SHARE_STORE_KEY_TEMP_METADATA_FAILED", meta.error().text);
      if (meta->kind != Kind::regular) return fail("SHARE_STORE_KEY_TEMP_INVALID");
      switch (open_key_file(loc, temp, key, error)) {
        case KeyRead::failed: return fail("SHARE_STORE_KEY_TEMP_READ_FAILED", error);
        case KeyRead::valid:
          if (int rc = ops.rename(temp.c_str(), key_path.c_str()); rc != 0)
            return fail("SHARE_STORE_KEY_TEMP_COMMIT_FAILED", os_text(rc));
          if (auto r = sync_folder(ops, key_path); !r) return fail("SHARE_STORE_KEY_TEMP_COMMIT_FAILED", r.error().text);
          recovered = true;
          break;
        case KeyRead::invalid:
          if (present) return fail("SHARE_STORE_KEY_RECOVERY_FAILED");
          // Moving the bad temporary away also frees its name for the exclusive create below.
          if (auto r = quarantine_share_key_file(temp, "invalid-temporary", ops); !r) return std::move(r).error();
          break;
      }
    } else if (present) {
      return fail("SHARE_STORE_KEY_MISSING");
    }
    if (!recovered) {
      // Reached only when no store file or sibling was present, since each earlier branch returns
      // an error otherwise. The key is sealed by the protector before it touches the disk.
      SecretBytes fresh = random_secret(32);
      auto sealed = loc.protector->protect(fresh.view());
      if (!sealed) return std::move(sealed).error();
      bool opened = false;
      if (auto r = write_new(ops, temp, *sealed, opened); !r) return fail("SHARE_STORE_KEY_WRITE_FAILED", r.error().text);
      if (int rc = ops.rename(temp.c_str(), key_path.c_str()); rc != 0)
        return fail("SHARE_STORE_KEY_COMMIT_FAILED", os_text(rc));
      if (auto r = sync_folder(ops, key_path); !r) return fail("SHARE_STORE_KEY_COMMIT_FAILED", r.error().text);
    }
  }
  // The answer is always the key as read back from its file.
  key.wipe();
  SecretBytes sealed;
  ReadFailure failure;
  if (!read_whole(ops, key_path, 1 << 20, sealed, failure))
    return fail("SHARE_STORE_KEY_READ_FAILED", failure.too_large ? os_text(EFBIG) : failure.text);
  auto opened = loc.protector->unprotect(sealed.view());
  if (!opened) return std::move(opened).error();
  if (opened->size() != 32) return fail("SHARE_STORE_KEY_INVALID");
  return std::move(*opened);
}

}  // namespace quorvel::share
