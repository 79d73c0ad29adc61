/*
 * Keeps a database as a folder of packs, files named by the hash of their bytes holding values cut
 * into parts, with head.json as the index of records and part places; the hash of that index is
 * the revision. A commit checks the body, locks the folder, compares revisions, has PackWriter
 * pack new parts on worker threads, and replaces head.json after the packs are durable, so readers
 * meet the old index or the new one. Reads go from database_current() through the decoded index to
 * PackReader, which checks parts by hash. Home's methods add an identifier check and mu_.
 */
#include "creature/home/database_pack.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/core/allocator.hpp"
#include "common/crypto/crypto.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/prefault.hpp"

namespace quorvel::home {
namespace {

// Malformed bodies, damaged indexes and parts that fail their hash share this one error; failed
// system calls in PackReader and FolderLock go through io_error instead.
Error broken() { return fail(kNotDatabase); }

bool is_pack_name(std::string_view name, std::string_view ext) {
  // The length is compared first, so the name is known to hold 64 digits plus the extension before
  // it is cut.
  return name.size() == 64 + ext.size() && name.ends_with(ext) && is_lower_hex(name.substr(0, 64), 64);
}

bool to_u64(const JsonValue* v, std::uint64_t& out) {
  if (!v || v->kind != JsonValue::Kind::Number) return false;
  const std::string& t = v->text;
  if (t.empty() || t[0] == '-') return false;
  // from_chars stops at a point or an exponent, so 1.0 and 1e3 fail the end test, and a number
  // past 64 bits fails through ec.
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Rounds up: with parts of 32768 bytes, 32768 gives 1, 32769 gives 2 and 0 gives 0.
std::uint64_t parts_for(std::uint64_t bytes) { return (bytes + kPartSize - 1) / kPartSize; }

std::uint64_t part_length(std::uint64_t bytes, std::size_t i) {
  // `i` must be below parts_for(bytes), or the subtraction wraps. For 100000 bytes part 3 starts
  // at 98304 and is 1696 long; validate_database_index() makes the number of parts fit before
  // readers come here.
  std::uint64_t start = static_cast<std::uint64_t>(i) * kPartSize;
  return std::min(kPartSize, bytes - start);
}

// Opens each pack once; all are closed with the reader. Threads may read
// through one reader at once.
class PackReader {
 public:
  explicit PackReader(std::string folder) : folder_(std::move(folder)) {}
  ~PackReader() {
    for (auto& [name, fd] : fds_)
      if (fd >= 0) ::close(fd);
  }
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  // The part at `loc`, checked against its length and name.
  Result<void> read(const std::string& hash, const PartLocation& loc, std::uint64_t expected, std::string& out) {
    // Checked before the resize, so a length taken from an index cannot grow `out` past the
    // expected part. The part is appended; after a failure its unchecked bytes stay in `out`, and
    // callers drop the string.
    if (!sound(loc, expected)) return broken();
    std::size_t at = out.size();
    out.resize(at + loc.bytes);
    return read_into(hash, loc, expected, out.data() + at);
  }

  // The same, into `loc.bytes` bytes at `dst`.
  Result<void> read_into(const std::string& hash, const PartLocation& loc, std::uint64_t expected, char* dst) {
    if (!sound(loc, expected)) return broken();
    int fd;
    {
      // The lock covers the table of descriptors and not the reading: pread takes its own offset,
      // so threads can share one descriptor without moving each other's position.
      std::lock_guard<std::mutex> g(mu_);
      auto it = fds_.find(loc.pack);
      if (it == fds_.end()) {
        fd = ::open(join_path(folder_, loc.pack + ".pack").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno != ENOENT) return io_error("open", join_path(folder_, loc.pack + ".pack"), errno);
        // A missing pack is noted as -1, so later parts of it fail at once without another open.
        // Other open errors return above and are not noted, so the next read tries again.
        fds_.emplace(loc.pack, fd);
      } else {
        fd = it->second;
      }
    }
    if (fd < 0) return broken();
    std::uint64_t done = 0;
    while (done < loc.bytes) {
      ssize_t n = ::pread(fd, dst + done, loc.bytes - done, static_cast<off_t>(loc.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error("read", join_path(folder_, loc.pack + ".pack"), errno);
      // The file ends before the part does, which counts as damage and not as a failed read.
      if (n == 0) return broken();
      done += static_cast<std::uint64_t>(n);
    }
    // The part's name is the hash of its bytes, so a wrong offset, a damaged pack and a released
    // range are all caught here.
    if (sha256_hex(std::string_view(dst, loc.bytes)) != hash) return broken();
    return {};
  }

 private:
  static bool sound(const PartLocation& loc, std::uint64_t expected) {
    // The limit on bytes is tested before it is subtracted, so neither side can wrap. The pack
    // name becomes part of a path, and 64 hex digits leave no room for a slash or dots.
    return loc.bytes != 0 && loc.bytes == expected && loc.bytes <= kPackLimit && loc.offset <= kPackLimit - loc.bytes &&
           is_lower_hex(loc.pack, 64);
  }

  std::string folder_;
  std::mutex mu_;
  std::map<std::string, int> fds_;
};

// Jobs run on threads of their own, started at the first push; push waits
// while `bound` jobs are still queued, so memory stays bounded whatever the
// number of jobs. wait_all() hands back every job done since its last call.
template <class Job>
class Workers {
 public:
  Workers(int threads, std::size_t bound, std::function<void(Job&)> work)
      : threads_wanted_(threads), bound_(bound), work_(std::move(work)) {}
  // run() leaves only when the queue is empty, so jobs still queued are worked before the join.
  // Whatever the jobs point at must therefore outlive this object.
  ~Workers() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void push(Job job) {
    std::unique_lock<std::mutex> g(mu_);
    if (threads_.empty())
      for (int i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { run(); });
    // The bound counts queued jobs, not those being worked: with two threads and a bound of 2,
    // four jobs can be in flight before a push waits.
    cv_.wait(g, [&] { return queued_.size() < bound_; });
    queued_.push_back(std::move(job));
    // Pushers, workers and wait_all() sleep on one condition variable, so waking a single one
    // could pick a thread whose condition does not hold.
    cv_.notify_all();
  }

  std::vector<Job> wait_all() {
    std::unique_lock<std::mutex> g(mu_);
    // working_ covers jobs taken off the queue but not finished. The list comes back in the order
    // the jobs ended, which with several threads need not be the order of the pushes.
    cv_.wait(g, [&] { return queued_.empty() && working_ == 0; });
    return std::exchange(done_, {});
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !queued_.empty(); });
      // Reached with an empty queue only after stop_; while jobs remain, a stopping worker goes on
      // with them.
      if (queued_.empty()) return;
      Job job = std::move(queued_.front());
      queued_.pop_front();
      ++working_;
      // The work runs unlocked, otherwise the threads would take turns and push() would wait for
      // them.
      g.unlock();
      work_(job);
      g.lock();
      --working_;
      done_.push_back(std::move(job));
      cv_.notify_all();
    }
  }

  const int threads_wanted_;
  const std::size_t bound_;
  std::function<void(Job&)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queued_;
  std::vector<Job> done_;
  int working_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A full pack, named and written by the workers while the next one fills:
// its hash, the check against a pack of that name already there and the
// write of its temporary. A pack is the list of its parts where they lie (in
// the body, or read back from an older pack), written with one gathered
// write: no copy of the bytes on the way to the disk. Its fsync and rename
// wait for drain(), so the disk takes all packs at once, before the head.
struct PackJob {
  std::vector<std::string_view> pieces;
  // A deque leaves its elements where they are when it grows or is moved, so the views in `pieces`
  // stay right even for short strings while the job passes through the queue.
  std::deque<std::string> owned;  // pieces read back from older packs
  std::uint64_t size = 0;
  std::vector<std::pair<std::string, std::uint64_t>> parts;  // hash, offset; in pack order
  std::string name;
  std::optional<StagedFile> staged;  // absent when the same pack was there already
  std::optional<Error> error;

  bool same_as(const std::string& file) const {
    // Equal sizes also keep the piece-by-piece comparison below inside the file.
    if (file.size() != size) return false;
    std::size_t at = 0;
    for (auto p : pieces) {
      if (file.compare(at, p.size(), p) != 0) return false;
      at += p.size();
    }
    return true;
  }

  // Runs on a worker with no caller to return to, so a failure is left in `error` for drain(). The
  // name comes from hashing the pieces in order, which makes the same parts in the same order give
  // the same file name.
  void write(const std::string& folder) {
    crypto::Sha256 pack_hash;
    for (auto p : pieces) pack_hash.update(as_bytes(p));
    const auto digest = pack_hash.finish();
    name = lower_hex(digest.data(), digest.size());
    std::string path = join_path(folder, name + ".pack");
    auto existing = read_optional(path, kPackLimit);
    if (!existing.ok()) {
      error = existing.error();
      return;
    }
    // The pack is already there byte for byte: `staged` stays empty and drain() only notes the
    // places of its parts. A file of that name with other bytes is replaced when the new one is
    // committed.
    if (existing->has_value() && same_as(**existing)) return;
    auto made = stage_file(path, pieces);
    if (!made.ok()) {
      error = made.error();
      return;
    }
    // The disk starts on it now; drain() waits for it with the others.
    ::sync_file_range(made->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    staged = std::move(made).value();
  }
};

// Collects the parts of one commit into packs. A part is in `pending` while its pack fills, in
// `handed` once the workers have it, and in `known` when its pack is durable; add() looks through
// these so that a part shared by values is packed once.
struct PackWriter {
  std::string folder;
  std::map<std::string, PartLocation> known;
  std::unordered_map<std::string, std::uint64_t> pending;
  PackJob job;                               // the pack filling now
  std::unordered_set<std::string> handed;    // parts in packs handed to the workers
  std::unique_ptr<Workers<PackJob>> flusher;
  // One hasher serves all parts: record() carries on with it after finish() and relies on it being
  // ready for the next part.
  crypto::Sha256 part_hash;

  PackWriter(std::string f, std::map<std::string, PartLocation> k) : folder(std::move(f)), known(std::move(k)) {}

  // `part` must stay where it is until drain(); `owned` parts are kept by
  // the pack itself.
  void add(const std::string& hash, std::string_view part, bool replace_known, std::string* owned = nullptr) {
    // Parts the old index already places are not written again, which is why an unchanged value
    // costs no new pack space. repack() passes replace_known to move such a part to a new pack.
    if (!replace_known && (known.count(hash) || handed.count(hash))) return;
    if (pending.count(hash)) return;
    // A part never straddles two packs: one that would pass the limit opens the next pack at
    // offset 0.
    if (job.size + part.size() > kPackLimit) hand_over();
    // Comes after hand_over(), so the string goes into the job that lists it. `part` is pointed at
    // the moved string, since a short string's bytes change address when it moves.
    if (owned) part = job.owned.emplace_back(std::move(*owned));
    pending.emplace(hash, job.size);
    job.parts.emplace_back(hash, job.size);
    job.pieces.push_back(part);
    job.size += part.size();
  }

  void hand_over() {
    // Keeps flush() from making an empty pack when there was nothing new to write.
    if (job.size == 0) return;
    // Two writers (copying into the page cache is most of a pack's cost),
    // at most two packs waiting for them.
    if (!flusher)
      flusher = std::make_unique<Workers<PackJob>>(2, 2, [f = folder](PackJob& j) { j.write(f); });
    // Noted before the job is moved away, or the next value with the same part would pack it a
    // second time.
    for (auto& [h, at] : job.parts) handed.insert(h);
    pending.clear();
    // Leaves a fresh job to fill and may wait here while two packs are queued.
    flusher->push(std::exchange(job, PackJob{}));
  }

  // Makes every pack handed over durable under its name and notes where its
  // parts lie. A failure leaves no temporary behind.
  Result<void> drain() {
    // No pack was ever handed over. repack() and flush() both drain within one commit, so this
    // must be harmless to call with nothing to do.
    if (!flusher) return {};
    auto jobs = flusher->wait_all();
    std::optional<Error> failed;
    bool renamed = false;
    for (auto& j : jobs) {
      if (!failed && j.error) failed = j.error;
      // Packs renamed before the failure stay as files that no index refers to; a later commit's
      // compaction can remove them.
      if (failed) continue;  // the rest of the staged temporaries go with `jobs`
      if (j.staged) {
        if (auto c = j.staged->commit(); !c) {
          failed = c.error();
          continue;
        }
        renamed = true;
      }
      // `known` changes only after the pack has its final name. For a part that was repacked this
      // overwrites the old place with the new one.
      for (std::size_t i = 0; i < j.parts.size(); ++i)
        known[j.parts[i].first] = PartLocation{j.name, j.parts[i].second, j.pieces[i].size()};
    }
    handed.clear();
    if (failed) return *failed;
    // A rename lasts through a crash only once the folder itself is synced, and head.json must not
    // point at a pack that could vanish. Without a rename there is nothing to sync.
    if (renamed)
      if (auto d = sync_folder(folder); !d) return d;
    return {};
  }

  // Hands over the last, partly filled pack too; afterwards each part added has its place in
  // `known`.
  Result<void> flush() {
    hand_over();
    return drain();
  }

  // Without `own_whole` the record's hash is left for the caller to fill.
  // `known_hashes`, when given, are the value's own (worked out as it came).
  Result<PartRecord> record(const std::string& key, std::string_view value, bool own_whole,
                            const BodyDigest::Hashes* known_hashes = nullptr) {
    if (value.empty() || value.size() > kValueLimit || key.size() > kKeyLimit) return broken();
    PartRecord rec{key, value.size(), {}, {}};
    if (known_hashes) {
      rec.parts = known_hashes->parts;
      rec.hash = known_hashes->whole;
      // The digest cuts at the same multiples of kPartSize, so its hash number i belongs to this
      // slice. No byte of the value is hashed on this path.
      for (std::size_t i = 0; i < rec.parts.size(); ++i) add(rec.parts[i], value.substr(i * kPartSize, kPartSize), false);
      return rec;
    }
    crypto::Sha256 whole;  // fed each part while it is still in cache
    // A value of 70000 bytes gives parts at 0, 32768 and 65536, the last 4464 bytes long; substr
    // shortens it.
    for (std::uint64_t at = 0; at < value.size(); at += kPartSize) {
      std::string_view part = value.substr(at, kPartSize);
      part_hash.update(as_bytes(part));
      if (own_whole) whole.update(as_bytes(part));
      const auto d = part_hash.finish();
      std::string h = lower_hex(d.data(), d.size());
      add(h, part, false);
      rec.parts.push_back(std::move(h));
    }
    if (own_whole) {
      const auto d = whole.finish();
      rec.hash = lower_hex(d.data(), d.size());
    }
    return rec;
  }
};

// A value checked against its own hash by a worker while the next values
// are read. The bytes must stay in place until the workers' wait_all().
struct HashCheck {
  std::string_view bytes;
  const std::string* hash;
  bool matched = false;
};

// Waits for the checks pushed so far and takes them off the list, so the buffer they looked at may
// move afterwards. With none pushed the answer is true.
bool all_matched(Workers<HashCheck>& checks) {
  bool ok = true;
  for (auto& c : checks.wait_all()) ok = ok && c.matched;
  return ok;
}

// The list of [key, value] pairs of a body member; nullopt on any breach.
// Values are views into the body the tree was read from, so a large body is
// not held twice.
using BodyPairs = std::vector<std::pair<std::string, std::string_view>>;
std::optional<BodyPairs> pairs_of(const JsonValue& list) {
  if (!list.is_array()) return std::nullopt;
  // Views into the parsed tree, enough to refuse a key given twice without copying any.
  std::unordered_set<std::string_view> seen;
  for (auto& e : list.items) {
    if (!e.is_array() || e.items.size() != 2 || !e.items[0].is_string() || !e.items[1].is_string())
      return std::nullopt;
    std::string_view k = e.items[0].string_text();
    // An empty value is refused here because a record needs at least one byte and so at least one
    // part.
    if (!k.starts_with(kKeyPrefix) || e.items[1].string_text().empty() || !seen.insert(k).second) return std::nullopt;
  }
  BodyPairs out;
  out.reserve(list.items.size());
  for (auto& e : list.items) out.emplace_back(e.items[0].string_text(), e.items[1].string_text());
  return out;
}

Result<void> repack(PackWriter& w, const std::string& folder, const std::vector<PartRecord>& records) {
  // The packs handed over need their names and files first, since the counting below goes by
  // `known` and lstat. Parts in the pack still filling have no place yet and are passed over.
  if (auto d = w.drain(); !d) return d;
  std::map<std::string, std::uint64_t> live;
  std::map<std::string, std::vector<std::string>> noted;
  std::unordered_set<std::string> counted;
  for (auto& r : records)
    for (auto& h : r.parts) {
      auto it = w.known.find(h);
      // A part used by several records is counted once; counting it twice would make a mostly dead
      // pack look full.
      if (it == w.known.end() || !counted.insert(h).second) continue;
      live[it->second.pack] += it->second.bytes;
      noted[it->second.pack].push_back(h);
    }
  std::vector<std::pair<std::uint64_t, std::string>> sparse, small;
  for (auto& [pack, bytes] : live) {
    // With half a pack's limit or more still live, copying it out would cost more than it is
    // worth, so it stays.
    if (bytes * 2 >= kPackLimit) continue;
    struct stat st{};
    if (::lstat(join_path(folder, pack + ".pack").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return broken();
    auto size = static_cast<std::uint64_t>(st.st_size);
    // More than half of the file is dead: 90000 bytes with 40000 live passes, as 90000 is over
    // 80000. With exactly half live it stays.
    if (size > bytes * 2) sparse.emplace_back(bytes, pack);
    else if (size < 1048576) small.emplace_back(bytes, pack);
  }
  // Small packs are merged only when more than 8 have gathered, so a run of small commits does not
  // rewrite them each time.
  if (small.size() > 8) sparse.insert(sparse.end(), small.begin(), small.end());
  // Fewest live bytes first, so the limit of 16 packs per commit goes to those that are cheapest
  // to copy.
  std::sort(sparse.begin(), sparse.end());
  if (sparse.size() > 16) sparse.resize(16);
  PackReader reader(folder);
  std::string part;
  for (auto& [bytes, pack] : sparse)
    for (auto& h : noted[pack]) {
      const PartLocation loc = w.known.at(h);
      // add() has moved the string away in the last round; clear() gives it a definite empty state
      // before the reader appends.
      part.clear();
      if (auto r = reader.read(h, loc, loc.bytes, part); !r) return broken();
      // The part is already in `known`, so it has to be forced in. Its old pack stays on disk
      // while previous.json still refers to it.
      w.add(h, part, true, &part);
    }
  return {};
}

// An exclusive flock on the folder itself: the check, write and compaction of
// a commit run as one step even against another process on the same home.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::string& folder) {
    // The folder must exist already, which is why the commit makes it before it asks for the lock.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return io_error("open", folder, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("lock", folder, err);
    }
    return FolderLock(fd);
  }
  // The source is left with -1, so the descriptor is closed once; closing it is what gives the
  // lock up.
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

bool not_before(const struct timespec& t, const struct timespec& start) {
  // Equal times count as not before: a pack written in the same tick of the coarse clock as
  // `start` must be kept.
  return t.tv_sec > start.tv_sec || (t.tv_sec == start.tv_sec && t.tv_nsec >= start.tv_nsec);
}

// Removes pack and old part files that neither index refers to. Packs made
// since `start` may belong to a commit still in flight, so they stay.
void compact_database_parts(const std::string& folder, const PartIndex& head, const struct timespec& start) {
  // Holds the 64 digits of each pack that the new head or previous.json still needs.
  std::set<std::string> keep;
  auto note = [&](const PartIndex& ix) {
    for (auto& r : ix.records)
      for (auto& h : r.parts)
        if (auto it = ix.locations.find(h); it != ix.locations.end()) keep.insert(it->second.pack);
  };
  note(head);
  auto prev = read_optional(join_path(folder, "previous.json"), kValueLimit);
  // When previous.json cannot be read or decoded nothing is removed, as it is not known which
  // packs it needs.
  if (!prev.ok()) return;
  if (prev->has_value()) {
    auto ix = decode_database_index(**prev);
    if (!ix.ok()) return;
    note(*ix);
  }
  auto names = list_folder(folder);
  if (!names.ok()) return;
  for (auto& n : *names) {
    bool pack = is_pack_name(n, ".pack"), old = is_pack_name(n, ".part");
    if (!pack && !old) continue;
    // Index locations name packs, so a .part file has no entry that could keep it and depends on
    // its time alone.
    if (pack && keep.count(n.substr(0, 64))) continue;
    std::string p = join_path(folder, n);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || not_before(st.st_mtim, start)) continue;
    ::unlink(p.c_str());
  }
}

}  // namespace

// Checks the shape of the JSON here and leaves limits, hashes and places to
// validate_database_index(), so callers get an index whose records all have a place for each part.
Result<PartIndex> decode_database_index(std::string_view bytes) {
  if (bytes.size() > kValueLimit) return broken();
  auto doc = parse_json(bytes);
  if (!doc.ok() || !doc->is_object()) return broken();
  const JsonValue* schema = doc->find("schema");
  const JsonValue* records = doc->find("records");
  const JsonValue* locations = doc->find("locations");
  if (!schema || !schema->is_string() || schema->text != kIndexSchema) return broken();
  if (!records || !records->is_array()) return broken();
  PartIndex ix;
  ix.records.reserve(records->items.size());
  for (auto& r : records->items) {
    if (!r.is_object()) return broken();
    const JsonValue* key = r.find("key");
    const JsonValue* hash = r.find("hash");
    const JsonValue* parts = r.find("parts");
    PartRecord rec;
    if (!key || !key->is_string() || !hash || !hash->is_string() || !parts || !parts->is_array() ||
        !to_u64(r.find("bytes"), rec.bytes))
      return broken();
    rec.key = key->text;
    rec.hash = hash->text;
    for (auto& p : parts->items) {
      if (!p.is_string()) return broken();
      rec.parts.push_back(p.text);
    }
    ix.records.push_back(std::move(rec));
  }
  // An index without records has no locations. One with records but no locations passes this point
  // and fails in the validation, where each part must be found.
  if (locations && !locations->is_null()) {
    if (!locations->is_object()) return broken();
    for (auto& [hash, loc] : locations->members) {
      if (!loc.is_object()) return broken();
      const JsonValue* pack = loc.find("pack");
      PartLocation l;
      if (!pack || !pack->is_string() || !to_u64(loc.find("offset"), l.offset) || !to_u64(loc.find("bytes"), l.bytes))
        return broken();
      l.pack = pack->text;
      ix.locations[hash] = std::move(l);
    }
  }
  if (auto v = validate_database_index(ix, bytes.size()); !v) return v.error();
  return ix;
}

// Used on reading and again before a new head is written, so a commit cannot leave an index that
// the next read would refuse.
Result<void> validate_database_index(const PartIndex& ix, std::size_t encoded_size) {
  if (encoded_size > kValueLimit || ix.records.size() > kRecordLimit) return broken();
  std::unordered_set<std::string_view> keys;
  std::uint64_t total = 0;
  for (auto& r : ix.records) {
    if (!r.key.starts_with(kKeyPrefix) || r.key.size() > kKeyLimit || !keys.insert(r.key).second) return broken();
    if (r.bytes < 1 || r.bytes > kValueLimit) return broken();
    // Both terms are at most kValueLimit at this point, so the sum is refused long before it could
    // wrap.
    total += r.bytes;
    if (total > kValueLimit) return broken();
    // A count that fits the length is what part_length() relies on below and in the readers.
    if (!is_lower_hex(r.hash, 64) || r.parts.size() != parts_for(r.bytes)) return broken();
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
      if (!is_lower_hex(r.parts[i], 64)) return broken();
      // Each part of a record needs a place; locations that no record uses are not looked at.
      auto it = ix.locations.find(r.parts[i]);
      if (it == ix.locations.end()) return broken();
      const PartLocation& l = it->second;
      // Written so the sum cannot wrap.
      if (!is_lower_hex(l.pack, 64) || l.bytes != part_length(r.bytes, i) || l.bytes > kPackLimit ||
          l.offset > kPackLimit - l.bytes)
        return broken();
    }
  }
  return {};
}

// The revision is the hash of this text, so a change in field order or spacing gives the same data
// another revision. The locations come from a sorted map, which keeps their order fixed. Hashes
// and pack names go in without escaping, and a commit validates them before it writes the text.
std::string encode_database_index(const PartIndex& ix) {
  std::string out = "{\"schema\":";
  append_json_string(out, kIndexSchema);
  out += ",\"records\":[";
  for (std::size_t i = 0; i < ix.records.size(); ++i) {
    const PartRecord& r = ix.records[i];
    if (i) out.push_back(',');
    out += "{\"key\":";
    append_json_string(out, r.key);
    out += ",\"bytes\":" + std::to_string(r.bytes) + ",\"hash\":\"" + r.hash + "\",\"parts\":[";
    for (std::size_t k = 0; k < r.parts.size(); ++k) {
      if (k) out.push_back(',');
      out += "\"" + r.parts[k] + "\"";
    }
    out += "]}";
  }
  out += "]";
  if (!ix.locations.empty()) {
    out += ",\"locations\":{";
    bool first = true;
    for (auto& [hash, l] : ix.locations) {
      if (!first) out.push_back(',');
      first = false;
      out += "\"" + hash + "\":{\"pack\":\"" + l.pack + "\",\"offset\":" + std::to_string(l.offset) +
             ",\"bytes\":" + std::to_string(l.bytes) + "}";
    }
    out += "}";
  }
  out += "}";
  return out;
}

// Gives the bytes of head.json, or an empty optional when no commit has finished yet. A folder
// that has lost its head must not look like that, or a first write with an empty revision would
// replace what is left.
Result<std::optional<std::string>> database_current(const std::string& folder) {
  auto head = read_optional(join_path(folder, "head.json"), kValueLimit);
  if (!head.ok()) return head.error();
  if (head->has_value()) return std::move(head).value();
  struct stat st{};
  // previous.json is written only when there was a head, so finding it alone means damage and not
  // a new database.
  if (::lstat(join_path(folder, "previous.json").c_str(), &st) == 0) return broken();
  auto names = list_folder(folder);
  if (!names.ok()) {
    // A folder that does not exist is simply a database not written yet; a folder that exists but
    // cannot be listed is an error.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    return names.error();
  }
  // An interrupted first commit leaves only packs and temporaries behind.
  for (auto& n : *names)
    if (!is_pack_name(n, ".pack") && !is_writing_name(n)) return broken();
  return std::optional<std::string>();
}

Result<ReadState> read_database_parts(const std::string& folder) {
  auto current = database_current(folder);
  if (!current.ok()) return current.error();
  ReadState state;
  // The revision stays empty, which is what a first commit must send.
  if (!current->has_value()) return state;
  const std::string& bytes = **current;
  state.revision = sha256_hex(bytes);
  auto ix = decode_database_index(bytes);
  if (!ix.ok()) return ix.error();
  PackReader reader(folder);
  state.records.reserve(ix->records.size());
  for (auto& r : ix->records) {
    std::string value;
    value.reserve(r.bytes);
    for (std::size_t i = 0; i < r.parts.size(); ++i)
      if (auto rd = reader.read(r.parts[i], ix->locations.at(r.parts[i]), part_length(r.bytes, i), value); !rd)
        return rd.error();
    // Each part matched its own hash; this one shows that together, in this order, they are the
    // value the record names.
    if (sha256_hex(value) != r.hash) return broken();
    state.records.emplace_back(r.key, std::move(value));
  }
  return state;
}

namespace {

// The answer of a large database read on several threads. When no value
// needs escaping (sealed values are base64 text) every record's place in the
// answer is known before its bytes are read, so each thread reads and checks
// whole records in their place. Nullopt when some value needs escaping: the
// reading in order then writes the answer. A failure is the one the first
// failing record (in index order) gives: its first failing part, else its
// whole hash.
std::optional<Result<std::string>> answer_in_parallel(const std::string& folder, const std::string& revision,
                                                      const PartIndex& ix) {
  std::string head = "{\"revision\":";
  append_json_string(head, revision);
  head += ",\"records\":[";
  static constexpr std::string_view kTail = "],\"write_mode\":\"changes\"}";
  std::vector<std::string> keys(ix.records.size());
  std::vector<std::size_t> value_at(ix.records.size());
  std::size_t size = head.size();
  for (std::size_t n = 0; n < ix.records.size(); ++n) {
    append_json_string(keys[n], ix.records[n].key);
    // Counts the comma after the first record, the bracket, the quoted key, then the comma and
    // opening quote. With a 90-byte head and quoted keys of 10 bytes, value 0 starts at 103; if it
    // has 40000 bytes, value 1 starts at 40119.
    size += (n ? 1 : 0) + 1 + keys[n].size() + 2;
    value_at[n] = size;
    size += ix.records[n].bytes + 2;
  }
  size += kTail.size();
  std::string body;
  body.reserve(size + 8);  // and the host's line end
  // Comes before the resize, whose zero fill is the first touch of the pages.
  prefer_huge_pages(body.data(), body.capacity());
  body.resize(size);
  char* out = body.data();
  std::memcpy(out, head.data(), head.size());
  for (std::size_t n = 0; n < ix.records.size(); ++n) {
    // Steps back from the value over the quoted key, three signs and, after the first record, the
    // comma. Frames are written before the threads start, so these touch only the value bytes
    // between them.
    char* at = out + value_at[n] - keys[n].size() - 3 - (n ? 1 : 0);
    if (n) *at++ = ',';
    *at++ = '[';
    std::memcpy(at, keys[n].data(), keys[n].size());
    std::memcpy(at + keys[n].size(), ",\"", 2);
    std::memcpy(out + value_at[n] + ix.records[n].bytes, "\"]", 2);
  }
  std::memcpy(out + size - kTail.size(), kTail.data(), kTail.size());

  PackReader reader(folder);
  std::vector<std::optional<Error>> failed(ix.records.size());
  // Chars and not vector<bool>: that packs neighbours into one word, and threads setting different
  // records would then race.
  std::vector<char> escapes(ix.records.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add gives each record to one thread, so its bytes and its slots in `failed` and
    // `escapes` have a single writer.
    for (std::size_t n; (n = next.fetch_add(1)) < ix.records.size();) {
      const PartRecord& r = ix.records[n];
      char* value = out + value_at[n];
      crypto::Sha256 whole;  // fed each part while it is still in cache
      bool ok = true;
      for (std::size_t i = 0; ok && i < r.parts.size(); ++i) {
        const std::uint64_t length = part_length(r.bytes, i);
        char* part = value + i * kPartSize;
        if (auto rd = reader.read_into(r.parts[i], ix.locations.at(r.parts[i]), length, part); !rd) {
          failed[n] = rd.error();
          ok = false;
        } else {
          whole.update(as_bytes(std::string_view(part, length)));
        }
      }
      // The thread goes on with other records after a failure, so that the first failing one in
      // index order can be picked at the end.
      if (!ok) continue;
      const auto digest = whole.finish();
      if (lower_hex(digest.data(), digest.size()) != r.hash) {
        failed[n] = broken();
        continue;
      }
      escapes[n] = !json_text_unchanged(std::string_view(value, r.bytes));
    }
  };
  {
    std::vector<std::thread> helpers;
    // At most three helpers beside this thread and no more threads than records: two records give
    // one helper, none gives zero.
    const std::size_t wanted = std::min<std::size_t>(3, ix.records.size() ? ix.records.size() - 1 : 0);
    for (std::size_t t = 0; t < wanted; ++t) helpers.emplace_back(work);
    work();
    // The results may be read only after the join; until then the helpers still write to them.
    for (auto& t : helpers) t.join();
  }
  // Failures come before escapes, so a damaged database gives its error and not a second reading.
  for (std::size_t n = 0; n < ix.records.size(); ++n)
    if (failed[n]) return Result<std::string>(*failed[n]);
  for (char e : escapes)
    if (e) return std::nullopt;
  return Result<std::string>(std::move(body));
}

}  // namespace

Result<std::string> database_answer(const std::string& folder) {
  auto current = database_current(folder);
  if (!current.ok()) return current.error();
  if (current->has_value()) {
    const std::string revision = sha256_hex(**current);
    auto ix = decode_database_index(**current);
    if (!ix.ok()) return ix.error();
    // Small databases are read in order, where starting threads would not pay; so are large ones
    // when the parallel reading finds a value to escape.
    std::uint64_t values = 0;
    for (auto& r : ix->records) values += r.bytes;
    if (values >= 2 * kPackLimit)
      if (auto fast = answer_in_parallel(folder, revision, *ix)) return std::move(*fast);
  }
  return database_answer_in_order(folder);
}

// Builds the answer on one reading thread and can escape values as it goes. A database not written
// yet gives an empty revision and an empty list of records, not an error.
Result<std::string> database_answer_in_order(const std::string& folder) {
  auto current = database_current(folder);
  if (!current.ok()) return current.error();
  std::string revision;
  PartIndex ix;
  if (current->has_value()) {
    revision = sha256_hex(**current);
    auto d = decode_database_index(**current);
    if (!d.ok()) return d.error();
    ix = std::move(d).value();
  }
  // Room for the frame, every record and the host's line end.
  std::size_t size = 160 + revision.size();
  // The 8 are the signs around a record: comma, two brackets, four quotes and the comma between
  // key and value. Escapes are not counted; a byte can grow to 6, which the loop allows for in
  // keys.
  for (auto& r : ix.records) size += r.key.size() + r.bytes + 8;
  std::string body;
  body.reserve(size);
  prefer_huge_pages(body.data(), body.capacity());
  std::optional<Prefault> ahead;  // the pages' first touch, ahead of the reads
  if (size >= 2 * kPackLimit) ahead.emplace(body.data(), size);
  body = "{\"revision\":";
  append_json_string(body, revision);
  body += ",\"records\":[";
  PackReader reader(folder);
  std::string spill;
  // Each large value's own hash is checked on a second thread while this
  // one reads and checks the parts of the next: the format asks both.
  std::optional<Workers<HashCheck>> beside;
  // Declared after `body` and `ix`, so on an early return its destructor joins the thread while
  // the bytes and hashes it looks at still stand.
  if (size >= 2 * kPackLimit)
    beside.emplace(1, 64, [](HashCheck& c) { c.matched = sha256_hex(c.bytes) == *c.hash; });
  for (std::size_t n = 0; n < ix.records.size(); ++n) {
    const PartRecord& r = ix.records[n];
    // A key with escapes can outgrow the room made for it; the body may then
    // move, so every value handed over is checked first.
    if (beside && body.size() + 6 * r.key.size() + r.bytes + 16 > body.capacity() && !all_matched(*beside))
      return broken();
    if (n) body.push_back(',');
    body.push_back('[');
    append_json_string(body, r.key);
    body += ",\"";
    // The value is read in its place in the answer and checked there.
    const std::size_t at = body.size();
    const bool own_whole = !beside || r.bytes < kPartSize;
    crypto::Sha256 whole;  // fed each part while it is still in cache
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
      // read() appends to the body, so from here to its end lies exactly the part just checked.
      const std::size_t part_at = body.size();
      if (auto rd = reader.read(r.parts[i], ix.locations.at(r.parts[i]), part_length(r.bytes, i), body); !rd)
        return rd.error();
      if (own_whole) whole.update(as_bytes(std::string_view(body).substr(part_at)));
    }
    std::string_view value = std::string_view(body).substr(at);
    if (own_whole) {
      auto digest = whole.finish();
      if (lower_hex(digest.data(), digest.size()) != r.hash) return broken();
    } else {
      beside->push(HashCheck{value, &r.hash});
    }
    if (json_text_unchanged(value)) {
      body.push_back('"');
    } else {
      // The body may move: every value handed over is checked first.
      if (beside && !all_matched(*beside)) return broken();
      // `ahead` was given the body's address, so it is dropped before the escaped text can move
      // the buffer.
      ahead.reset();
      // `value` is a view into the body that is about to be cut back, so it is copied out first.
      spill.assign(value);
      // Cuts one byte before the value as well: append_json_string writes the opening quote
      // itself.
      body.resize(at - 1);
      append_json_string(body, spill);
    }
    body.push_back(']');
  }
  // The checks must be finished before the body is handed out; a mismatch found late still refuses
  // the whole answer.
  if (beside && !all_matched(*beside)) return broken();
  body += "],\"write_mode\":\"changes\"}";
  return body;
}

