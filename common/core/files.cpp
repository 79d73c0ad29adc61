/*
 * Creates, replaces, moves, reads and cleans up files through a FileOps object, whose calls return
 * a negative errno on failure. Writers fill a randomly named temporary in the target's own folder,
 * close it and only then move it to the final name, so a half-written file does not appear there.
 * Internal helpers mostly hand back a positive errno or 0, and the exported functions turn that
 * into coded errors such as FILE_EXISTS. FaultyFileOps wraps another FileOps, records the calls
 * and makes chosen ones fail, which lets each error path be run.
 */
#include "common/core/files.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "common/core/random.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The system call runs while the argument is evaluated, so errno still belongs to it when it is
// read here.
int neg_errno(int r) { return r < 0 ? -errno : r; }

class RealFileOps final : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return neg_errno(::open(path, flags, mode)); }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    // Byte counts stay in ssize_t; passing them through neg_errno would squeeze them into an int.
    ssize_t r = ::read(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    ssize_t r = ::write(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  int fstat(int fd, struct stat& st) override { return neg_errno(::fstat(fd, &st)); }
  int stat(const char* path, struct stat& st) override { return neg_errno(::stat(path, &st)); }
  int lstat(const char* path, struct stat& st) override { return neg_errno(::lstat(path, &st)); }
  int fsync(int fd) override { return neg_errno(::fsync(fd)); }
  int close(int fd) override { return neg_errno(::close(fd)); }
  int rename(const char* from, const char* to) override { return neg_errno(::rename(from, to)); }
  int rename_noreplace(const char* from, const char* to) override {
    // AT_FDCWD resolves relative paths against the current folder, as plain rename does.
    return neg_errno(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
  }
  int link(const char* from, const char* to) override { return neg_errno(::link(from, to)); }
  int unlink(const char* path) override { return neg_errno(::unlink(path)); }
  int mkdir(const char* path, mode_t mode) override { return neg_errno(::mkdir(path, mode)); }
  int fsync_dir(const char* path) override {
    // A folder is synced through a descriptor of its own; O_DIRECTORY makes the open fail for
    // anything else.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The error is taken before close runs, which could overwrite errno.
    int r = neg_errno(::fsync(fd));
    ::close(fd);
    return r;
  }
};

Error io_error(int err) { return fail("FILE_IO", std::generic_category().message(err)); }

// Only "exists" and "not found" get codes of their own; other errors become FILE_IO with the
// system's message.
Error map_error(int err) {
  if (err == EEXIST) return fail("FILE_EXISTS");
  if (err == ENOENT) return fail("FILE_NOT_FOUND");
  return io_error(err);
}

// ENOENT on creating a temporary means the folder is missing.
Error temp_open_error(int err) { return err == ENOENT ? fail("FILE_NOT_FOUND") : io_error(err); }

std::string random_hex16() {
  static const char* hex = "0123456789abcdef";
  std::uint8_t b[8];
  random_fill(b);
  std::string out;
  out.reserve(16);
  for (auto v : b) {
    out.push_back(hex[v >> 4]);
    out.push_back(hex[v & 15]);
  }
  return out;
}

// Folder and last component of a file path; false when there is no usable name.
bool split_path(const fs::path& path, fs::path& dir, std::string& name) {
  name = path.filename().string();
  // "a/b/" has an empty filename, and "." or ".." name folders, so there is no name to build a
  // temporary from.
  if (name.empty() || name == "." || name == "..") return false;
  dir = path.parent_path();
  // A bare "x.txt" has no parent part; "." gives the later folder sync something to open.
  if (dir.empty()) dir = ".";
  return true;
}

// O_CREAT with O_EXCL refuses a name that exists, even as a dangling link, so the descriptor
// always belongs to a newly made file.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

// Opens a fresh temporary "<name><marker>-<hex>" next to the target; the
// random part keeps two writers off each other's half-written files.
int open_random_temp(FileOps& ops, const fs::path& dir, const std::string& name, fs::path& temp,
                     std::string_view marker = ".tmp") {
  // Starting at -EEXIST lets the loop run its first round. Only a name clash leads to another try;
  // a descriptor or any other error ends it, and after eight clashes -EEXIST is returned.
  int fd = -EEXIST;
  for (int attempt = 0; attempt < 8 && fd == -EEXIST; ++attempt) {
    temp = dir / (name + std::string(marker) + "-" + random_hex16());
    // Mode 0600 applies from creation, so the content is at no time open to group or others.
    fd = ops.open(temp.c_str(), kWriteFlags, 0600);
  }
  return fd;
}

// Fills an open temporary and closes it; removes it on failure.
int finish_temp(FileOps& ops, int fd, const fs::path& temp, ByteView bytes, bool sync) {
  int err = write_all(fd, bytes, ops);
  // The data is synced before the caller renames, so that after a crash the final name does not
  // point at content that never reached the disk.
  if (err == 0 && sync) {
    int r = ops.fsync(fd);
    if (r < 0) err = -r;
  }
  // Runs even after a failed write so that the descriptor is released, but its error counts only
  // if nothing failed earlier. A delayed write error may show up first here.
  int c = ops.close(fd);
  if (err == 0 && c < 0 && c != -EINTR) err = -c;  // Linux releases the descriptor on EINTR
  if (err != 0) ops.unlink(temp.c_str());
  return err;
}

// Moves without replacing. On failure `from` is still there and `to` is untouched.
int move_noreplace_raw(FileOps& ops, const fs::path& from, const fs::path& to) {
  int r = ops.rename_noreplace(from.c_str(), to.c_str());
  // EINVAL and ENOSYS mean the flag is not supported and lead to the fallback. Any other result is
  // final: 0 stays 0, and -EEXIST becomes EEXIST.
  if (r != -EINVAL && r != -ENOSYS) return -r;
  // No RENAME_NOREPLACE here: a hard link fails the same way on an existing name.
  r = ops.link(from.c_str(), to.c_str());
  if (r < 0) return -r;
  // Until this succeeds the file has both names. If it fails, dropping the new name brings back
  // the starting state.
  r = ops.unlink(from.c_str());
  if (r < 0) {
    ops.unlink(to.c_str());
    return -r;
  }
  return 0;
}

template <class Buffer>
Result<Buffer> read_bounded(const fs::path& path, std::size_t max_bytes, FileOps& ops) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Such files are turned away by the type check
  // below.
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) return map_error(-fd);
  // Closes the descriptor on every return from here on. The result is ignored because nothing was
  // written.
  struct Closer {
    FileOps& ops;
    int fd;
    ~Closer() { ops.close(fd); }
  } closer{ops, fd};

  struct stat st{};
  // Asks about the open descriptor, not the path, so the checks concern the very file that is read
  // even if the name is replaced meanwhile.
  if (int r = ops.fstat(fd, st); r < 0) return io_error(-r);
  if (!S_ISREG(st.st_mode)) return fail("FILE_IO", "not a regular file");
  // The size serves only as a first guess and an early refusal, since the file can still grow or
  // shrink.
  auto hinted = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  if (hinted > max_bytes) return fail("FILE_TOO_LARGE");

  // One byte past the bound tells a file that grew while being read.
  const std::size_t cap = max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  Buffer buf;
  // The extra byte leaves room for the read that reports the end: a 100-byte file gets 101 bytes,
  // and the second read returns 0 without growing the buffer.
  buf.resize(std::min<std::size_t>(static_cast<std::size_t>(hinted) + 1, cap));
  std::size_t len = 0;
  for (;;) {
    // A read with no room left would return 0 and look like the end of the file, so the buffer has
    // to grow first.
    if (len == buf.size()) {
      if (len >= cap) return fail("FILE_TOO_LARGE");
      // Doubles, but adds at least 4096, so 101 goes to 4197. Past half of cap it jumps straight
      // to cap, which also keeps len * 2 from overflowing.
      std::size_t grown = len > cap / 2 ? cap : std::max<std::size_t>(len * 2, len + 4096);
      buf.resize(std::min(grown, cap));
    }
    ssize_t n = ops.read(fd, buf.data() + len, buf.size() - len);
    if (n == -EINTR) continue;
    if (n < 0) return io_error(static_cast<int>(-n));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > max_bytes) return fail("FILE_TOO_LARGE");
  // Cuts off the spare room so that the result holds exactly the bytes read.
  buf.resize(len);
  return buf;
}

}  // namespace

