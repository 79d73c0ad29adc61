/*
 * Keeps the creature's records, sealed keys and small choices as files in two folders, one for the
 * records and one for what belongs to this machine. Home::open makes and checks the folders, takes
 * the process lock and then lets make build the object and sweep leftovers. Incoming records are
 * parsed and refused before a file is touched, and files are replaced through atomic_write, with
 * older copies kept first where a record would be lost. Methods that hold the mutex call only
 * helpers that do not lock it again, since it is not recursive. Writes of the core and ground
 * files also raise a counter that tells when a remembered stain owner is stale.
 */
#include "creature/home/home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/core/lock_file.hpp"
#include "common/core/random.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/json_doc.hpp"

namespace quorvel::home {
namespace {

constexpr std::string_view kMemoryPrefix = "quorvel.brindlow.memory.";

// Unicode White_Space at s[i]: its length, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Reading past the end yields 0, which matches none of the bytes tested below, so a sequence cut
  // short at the end of the text is simply not a space.
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<std::uint8_t>(s[k]) : 0u; };
  std::uint8_t c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;
  // These three-byte forms cover U+2000 to U+200A, the line and paragraph separators U+2028 and
  // U+2029, and U+202F. Other characters starting with E2 80, such as dashes and curly quotes,
  // fall through and count as text.
  if (c == 0xE2 && u(i + 1) == 0x80) {
    std::uint8_t d = u(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
  return 0;
}

// Returns a view into the caller's text, so it lives only as long as that text. Text made only of
// spaces gives an empty view.
std::string_view trim_space(std::string_view s) {
  for (;;) {
    std::size_t n = s.empty() ? 0 : space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Scan from the front to find the last non-space end.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = space_at(s, i);
    if (n) { i += n; continue; }
    // A whole character is stepped over, continuation bytes included, before the end moves, so the
    // cut never falls inside one. For "a b " the end becomes 1, then 3, and the last space is left
    // out while the inner one stays.
    ++i;
    while (i < s.size() && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
    end = i;
  }
  return s.substr(0, end);
}

bool blank(std::string_view s) { return trim_space(s).empty(); }

// A member that must be text when present; null counts as absent.
Result<std::string> text_member(const JsonValue& obj, std::string_view name, std::string_view refusal) {
  // Absent and null both give an empty string, so callers refuse a required member by testing for
  // empty or blank. Any other type, such as a number, is an error that names the member.
  const JsonValue* v = obj.find(name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Error(std::string(refusal) + ": member " + std::string(name) + " is not text");
  return v->text;
}

// The local calendar day, not the UTC one, so a new day starts at the user's midnight. The ten
// characters of year, month and day sort as text in time order, which keep_day depends on.
std::string today_local() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, std::int64_t nanos, bool with_fraction) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  // The fraction is padded to nine digits and then loses its trailing zeros: 120000000 becomes
  // ".120000000" and then ".12". Requiring nanos above 0 guarantees a nonzero digit, so the
  // trimming stops before it reaches the point.
  if (with_fraction && nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out.push_back('Z');
  return out;
}

Result<std::string> local_storage() {
  const char* env = std::getenv("QUORVEL_LOCAL_STORAGE");
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (env && *env) return std::string(env);
  const char* home = std::getenv("HOME");
  if (home && *home) return join_path(home, ".quorvel");
  struct passwd pw{};
  struct passwd* found = nullptr;
  // The strings in the passwd entry point into this buffer, so it must stay alive until the path
  // has been joined.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return join_path(found->pw_dir, ".quorvel");
  return fail("unknown user home folder");
}

// Accepts any schema that begins with the memory prefix, whatever version follows it. The identity
// must hold more than white space, but it is returned untrimmed, exactly as the record has it.
Result<std::string> creature_identity(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc.ok()) return Error(std::string(kNotMemory) + ": " + doc.error().text);
  if (!doc->is_object()) return Error(std::string(kNotMemory) + ": not a JSON object");
  auto schema = text_member(*doc, "schema", kNotMemory);
  if (!schema.ok()) return schema.error();
  auto identity = text_member(*doc, "identity", kNotMemory);
  if (!identity.ok()) return identity.error();
  if (!schema->starts_with(kMemoryPrefix) || blank(*identity)) return fail(kNotMemory);
  return std::move(identity).value();
}

Result<std::string> core_being(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc.ok()) return Error(std::string(kNotCore) + ": " + doc.error().text);
  if (!doc->is_object()) return Error(std::string(kNotCore) + ": not a JSON object");
  std::string f[6];
  // The order fixes the indexes used in the test below: f[0] is the schema, f[1] the being that is
  // returned, f[4] the source. A new name must not shift them.
  const char* names[6] = {"schema", "being", "identifier", "code", "source", "key"};
  for (int i = 0; i < 6; ++i) {
    auto v = text_member(*doc, names[i], kNotCore);
    if (!v.ok()) return v.error();
    f[i] = std::move(v).value();
  }
  const JsonValue* lineage = doc->find("lineage");
  // The raw text is examined because lineage may be of any JSON type. Absent, null, [], {} and ""
  // are refused, while a filled array, object or string passes.
  std::string_view lraw = lineage ? trim_space(lineage->raw) : std::string_view();
  bool lineage_null = lraw.empty() || lraw == "null";
  bool lineage_empty = lineage && ((lineage->is_array() && lineage->items.empty()) ||
                                   (lineage->is_object() && lineage->members.empty()) ||
                                   (lineage->is_string() && lineage->text.empty()));
  if (f[0] != "quorvel.brindlow.core.v3" || blank(f[1]) || f[2].empty() || f[3].empty() || lineage_null ||
      lineage_empty || !f[4].starts_with("module.exports = ") || blank(f[5]))
    return fail(kNotCore);
  return f[1];
}

// An identity of up to 128 letters, digits, "_" or "-" is its own file name. Anything else, such
// as "a/b", could escape the folder or be an invalid name, so it becomes 32 hex digits from the
// first 16 bytes of its SHA-256. Both forms end in ".json", which keep_other relies on when it
// cuts five characters.
std::string file_name_of(std::string_view identity) {
  bool plain = !identity.empty() && identity.size() <= 128 &&
               std::all_of(identity.begin(), identity.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
               });
  if (plain) return std::string(identity) + ".json";
  auto d = sha256_of(identity);
  return lower_hex(d.data(), 16) + ".json";
}