// Checks the whole body before it touches the disk, then works under the folder lock. Until
// head.json is replaced near the end, a failure leaves the old database current and at most some
// unused packs behind. Returns the new revision.
Result<std::string> commit_database_parts(const std::string& folder, std::string_view body,
                                          const BodyDigest* digest) {
  // Values without escapes stay in `body`, which outlives the commit.
  auto doc = parse_json_in_place(body);
  if (!doc.ok() || !doc->is_object()) return broken();
  const JsonValue* rev = doc->find("revision");
  const JsonValue* records = doc->find("records");
  const JsonValue* changes = doc->find("changes");
  const JsonValue* removed = doc->find("removed");
  if (rev && !rev->is_null() && !rev->is_string()) return broken();
  // A member set to null counts as absent, so the tests below see one kind of missing.
  if (records && records->is_null()) records = nullptr;
  if (changes && changes->is_null()) changes = nullptr;
  if (removed && removed->is_null()) removed = nullptr;
  // Exactly one of the two must be there: `records` replaces the whole database, `changes` edits
  // it.
  if ((records != nullptr) == (changes != nullptr)) return broken();
  if (removed && !changes) return broken();
  auto written = pairs_of(records ? *records : *changes);
  if (!written) return broken();
  std::vector<std::string> removed_keys;
  if (removed) {
    if (!removed->is_array()) return broken();
    std::unordered_set<std::string_view> changed, seen;
    for (auto& [k, v] : *written) changed.insert(k);
    for (auto& k : removed->items) {
      if (!k.is_string()) return broken();
      std::string_view name = k.string_text();
      // A key both changed and removed, or removed twice, is refused. Removing a key the database
      // does not hold passes and has no effect.
      if (!name.starts_with(kKeyPrefix) || changed.count(name) || !seen.insert(name).second) return broken();
      removed_keys.emplace_back(name);
    }
  }
  // No revision, null and an empty text all mean that the writer expects no database yet.
  std::string expected = rev && rev->is_string() ? std::string(rev->string_text()) : std::string();

  struct timespec start{};
  // File times come from the coarse clock: a pack written after this point
  // never carries an earlier time.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  if (auto mk = make_private_dirs(folder); !mk) return mk.error();
  auto held = FolderLock::take(folder);
  if (!held.ok()) return held.error();
  auto current = database_current(folder);
  if (!current.ok()) return current.error();
  std::string current_revision = current->has_value() ? sha256_hex(**current) : std::string();
  // Compared under the lock, so no other commit can slip in between this test and the new head. A
  // stale writer is turned away before any pack is written.
  if (current_revision != expected) return fail(kGenerationChanged);
  PartIndex base;
  if (current->has_value()) {
    auto ix = decode_database_index(**current);
    if (!ix.ok()) return ix.error();
    base = std::move(ix).value();
  }

  // Starting from the old places lets add() pass over parts that are already stored.
  PackWriter w(folder, base.locations);
  // Each value's own hash is worked out on a second thread while this one
  // hashes and packs its parts: the format asks both of every byte.
  // Values whose hashes were worked out as the body came need neither.
  std::vector<const BodyDigest::Hashes*> known(written->size(), nullptr);
  if (digest)
    for (std::size_t i = 0; i < written->size(); ++i) known[i] = digest->find((*written)[i].second.data(), (*written)[i].second.size());
  // Bytes still to be hashed here; values with given hashes do not count towards the second
  // thread.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < written->size(); ++i)
    if (!known[i]) total += (*written)[i].second.size();
  // The thread reads `written` and `known` by reference. They are declared earlier, and the
  // destructor of a future from std::async waits, so an early return does not pull them away.
  std::future<std::vector<std::string>> wholes;
  if (total >= kPackLimit)
    wholes = std::async(std::launch::async, [&written, &known] {
      std::vector<std::string> out;
      out.reserve(written->size());
      for (std::size_t i = 0; i < written->size(); ++i) {
        std::string_view v = (*written)[i].second;
        // The place of a value that needs no hash is filled with an empty text to keep the
        // positions aligned; one over the limit is refused by record() before its hash would be
        // used.
        out.push_back(!known[i] && v.size() <= kValueLimit ? sha256_hex(v) : std::string());
      }
      return out;
    });
  std::unordered_map<std::string, PartRecord> made;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < written->size(); ++i) {
    auto& [k, v] = (*written)[i];
    auto r = w.record(k, v, !wholes.valid(), known[i]);
    if (!r.ok()) return r.error();
    // pairs_of() refused repeated keys, so each key finds an empty place here.
    made.emplace(k, std::move(r).value());
    order.push_back(k);
  }
  if (wholes.valid()) {
    auto list = wholes.get();
    for (std::size_t i = 0; i < order.size(); ++i)
      if (!known[i]) made.at(order[i]).hash = std::move(list[i]);
  }
  std::vector<PartRecord> list;
  if (changes) {
    std::unordered_set<std::string> gone(removed_keys.begin(), removed_keys.end());
    std::unordered_set<std::string> placed;
    // Old records keep their order, changed ones are replaced where they stand and new ones follow
    // in the order of the body: 1 and k with changes to k and n give 1, k, n.
    for (auto& r : base.records) {
      if (gone.count(r.key)) continue;
      if (auto it = made.find(r.key); it != made.end()) {
        list.push_back(it->second);
        placed.insert(r.key);
      } else {
        list.push_back(r);
      }
    }
    for (auto& k : order)
      if (!placed.count(k)) list.push_back(made.at(k));
  } else {
    for (auto& k : order) list.push_back(made.at(k));
  }
  // Runs before the flush, so live parts from sparse packs share a pack with the new ones.
  if (auto rp = repack(w, folder, list); !rp) return rp.error();
  if (auto f = w.flush(); !f) return f.error();

  PartIndex next;
  next.records = std::move(list);
  // The places are gathered anew from the records, so parts that nothing uses any more drop out of
  // the index. After the flush `known` has each part.
  for (auto& r : next.records)
    for (auto& h : r.parts) next.locations[h] = w.known.at(h);
  std::string encoded = encode_database_index(next);
  if (auto v = validate_database_index(next, encoded.size()); !v) return v.error();
  // Stopped between the two writes, head.json is still the old index and previous.json a copy of
  // it, so the database stays readable.
  if (current->has_value())
    if (auto p = atomic_write(join_path(folder, "previous.json"), **current); !p) return p.error();
  if (auto h = atomic_write(join_path(folder, "head.json"), encoded); !h) return h.error();
  // Must follow the new head: removing packs earlier could take away parts that the old head still
  // needs. Trouble here does not fail the commit.
  compact_database_parts(folder, next, start);
  return sha256_hex(encoded);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> database_dead_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> live, std::uint64_t size) {
  std::sort(live.begin(), live.end());
  // An empty range at the end of the file makes the tail after the last live part count as a gap
  // too.
  live.emplace_back(size, size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dead;
  std::uint64_t covered = 0;
  for (auto& [from, to] : live) {
    // Gaps of 65535 bytes or less are left alone. With live ranges 0 to 40000 and 150000 to 200000
    // in a file of 300000, the result is 40000 to 150000 and 200000 to 300000. The first test
    // keeps overlapping ranges from wrapping the subtraction.
    if (from > covered && from - covered > 65535) dead.emplace_back(covered, from);
    // Takes the larger end, so a short range inside a longer one does not bring the mark back.
    covered = std::max(covered, to);
  }
  return dead;
}

std::uint64_t release_database_space(const std::string& folder) {
  auto held = FolderLock::take(folder);
  if (!held.ok()) return 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  // Both indexes count, since the packs of previous.json must stay readable. If either cannot be
  // read or decoded, nothing is released.
  for (const char* name : {"head.json", "previous.json"}) {
    auto bytes = read_optional(join_path(folder, name), kValueLimit);
    if (!bytes.ok()) return 0;
    if (!bytes->has_value()) continue;
    auto ix = decode_database_index(**bytes);
    if (!ix.ok()) return 0;
    for (auto& [hash, l] : ix->locations) ranges[l.pack].emplace_back(l.offset, l.offset + l.bytes);
  }
  std::uint64_t released = 0;
  for (auto& [pack, live] : ranges) {
    // The validation looks only at places that records use, so a name from another location is
    // checked before it goes into a path.
    if (!is_lower_hex(pack, 64)) continue;
    std::string path = join_path(folder, pack + ".pack");
    struct stat before{};
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    auto dead = database_dead_ranges(live, static_cast<std::uint64_t>(before.st_size));
    if (dead.empty()) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    bool ok = true;
    // Holes keep the file's length, so the offsets in the indexes stay right and the freed bytes
    // read as zeros. Such a pack no longer matches its own name, but readers check parts; PackJob
    // compares the bytes and replaces it if the full pack is needed again.
    for (auto& [from, to] : dead)
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                      static_cast<off_t>(to - from)) != 0) {
        ok = false;
        break;
      }
    struct stat after{};
    bool have_after = ::fstat(fd, &after) == 0;
    ::close(fd);
    std::uint64_t a = static_cast<std::uint64_t>(before.st_blocks) * 512;
    std::uint64_t b = static_cast<std::uint64_t>(after.st_blocks) * 512;
    // Blocks are counted in units of 512 bytes. A pack whose punching failed half way adds nothing
    // to the total, and the comparison keeps the difference from wrapping.
    if (ok && have_after && a >= b) released += a - b;
  }
  return released;
}