// Returns 0 or a positive errno. A write may take fewer bytes than offered, so each round resumes
// at done; after an error, the first part may already be in the file. Empty input makes no write
// call.
int write_all(int fd, ByteView bytes, FileOps& ops) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;  // no progress: give up rather than spin
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

FileOps& real_file_ops() {
  // Built on the first call and shared afterwards, which works because RealFileOps has no state.
  static RealFileOps ops;
  return ops;
}

// ---- FaultyFileOps ----

std::string_view op_name(FaultyFileOps::Op op) {
  using Op = FaultyFileOps::Op;
  switch (op) {
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::fstat: return "fstat";
    case Op::stat: return "stat";
    case Op::lstat: return "lstat";
    case Op::fsync: return "fsync";
    case Op::close: return "close";
    case Op::rename: return "rename";
    case Op::rename_noreplace: return "rename_noreplace";
    case Op::link: return "link";
    case Op::unlink: return "unlink";
    case Op::mkdir: return "mkdir";
    case Op::fsync_dir: return "fsync_dir";
  }
  return "?";
}

// Position nth counts from now and from zero, among calls of this op only. After two writes, nth =
// 1 gives position 2 + 1 = 3: the third write passes and the fourth fails.
void FaultyFileOps::fail(Op op, int err, int nth) {
  rules_.push_back({false, op, static_cast<std::size_t>(calls(op) + nth), err});
}