Result<HomeFolders> home_folders() {
  auto root = local_storage();
  if (!root.ok()) return root.error();
  std::string base = join_path(*root, "data/brindlow");
  return HomeFolders{join_path(base, "being"), join_path(base, "machine")};
}

Result<std::unique_ptr<Home>> Home::open(Vault& vault) {
  auto where = home_folders();
  if (!where.ok()) return where.error();
  // The folders are made before the checks, because check_own_folder accepts only a folder that
  // exists.
  if (auto r = make_private_dirs(where->local); !r) return r.error();
  if (auto r = make_private_dirs(where->synced); !r) return r.error();
  // The chain from the storage root down: the root may be a link the user
  // chose, nothing under it may be.
  auto root = local_storage();
  if (!root.ok()) return root.error();
  if (auto r = check_own_folder(*root, true); !r) return r.error();
  for (const std::string& f : {join_path(*root, "data"), join_path(*root, "data/brindlow"), where->synced, where->local})
    if (auto r = check_own_folder(f); !r) return r.error();
  // Taken before anything is swept or written: a second process on the same
  // home would unlink the first one's temporaries and race its commits.
  std::string lock = join_path(where->local, "home.lock");
  const LockFileAttempt taken = try_lock_file(lock);
  if (taken.busy) return Error(std::string(kHomeHeld) + " (" + lock + ")");
  if (!taken.held()) return io_error(taken.step, lock, taken.err);
  const int fd = taken.fd;
  auto h = make(std::move(where->synced), std::move(where->local), vault);
  // The Home owns the descriptor only once make has succeeded. Until then its own field is -1, so
  // on failure the descriptor is closed here and is not closed twice.
  if (!h.ok()) {
    ::close(fd);
    return h.error();
  }
  (*h)->lock_fd_ = fd;
  return h;
}