// ---- Home's database operations ----

bool valid_database_identifier(std::string_view id) {
  // The identifier becomes part of a folder name, so the letters allowed leave out dots and
  // slashes.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The caller must hold mu_. keep_archive() comes here with the lock taken; calling database()
// instead would lock a timed_mutex twice in one thread.
Result<DatabaseState> Home::database_locked(std::string_view identifier) {
  if (!valid_database_identifier(identifier)) return broken();
  auto r = read_database_parts(database_folder(identifier));
  if (!r.ok()) return r.error();
  return DatabaseState{std::move(r->revision), std::move(r->records)};
}

Result<DatabaseState> Home::database(std::string_view identifier) {
  if (!valid_database_identifier(identifier)) return broken();
  std::lock_guard<std::timed_mutex> g(mu_);
  return database_locked(identifier);
}

Result<std::string> Home::database_answer(std::string_view identifier) {
  if (!valid_database_identifier(identifier)) return broken();
  std::lock_guard<std::timed_mutex> g(mu_);
  // Needs the qualified name, as the member function hides the free one.
  return home::database_answer(database_folder(identifier));
}

Result<std::string> Home::keep_database(std::string_view identifier, std::string_view body,
                                       const BodyDigest* digest) {
  if (!valid_database_identifier(identifier)) return broken();
  // mu_ is taken first and the folder lock inside the commit, the same order as in
  // release_dead_space().
  std::lock_guard<std::timed_mutex> g(mu_);
  return commit_database_parts(database_folder(identifier), body, digest);
}

Result<std::uint64_t> Home::release_dead_space() {
  std::string root = join_path(local_, "database");
  auto names = list_folder(root);
  if (!names.ok()) {
    struct stat st{};
    // Without a database folder there is nothing to release, which is not an error.
    if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) return std::uint64_t{0};
    return names.error();
  }
  std::uint64_t total = 0;
  for (auto& n : *names) {
    if (!n.ends_with(".parts")) continue;
    // Locked for one folder at a time, so other operations can get in between.
    std::lock_guard<std::timed_mutex> g(mu_);
    total += release_database_space(join_path(root, n));
  }
  return total;
}