void FaultyFileOps::fail_call(int nth, int err) {
  // Counts calls of every kind; because any is true, the op stored here is not looked at.
  rules_.push_back({true, Op::open, trace_.size() + static_cast<std::size_t>(nth), err});
}

int FaultyFileOps::calls(Op op) const {
  // Calls that were made to fail are in the trace too, so they count.
  return static_cast<int>(std::count(trace_.begin(), trace_.end(), op));
}

// Records the call and returns the errno to inject, or 0 to go ahead. Both positions are taken
// before the call joins the trace, so the very first call is number 0.
int FaultyFileOps::check(Op op) {
  const std::size_t total = trace_.size();
  const auto own = static_cast<std::size_t>(calls(op));
  trace_.push_back(op);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    bool hit = it->any ? it->at == total : (it->op == op && it->at == own);
    if (hit) {
      int err = it->err;
      // Each rule fires once. The errno is copied out beforehand because erasing ends the entry,
      // and the loop is left at once because the iterator is no longer valid.
      rules_.erase(it);
      return err;
    }
  }
  return 0;
}

int FaultyFileOps::open(const char* path, int flags, mode_t mode) {
  // An injected failure returns before the inner call, so the real operation does not happen. The
  // other wrappers do the same, except close.
  if (int e = check(Op::open)) return -e;
  return inner_.open(path, flags, mode);
}
ssize_t FaultyFileOps::read(int fd, void* buf, std::size_t n) {
  if (int e = check(Op::read)) return -e;
  return inner_.read(fd, buf, n);
}
ssize_t FaultyFileOps::write(int fd, const void* buf, std::size_t n) {
  if (int e = check(Op::write)) return -e;
  // Forces short writes, which drives the resume loop in write_all; 0 means no limit.
  if (max_write_ != 0) n = std::min(n, max_write_);
  return inner_.write(fd, buf, n);
}
int FaultyFileOps::fstat(int fd, struct stat& st) {
  if (int e = check(Op::fstat)) return -e;
  return inner_.fstat(fd, st);
}
int FaultyFileOps::stat(const char* path, struct stat& st) {
  if (int e = check(Op::stat)) return -e;
  return inner_.stat(path, st);
}
int FaultyFileOps::lstat(const char* path, struct stat& st) {
  if (int e = check(Op::lstat)) return -e;
  return inner_.lstat(path, st);
}
int FaultyFileOps::fsync(int fd) {
  if (int e = check(Op::fsync)) return -e;
  return inner_.fsync(fd);
}
int FaultyFileOps::close(int fd) {
  // The inner close runs even when a failure is injected, otherwise the descriptor would leak. The
  // injected error then wins over the real result.
  int e = check(Op::close);
  int r = inner_.close(fd);
  return e != 0 ? -e : r;
}
int FaultyFileOps::rename(const char* from, const char* to) {
  if (int e = check(Op::rename)) return -e;
  return inner_.rename(from, to);
}
int FaultyFileOps::rename_noreplace(const char* from, const char* to) {
  if (int e = check(Op::rename_noreplace)) return -e;
  return inner_.rename_noreplace(from, to);
}
int FaultyFileOps::link(const char* from, const char* to) {
  if (int e = check(Op::link)) return -e;
  return inner_.link(from, to);
}
int FaultyFileOps::unlink(const char* path) {
  if (int e = check(Op::unlink)) return -e;
  return inner_.unlink(path);
}
int FaultyFileOps::mkdir(const char* path, mode_t mode) {
  if (int e = check(Op::mkdir)) return -e;
  return inner_.mkdir(path, mode);
}
int FaultyFileOps::fsync_dir(const char* path) {
  if (int e = check(Op::fsync_dir)) return -e;
  return inner_.fsync_dir(path);
}