// Closing the descriptor gives up the hold on the home. A Home built through make alone never took
// the lock and has nothing to close.
Home::~Home() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Does not take the home lock itself; open does that first. Calling it directly lets the folders
// and the clock be chosen.
Result<std::unique_ptr<Home>> Home::make(std::string synced, std::string local, Vault& vault, std::time_t now) {
  std::unique_ptr<Home> h(new Home(std::move(synced), std::move(local), vault));
  const std::string folders[4] = {h->synced_, join_path(h->synced_, "kept"), h->local_,
                                  join_path(h->local_, "days")};
  for (auto& f : folders)
    if (auto r = make_private_dirs(f); !r) return r.error();
  // Sweeping is best effort: a folder that cannot be listed or a file that cannot be examined is
  // passed over, and opening goes on.
  auto sweep = [now](const std::string& folder) {
    auto names = list_folder(folder);
    if (!names.ok()) return;
    for (auto& n : *names) {
      if (!is_writing_name(n)) continue;
      std::string p = join_path(folder, n);
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) continue;
      // The age limit spares a temporary that may still be in use. With now at 1000, a file last
      // changed at 939 goes and one changed at 940 stays.
      if (st.st_mtime < now - 60) ::unlink(p.c_str());
    }
  };
  for (auto& f : folders) sweep(f);
  // Interrupted pack writes are swept here as well, so they cannot pile up.
  std::string dbroot = join_path(h->local_, "database");
  // The database folder is not created here, so on a home without databases the listing fails and
  // the step is skipped.
  if (auto dbs = list_folder(dbroot); dbs.ok())
    for (auto& d : *dbs)
      if (d.ends_with(".parts")) sweep(join_path(dbroot, d));
  return h;
}

std::string Home::webview_dir() const { return join_path(local_, "webview"); }
std::string Home::member_webview_dir() const { return join_path(local_, "webview-member"); }
std::string Home::log_path() const { return join_path(local_, "brindlow.log"); }
std::string Home::database_folder(std::string_view id) const {
  return join_path(join_path(local_, "database"), std::string(id) + ".parts");
}

// The first call creates the record with a creation time and a random id; later calls return the
// stored bytes unchanged. The mutex covers both the read and the write, so two threads cannot each
// make an id.
Result<std::string> Home::ground() {
  std::lock_guard<std::timed_mutex> g(mu_);
  std::string path = join_path(local_, "ground.json");
  auto old = read_optional(path);
  if (!old.ok()) return old.error();
  if (old->has_value()) return std::move(**old);
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string rec = "{\"created_at\":";
  append_json_string(rec, rfc3339_utc(ts.tv_sec, ts.tv_nsec));
  rec += ",\"id\":";
  append_json_string(rec, random_uuid_v4());
  rec += "}";
  auto w = atomic_write(path, rec);
  // The count rises whether or not the write succeeded. An extra step costs a caller one more
  // read, whereas a missed one would leave an old owner in use.
  owner_files_written();
  if (!w) return w.error();
  return rec;
}

Result<std::optional<std::string>> Home::memory() {
  std::lock_guard<std::timed_mutex> g(mu_);
  return read_optional(join_path(synced_, "memory.json"));
}

Result<std::optional<std::string>> Home::core() {
  std::lock_guard<std::timed_mutex> g(mu_);
  return read_optional(join_path(synced_, "core.json"));
}

Result<void> Home::keep_memory(std::string_view bytes) {
  if (auto id = creature_identity(bytes); !id.ok()) return id.error();
  std::lock_guard<std::timed_mutex> g(mu_);
  std::string path = join_path(synced_, "memory.json");
  auto old = read_optional(path);
  if (old.ok() && old->has_value()) {
    // Both copies of the old memory are made before the new one is written. If either fails, the
    // call ends with memory.json still holding the old bytes.
    if (auto w = atomic_write(join_path(local_, "memory.previous.json"), **old); !w) return w;
    if (auto d = keep_day(**old); !d) return d;
  }
  return atomic_write(path, bytes);
}

// Runs with the mutex already held by keep_memory and must not lock it. The first replacement of a
// day stores the memory as it stood before that; later ones on the same day find the file and
// change nothing.
Result<void> Home::keep_day(std::string_view old_bytes) {
  std::string days = join_path(local_, "days");
  std::string path = join_path(days, today_local() + ".json");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (auto w = atomic_write(path, old_bytes); !w) return w;
  auto names = list_folder(days);
  if (!names.ok()) return names.error();
  std::vector<std::string> json;
  for (auto& n : *names)
    if (n.ends_with(".json")) json.push_back(n);
  std::sort(json.begin(), json.end());
  // Keeps the newest 14 days. With 16 files, indexes 0 and 1 are removed. Adding 14 to i, rather
  // than subtracting it from the unsigned size, keeps the bound right when there are fewer than
  // 14.
  for (std::size_t i = 0; i + 14 < json.size(); ++i)
    if (auto r = remove_file(join_path(days, json[i]), false); !r) return r;
  return {};
}