// An empty optional means that the bytes are not an archive of this schema and the caller may
// treat them otherwise; a result means that they are one and were kept or refused.
std::optional<Result<void>> Home::keep_archive(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const JsonValue* schema = doc->find("schema");
  if (!schema || !schema->is_string() || schema->text != "quorvel.brindlow.archive.v1") return std::nullopt;
  Error refused = fail(kNotMemory);
  // Six members here and each expected name exactly once below leave no room for repeated or extra
  // ones, so find() has one answer for each.
  if (bytes.size() > 8192 || doc->members.size() != 6) return Result<void>(refused);
  static const char* names[6] = {"schema", "identity", "archive_database", "archive_revision", "payload_sha512",
                                 "parts"};
  for (const char* n : names)
    if (doc->count(n) != 1) return Result<void>(refused);
  const JsonValue* identity = doc->find("identity");
  const JsonValue* adb = doc->find("archive_database");
  const JsonValue* arev = doc->find("archive_revision");
  const JsonValue* payload = doc->find("payload_sha512");
  const JsonValue* parts = doc->find("parts");
  if (!identity->is_string() || !adb->is_string() || !arev->is_string() || !payload->is_string() ||
      !parts->is_array())
    return Result<void>(refused);
  std::string_view trimmed = identity->text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  // An identity of white space alone is refused, while the length limit applies to the text as it
  // came.
  if (trimmed.empty() || identity->text.size() > 128 || !is_lower_hex(payload->text, 128) ||
      parts->items.empty() || parts->items.size() > 32)
    return Result<void>(refused);
  // The archive's own database goes first, so it passes the same checks as the parts and may not
  // be listed among them again.
  std::vector<std::pair<std::string, std::string>> banks{{adb->text, arev->text}};
  for (auto& p : parts->items) {
    if (!p.is_object() || p.members.size() != 2 || p.count("database") != 1 || p.count("revision") != 1)
      return Result<void>(refused);
    const JsonValue* d = p.find("database");
    const JsonValue* r = p.find("revision");
    if (!d->is_string() || !r->is_string()) return Result<void>(refused);
    banks.emplace_back(d->text, r->text);
  }
  // Held from the first check to the write, so the revisions compared cannot change through this
  // Home before the archive is stored.
  std::lock_guard<std::timed_mutex> g(mu_);
  std::set<std::string> seen;
  for (auto& [db, rev] : banks) {
    if (!db.starts_with("archive_") || !is_lower_hex(std::string_view(db).substr(std::min<std::size_t>(8, db.size())), 64) ||
        !is_lower_hex(rev, 64) || !seen.insert(db).second)
      return Result<void>(refused);
    // Reads the whole database, so an archive is kept only if all parts and values still match
    // their hashes.
    auto state = database_locked(db);
    if (!state.ok()) return Result<void>(state.error());
    if (state->revision != rev || state->records.empty()) return Result<void>(refused);
  }
  // The loop above has limited this name to a fixed prefix and 64 hex digits, so it fits as a file
  // name.
  std::string path = join_path(join_path(synced_, "kept"), adb->text + ".archive.json");
  auto existing = read_optional(path, 1 << 16);
  if (!existing.ok()) return Result<void>(existing.error());
  if (existing->has_value()) {
    // Keeping the same archive again succeeds without a write; other bytes under the same name are
    // refused and never replace the kept file.
    if (**existing == bytes) return Result<void>();
    return Result<void>(refused);
  }
  return Result<void>(atomic_write(path, bytes));
}

}  // namespace quorvel::home