// ---- writes ----

Result<void> create_new_file(const fs::path& path, ByteView bytes, FileOps& ops) {
  fs::path dir;
  std::string name;
  if (!split_path(path, dir, name)) return io_error(EINVAL);

  fs::path temp;
  int fd = open_random_temp(ops, dir, name, temp);
  // Uses temp_open_error so that clashes among temporary names are not reported as FILE_EXISTS,
  // which is meant for the target.
  if (fd < 0) return temp_open_error(-fd);
  if (int err = finish_temp(ops, fd, temp, bytes, true)) return io_error(err);

  // The target's existence is checked by the move itself, so a file that appears while the
  // temporary is being written is still not overwritten.
  if (int err = move_noreplace_raw(ops, temp, path)) {
    ops.unlink(temp.c_str());
    return err == EEXIST ? fail("FILE_EXISTS") : io_error(err);
  }
  if (int r = ops.fsync_dir(dir.c_str()); r < 0) {
    // Not known to be durable: take it back so that the caller's retry starts clean.
    ops.unlink(path.c_str());
    return io_error(-r);
  }
  return {};
}

Result<void> replace_file(const fs::path& path, ByteView bytes, const ReplaceOptions& options,
                          FileOps& ops) {
  fs::path dir;
  std::string name;
  if (!split_path(path, dir, name)) return io_error(EINVAL);

  // A slash in the suffix would put the temporary in a different folder from the target.
  if (options.temp_suffix.find('/') != std::string::npos) return io_error(EINVAL);
  fs::path temp;
  int fd = open_random_temp(ops, dir, name, temp, options.temp_suffix.empty() ? ".tmp" : options.temp_suffix);
  if (fd < 0) return temp_open_error(-fd);
  if (int err = finish_temp(ops, fd, temp, bytes, options.sync_file)) return io_error(err);

  // The rename swaps the whole file in one step: readers get either the old content or the new.
  // The result is the temporary itself, so it has that file's mode and not the old one's.
  if (int r = ops.rename(temp.c_str(), path.c_str()); r < 0) {
    ops.unlink(temp.c_str());
    return io_error(-r);
  }
  if (options.sync_dir) {
    // The new content is already in place here and the old is gone, so unlike create_new_file an
    // error is reported without undoing anything.
    if (int r = ops.fsync_dir(dir.c_str()); r < 0) return io_error(-r);
  }
  return {};
}

Result<void> move_no_replace(const fs::path& from, const fs::path& to, FileOps& ops) {
  // Returns without syncing either folder.
  if (int err = move_noreplace_raw(ops, from, to)) return map_error(err);
  return {};
}

// The original name stays in front: "a.db" with label "bad" becomes "a.db.bad-" and 16 hex digits.
std::string quarantine_name(std::string_view name, std::string_view label) {
  std::string out(name);
  out += '.';
  out += label;
  out += '-';
  out += random_hex16();
  return out;
}

Result<fs::path> move_aside(const fs::path& path, std::string_view label, FileOps& ops) {
  fs::path dir;
  std::string name;
  if (!split_path(path, dir, name)) return io_error(EINVAL);
  // A slash would lead into another folder, and a NUL would cut the path short when it is passed
  // as a C string.
  if (label.empty() || label.find('/') != std::string_view::npos ||
      label.find('\0') != std::string_view::npos)
    return io_error(EINVAL);

  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path target = dir / quarantine_name(name, label);
    int err = move_noreplace_raw(ops, path, target);
    // A clash leaves the source where it was, so the next round can simply try a new random name.
    if (err == EEXIST) continue;
    if (err != 0) return map_error(err);
    // Comes after the move, so on an error the file already has its new name.
    if (int r = ops.fsync_dir(dir.c_str()); r < 0) return io_error(-r);
    return target;
  }
  return io_error(EEXIST);
}

// ---- folders ----