Result<void> Home::keep_core(std::string_view bytes) {
  if (auto b = core_being(bytes); !b.ok()) return b.error();
  std::lock_guard<std::timed_mutex> g(mu_);
  auto w = atomic_write(join_path(synced_, "core.json"), bytes);
  owner_files_written();
  return w;
}

Result<void> Home::keep_other(std::string_view bytes) {
  // An archive reference is handled completely by keep_archive; nullopt means the bytes are to be
  // treated as a memory record. This happens before the mutex is taken here.
  if (auto archive = keep_archive(bytes)) return std::move(*archive);
  auto identity = creature_identity(bytes);
  if (!identity.ok()) return identity.error();
  std::lock_guard<std::timed_mutex> g(mu_);
  std::string kept = join_path(join_path(synced_, "kept"), file_name_of(*identity));
  if (auto w = atomic_write(kept, bytes); !w) return w;
  std::string core_path = join_path(synced_, "core.json");
  auto core = read_optional(core_path);
  if (!core.ok()) return core.error();
  if (!core->has_value()) return {};
  auto being = core_being(**core);
  // The current core moves along only when it belongs to the same being. One that belongs to
  // another, or that does not parse as a core, stays where it is and the call still succeeds.
  if (!being.ok() || *being != *identity) return {};
  // The core is stored beside the kept memory, so "abc.json" gets "abc.core.json". The copy is
  // written before the original is removed, so a stop between the two steps leaves two cores
  // rather than none.
  std::string core_kept = kept.substr(0, kept.size() - 5) + ".core.json";
  if (auto w = atomic_write(core_kept, **core); !w) return w;
  auto removed = remove_file(core_path, false);
  owner_files_written();
  return removed;
}

// Gives an unusable file a new name instead of deleting it, so its bytes remain on disk.
// RENAME_NOREPLACE refuses to overwrite an earlier one; only that clash is retried with a fresh
// random suffix, at most eight times.
Result<std::string> Home::move_aside(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t v = random_u64();
    std::string aside = path + ".unreadable-" + lower_hex(&v, sizeof v);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return io_error("rename", path, errno);
  }
  return io_error("rename", path, EEXIST);
}

// Returns the seed as 64 hex digits of text, from memory after the first success. A new seed is
// remembered only once its sealed form has been written, so a failed write never hands out a seed
// that would be gone after a restart.
Result<std::string> Home::device_seed() {
  std::lock_guard<std::timed_mutex> g(mu_);
  if (seed_) return *seed_;
  std::string path = join_path(local_, "device.seed");
  auto stored = read_optional(path, 1 << 20);
  if (!stored.ok()) return stored.error();
  if (stored->has_value()) {
    ByteView blob = as_bytes(**stored);
    auto opened = vault_.open(blob);
    if (opened.ok()) {
      std::string seed(as_text(ByteView(opened->data(), opened->size())));
      // A blob that opens but is not bound is sealed again, and replaces the file only if the new
      // blob is bound. The write result is ignored because the seed is already open and the old
      // file still serves.
      if (!vault_.bound(blob)) {
        auto resealed = vault_.seal(ByteView(opened->data(), opened->size()));
        if (resealed.ok() && vault_.bound(*resealed)) (void)atomic_write(path, as_text(*resealed));
      }
      seed_ = seed;
      return seed;
    }
    // Only a definitive refusal leads to a new seed. Any other vault error is returned with the
    // file untouched, since replacing the seed then would lose one that may open later.
    if (!definitive_refusal(opened.error())) return opened.error();
    if (auto a = move_aside(path); !a.ok()) return a.error();
  }
  Bytes raw = random_bytes(32);
  std::string seed = lower_hex(raw.data(), raw.size());
  secure_zero(raw.data(), raw.size());
  auto sealed = vault_.seal(as_bytes(seed));
  if (!sealed.ok()) return sealed.error();
  if (auto w = atomic_write(path, as_text(*sealed)); !w) return w.error();
  seed_ = seed;
  return seed;
}

// Reads the key at this path or creates it, under the mutex, so callers must not hold it. Unlike
// the device seed, the key is not remembered: each call reads and opens the file again.
Result<SecretBytes> Home::sealed_key(const std::string& path) {
  std::lock_guard<std::timed_mutex> g(mu_);
  auto stored = read_optional(path, 1 << 20);
  if (!stored.ok()) return stored.error();
  if (stored->has_value()) {
    auto opened = vault_.open(as_bytes(**stored));
    // A blob that opens to a length other than 32 bytes is treated like a definitive refusal: it
    // is moved aside and a new key takes its place.
    if (opened.ok() && opened->size() == 32) return std::move(opened).value();
    if (!opened.ok() && !definitive_refusal(opened.error())) return opened.error();
    if (auto a = move_aside(path); !a.ok()) return a.error();
  }
  SecretBytes key = random_secret(32);
  auto sealed = vault_.seal(ByteView(key.data(), key.size()));
  if (!sealed.ok()) return sealed.error();
  if (auto w = atomic_write(path, as_text(*sealed)); !w) return w.error();
  return key;
}

Result<SecretBytes> Home::nest_key() { return sealed_key(join_path(local_, "nest.key")); }
Result<SecretBytes> Home::member_key() { return sealed_key(join_path(local_, "member.key")); }

// The choice is on when its file exists; the content is not read. lstat does not follow links, so
// even a dangling link counts as on.
bool Home::chosen(std::string_view choice) const {
  struct stat st{};
  return ::lstat(join_path(local_, std::string(choice) + ".on").c_str(), &st) == 0;
}

Result<void> Home::choose(std::string_view choice, bool on) {
  std::string path = join_path(local_, std::string(choice) + ".on");
  if (on) return atomic_write(path, "on\n");
  return remove_file(path, true);
}

Result<std::optional<std::string>> Home::stains() {
  std::lock_guard<std::timed_mutex> g(mu_);
  return read_optional(join_path(local_, "stains.json"));
}

Result<void> Home::keep_stains(std::string_view bytes) {
  std::lock_guard<std::timed_mutex> g(mu_);
  return atomic_write(join_path(local_, "stains.json"), bytes);
}

// Gives an empty string when there is no core or the ground record has no usable id, and an error
// when the core is present but invalid. core() and ground() each take the mutex themselves, so it
// must not be held here; ground() may also create its file.
Result<std::string> Home::stain_owner() {
  auto c = core();
  if (!c.ok()) return c.error();
  if (!c->has_value()) return std::string();
  auto being = core_being(**c);
  if (!being.ok()) return being.error();
  auto g = ground();
  if (!g.ok()) return g.error();
  auto doc = parse_json(*g);
  if (!doc.ok() || !doc->is_object()) return std::string();
  const JsonValue* id = doc->find("id");
  if (!id || !id->is_string() || id->text.empty()) return std::string();
  // The zero bytes mark where each part ends, so id "ab" with being "c" hashes differently from id
  // "a" with being "bc". The length 25 is that of the label; changing any of this changes every
  // owner value.
  std::string material("quorvel.brindlow.stain.v1", 25);
  material.push_back('\0');
  material += id->text;
  material.push_back('\0');
  material += *being;
  return sha512_hex(material);
}

Result<std::string> Home::nest_devices() {
  std::lock_guard<std::timed_mutex> g(mu_);
  auto r = read_optional(join_path(local_, "nest-devices.json"));
  if (!r.ok()) return r.error();
  // A missing file reads as an empty JSON array, so callers get JSON text before anything has been
  // stored.
  if (!r->has_value()) return std::string("[]");
  return std::move(**r);
}

Result<void> Home::keep_nest_devices(std::string_view bytes) {
  std::lock_guard<std::timed_mutex> g(mu_);
  return atomic_write(join_path(local_, "nest-devices.json"), bytes);
}

Result<std::string> Home::member_nest() {
  std::lock_guard<std::timed_mutex> g(mu_);
  auto r = read_optional(join_path(local_, "member-nest.txt"));
  if (!r.ok()) return r.error();
  if (!r->has_value()) return std::string();
  // Trimming removes the newline that keep_member_nest adds, so the pin comes back as it was
  // given, apart from outer white space.
  return std::string(trim_space(**r));
}

Result<void> Home::keep_member_nest(std::string_view pin) {
  std::lock_guard<std::timed_mutex> g(mu_);
  std::string path = join_path(local_, "member-nest.txt");
  // An empty pin removes the file, and member_nest then answers with an empty string. Clearing a
  // pin that was never set also succeeds.
  if (pin.empty()) return remove_file(path, true);
  return atomic_write(path, std::string(pin) + "\n");
}

}  // namespace quorvel::home