Result<void> ensure_private_dir(const fs::path& dir_in, DirCheck check, FileOps& ops) {
  fs::path dir = dir_in.lexically_normal();
  // The first test leaves "/" alone, which has no filename either.
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" -> "a/b"
  if (dir.empty()) return io_error(EINVAL);

  // Walk up to the first folder that exists, then create downwards.
  std::vector<fs::path> missing;
  struct stat st{};
  for (fs::path cur = dir;;) {
    int r = ops.stat(cur.c_str(), st);
    if (r == 0) {
      if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
      break;
    }
    // Only a missing folder lets the walk go on; a permission error, for example, ends it.
    if (r != -ENOENT) return io_error(-r);
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    // A relative "a/b" stops at "a", whose parent is empty, and an absolute path stops at "/",
    // which is its own parent.
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  // The list runs from deepest to highest, so it is read backwards. For "a/b/c" with only "a"
  // present, "a/b" is made before "a/b/c".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int r = ops.mkdir(it->c_str(), 0700);
    if (r == -EEXIST) {  // someone else made it meanwhile
      if (int s = ops.stat(it->c_str(), st); s < 0) return io_error(-s);
      if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
      continue;
    }
    if (r < 0) return io_error(-r);
    fs::path parent = it->parent_path();
    if (parent.empty()) parent = ".";
    // A new folder is an entry in its parent, so it is the parent that must be synced for it to
    // last.
    if (int s = ops.fsync_dir(parent.c_str()); s < 0) return io_error(-s);
  }

  // Looks at the final folder only, whether it was just made or already there. Permissions are
  // checked but not changed.
  if (check == DirCheck::private_owner) {
    if (int r = ops.stat(dir.c_str(), st); r < 0) return io_error(-r);
    if (st.st_uid != ::geteuid()) return fail("FILE_NOT_PRIVATE", "owner");
    // Any group or other bit is refused: 0750 & 077 leaves 050, reported as "mode 0750".
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return fail("FILE_NOT_PRIVATE", std::string("mode ") + mode);
    }
  }
  return {};
}

// ---- reads ----

Result<Bytes> read_file(const fs::path& path, std::size_t max_bytes, FileOps& ops) {
  return read_bounded<Bytes>(path, max_bytes, ops);
}

// Differs from read_file only in the buffer, so the content is read straight into a SecretBytes.
Result<SecretBytes> read_secret_file(const fs::path& path, std::size_t max_bytes, FileOps& ops) {
  return read_bounded<SecretBytes>(path, max_bytes, ops);
}

// ---- cleanup ----

Result<std::size_t> remove_stale_temp_files(const fs::path& dir, std::chrono::seconds older_than,
                                            std::string_view pattern, const Clock& clock,
                                            FileOps& ops) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return map_error(ec.value());

  const std::string pat(pattern);
  const std::int64_t now = clock.now_ms();
  const std::int64_t max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(older_than).count();
  std::size_t removed = 0;
  // On an error, increment turns the iterator into the end iterator; the loop stops and the check
  // after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (::fnmatch(pat.c_str(), p.filename().c_str(), 0) != 0) continue;
    struct stat st{};
    // lstat does not follow links, so a link is skipped even when it points to a regular file. An
    // entry that vanished since it was listed is skipped too.
    if (ops.lstat(p.c_str(), st) < 0 || !S_ISREG(st.st_mode)) continue;
    // Saturating: a far-future or far-past time must not overflow.
    std::int64_t mtime_ms = 0, age_ms = 0;
    // Converts to milliseconds: 5 s and 250,000,000 ns give 5250. On overflow the sign of the
    // seconds picks the limit.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &mtime_ms) ||
        __builtin_add_overflow(mtime_ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000), &mtime_ms))
      mtime_ms = st.st_mtim.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
    // This subtraction overflows only when the signs differ, so the sign of now tells which way. A
    // file from the far past gets the greatest age.
    if (__builtin_sub_overflow(now, mtime_ms, &age_ms))
      age_ms = now < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // A file exactly at the limit is kept. A time in the future gives a negative age, so it is
    // kept for any limit of zero or more.
    if (age_ms <= max_age_ms) continue;
    // A failed removal is not counted and does not stop the sweep.
    if (ops.unlink(p.c_str()) == 0) ++removed;
  }
  if (ec) return io_error(ec.value());
  return removed;
}

}  // namespace quorvel
