/*
 * Runs the file functions against a real temporary folder and then looks at what is left there:
 * names, content and permission bits. The fixture gives each test a folder of its own. Calls reach
 * the kernel through FaultyFileOps, or through small FileOps subclasses that bend a single answer,
 * so a test can break one chosen step and compare the recorded order of calls. Fault rules are
 * registered before the call under test and are used up when they fire, which is why loops build a
 * new FaultyFileOps per round. Seeded randomness makes temporary names predictable, and
 * ManualClock does the same for file ages.
 */
#include "common/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/random.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Op = FaultyFileOps::Op;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Tests compare the full listing of dir_ with the expected names, so a forgotten temporary fails a
// test even when the target file itself is right. Anything a test creates must therefore lie below
// dir_ and be counted in the expected set.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and dir_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown and hiding the
    // result of the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path p(const std::string& name) const { return dir_ / name; }

  // Lists one level only, with folders and symlinks included by name. The set makes the comparison
  // independent of the order in which the filesystem returns entries.
  std::set<std::string> listing(const fs::path& d) const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> listing() const { return listing(dir_); }

  // Creates or truncates the file. The stream is a temporary that is destroyed at the end of its
  // statement, so the text is flushed and the file closed before chmod runs. The explicit chmod
  // gives the exact mode whatever the umask is.
  static void put(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A missing file and an empty one both come back as an empty string, so tests that care about
  // existence also check listing() or fs::exists.
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so a symlink answers with its own mode, and keeps the setuid, setgid and sticky
  // bits along with the nine permission bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Sets access and modification time to the same whole second. AT_SYMLINK_NOFOLLOW ages a link
  // itself; without it, the call on a symlink would change the file it points to.
  static void set_mtime(const fs::path& path, std::int64_t seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path dir_;
};

// ---- create_new_file ----

TEST_F(FilesTest, CreateNewFileWritesDurablyInOrder) {
  // No rule is registered here, so the calls pass through to the real system and are merely
  // recorded.
  FaultyFileOps ops;
  ASSERT_TRUE(create_new_file(p("f"), as_bytes("hello"), ops).ok());
  EXPECT_EQ(get(p("f")), "hello");
  EXPECT_EQ(mode_of(p("f")), 0600u);
  EXPECT_EQ(listing(), std::set<std::string>{"f"});
  // Content reaches the disk before the name does, and the name before we answer.
  EXPECT_THAT(ops.trace(), ElementsAre(Op::open, Op::write, Op::fsync, Op::close,
                                       Op::rename_noreplace, Op::fsync_dir));
}

TEST_F(FilesTest, CreateNewFileRefusesExistingTarget) {
  put(p("f"), "old");
  auto r = create_new_file(p("f"), as_bytes("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_EXISTS");
  // The old content and the one-name listing together show that the refusal neither touched the
  // target nor left a temporary beside it.
  EXPECT_EQ(get(p("f")), "old");
  EXPECT_EQ(listing(), std::set<std::string>{"f"});
}

TEST_F(FilesTest, CreateNewFileFailingAtAnyStepLeavesNothing) {
  // A run without faults measures how many system calls a successful create makes. The loop then
  // fails call 0, call 1 and so on, so a step added to create_new_file later is covered without
  // editing this test.
  FaultyFileOps probe;
  ASSERT_TRUE(create_new_file(p("probe"), as_bytes("x"), probe).ok());
  ASSERT_TRUE(fs::remove(p("probe")));
  const int steps = static_cast<int>(probe.trace().size());

  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE(std::string("failing ") + std::string(op_name(probe.trace()[k])));
    FaultyFileOps ops;
    // Counts calls of any kind, so k is the position in the probe's trace. The two runs stay
    // aligned because they make the same calls up to the failing one.
    ops.fail_call(k, EIO);
    auto r = create_new_file(p("f"), as_bytes("content"), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "FILE_IO: Input/output error");
    // Holds for the last step as well: when the folder fsync fails, the file already has its final
    // name and must be removed again. It also gives the next round an empty folder to start from.
    EXPECT_TRUE(listing().empty());
  }
}

TEST_F(FilesTest, CreateNewFileReportsErrnoText) {
  // Each case fails one operation with one errno and names the text expected for it. ENOENT and
  // EEXIST map to codes of their own, while the others keep the system's message behind the
  // FILE_IO prefix.
  struct Case {
    Op op;
    int err;
    const char* text;
  } cases[] = {
      {Op::write, ENOSPC, "FILE_IO: No space left on device"},
      {Op::open, EACCES, "FILE_IO: Permission denied"},
      {Op::open, ENOENT, "FILE_NOT_FOUND"},
      {Op::rename_noreplace, EEXIST, "FILE_EXISTS"},  // target appeared after the temporary was written
      {Op::fsync, EIO, "FILE_IO: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FaultyFileOps ops;
    ops.fail(c.op, c.err);
    auto r = create_new_file(p("f"), as_bytes("x"), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(listing().empty());
  }
}

TEST_F(FilesTest, CreateNewFileInMissingFolderIsNotFound) {
  auto r = create_new_file(p("nope/f"), as_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_NOT_FOUND");
  // Appending an empty component yields a path that ends in a separator and has no file name, so
  // there is nothing to derive a temporary name from.
  EXPECT_FALSE(create_new_file(dir_ / "", as_bytes("x")).ok());  // no file name
}

TEST_F(FilesTest, CreateNewFileFallsBackToLinkWithoutNoReplace) {
  // Both errnos mean that the no-replace rename is not available, and either one must lead to link
  // plus unlink. Other errors, such as the EIO used above, are reported instead.
  for (int err : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(err);
    // Clears the file left by the previous round; in the first round there is nothing to remove,
    // which fs::remove accepts.
    fs::remove(p("f"));
    FaultyFileOps ops;
    ops.fail(Op::rename_noreplace, err);
    ASSERT_TRUE(create_new_file(p("f"), as_bytes("linked"), ops).ok());
    EXPECT_EQ(get(p("f")), "linked");
    EXPECT_EQ(listing(), std::set<std::string>{"f"});
    EXPECT_EQ(ops.calls(Op::link), 1);

    // The fallback refuses an existing target too.
    FaultyFileOps again;
    // The first rule was used up by the first create, and this is a new object, so the fallback
    // has to be forced again. The link call then meets the existing name and fails by itself.
    again.fail(Op::rename_noreplace, err);
    auto r = create_new_file(p("f"), as_bytes("other"), again);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "FILE_EXISTS");
    EXPECT_EQ(get(p("f")), "linked");
    EXPECT_EQ(listing(), std::set<std::string>{"f"});
  }
}

TEST_F(FilesTest, CreateNewFileFallbackRollsBackWhenTemporaryCannotBeUnlinked) {
  FaultyFileOps ops;
  // After the link succeeds, the same file has two names, the temporary and the target. The unlink
  // rule fires once, so the cleanup calls that follow work and both names must be gone at the end.
  ops.fail(Op::rename_noreplace, EINVAL);
  ops.fail(Op::unlink, EIO);  // the unlink of the temporary after the link
  auto r = create_new_file(p("f"), as_bytes("x"), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(listing().empty());
}

TEST_F(FilesTest, CreateNewFileSkipsTakenTemporaryName) {
  // With the same seed, quarantine_name(.., "tmp") yields the first temporary name.
  std::string first;
  {
    // The inner block ends the first seeded scope before a second generator starts from the same
    // seed. Sharing one generator would continue its sequence, and create_new_file would pick a
    // different name without any collision.
    SeededRandom seeded(7);
    ScopedRandom scope(seeded);
    first = quarantine_name("f", "tmp");
  }
  // Occupies the predicted name, so the exclusive open fails on the first try and the create has
  // to draw another name. The foreign file must keep its content and its name.
  put(p(first), "someone else's");
  SeededRandom seeded(7);
  ScopedRandom scope(seeded);
  ASSERT_TRUE(create_new_file(p("f"), as_bytes("mine")).ok());
  EXPECT_EQ(get(p("f")), "mine");
  EXPECT_EQ(get(p(first)), "someone else's");
  EXPECT_EQ(listing(), (std::set<std::string>{"f", first}));
}

TEST_F(FilesTest, WritesSurviveShortWritesAndInterrupts) {
  Bytes big = random_bytes(100'000);
  FaultyFileOps ops;
  // With at most 4093 bytes a call, 24 full writes carry 98,232 bytes and a 25th carries the
  // remaining 1,768. The interrupted attempt is recorded too, giving 26 write calls, hence the
  // check for more than 25.
  ops.limit_writes(4093);
  ops.fail(Op::write, EINTR, 3);
  ASSERT_TRUE(create_new_file(p("big"), big, ops).ok());
  auto back = read_file(p("big"), big.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, big);
  EXPECT_GT(ops.calls(Op::write), 25);

  // An empty view must still produce a file, even though there is nothing to write.
  ASSERT_TRUE(create_new_file(p("empty"), {}).ok());
  EXPECT_EQ(fs::file_size(p("empty")), 0u);
}

// ---- replace_file ----

TEST_F(FilesTest, ReplaceFileSwapsContentAndMakesItPrivate) {
  put(p("f"), "old", 0644);
  FaultyFileOps ops;
  ASSERT_TRUE(replace_file(p("f"), as_bytes("new"), {}, ops).ok());
  EXPECT_EQ(get(p("f")), "new");
  // The old file had mode 0644. The rename puts a new file in its place, so the mode comes from
  // the temporary and not from the file it replaces.
  EXPECT_EQ(mode_of(p("f")), 0600u);
  EXPECT_EQ(listing(), std::set<std::string>{"f"});
  EXPECT_THAT(ops.trace(), ElementsAre(Op::open, Op::write, Op::fsync, Op::close, Op::rename, Op::fsync_dir));

  ASSERT_TRUE(replace_file(p("fresh"), as_bytes("made"), {}).ok());  // no old file: plain create
  EXPECT_EQ(get(p("fresh")), "made");
}

TEST_F(FilesTest, ReplaceFileFailingAtAnyStepKeepsOldOrNewContent) {
  put(p("f"), "old");
  FaultyFileOps probe;
  ASSERT_TRUE(replace_file(p("f"), as_bytes("old"), {}, probe).ok());
  const auto& steps = probe.trace();
  // Finds the step that makes the new content visible. In the trace open, write, fsync, close,
  // rename, fsync_dir it is index 4, so only k = 5 may leave the new text behind.
  std::size_t rename_at = 0;
  while (steps[rename_at] != Op::rename) ++rename_at;

  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(std::string("failing ") + std::string(op_name(steps[k])));
    // Restores the starting content for each round, so that what is read afterwards can only come
    // from this round's call.
    put(p("f"), "old");
    FaultyFileOps ops;
    ops.fail_call(static_cast<int>(k), EIO);
    auto r = replace_file(p("f"), as_bytes("new"), {}, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "FILE_IO: Input/output error");
    // Only a failure after the rename (the folder fsync) leaves the new content.
    EXPECT_EQ(get(p("f")), k > rename_at ? "new" : "old");
    EXPECT_EQ(listing(), std::set<std::string>{"f"});
  }
}

TEST_F(FilesTest, ReplaceFileOptionsChooseTemporaryAndFlushes) {
  // The braces fill ReplaceOptions in order: temp_suffix, sync_file, sync_dir. The expected trace
  // loses exactly the fsync or fsync_dir that is switched off, while the other calls keep their
  // order.
  struct Case {
    const char* name;
    ReplaceOptions options;
    std::vector<Op> trace;
  } cases[] = {
      {"marked sibling, no file flush",
       {".next", false, true},
       {Op::open, Op::write, Op::close, Op::rename, Op::fsync_dir}},
      {"marked sibling, no flush at all",
       {".next", false, false},
       {Op::open, Op::write, Op::close, Op::rename}},
      {"random sibling, no folder flush",
       {"", true, false},
       {Op::open, Op::write, Op::fsync, Op::close, Op::rename}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(p("keyring"), "old");
    // Another writer's half-written temporary of the old fixed name.
    put(p("keyring.next"), "another writer");
    FaultyFileOps ops;
    ASSERT_TRUE(replace_file(p("keyring"), as_bytes("new"), c.options, ops).ok());
    EXPECT_EQ(get(p("keyring")), "new");
    // Comparing the whole trace also shows that no unlink was issued, so the foreign file was not
    // even tried.
    EXPECT_EQ(ops.trace(), c.trace);
    // It is neither removed nor renamed into place.
    EXPECT_EQ(listing(), (std::set<std::string>{"keyring", "keyring.next"}));
    EXPECT_EQ(get(p("keyring.next")), "another writer");
    fs::remove(p("keyring.next"));
  }
}

TEST_F(FilesTest, ReplaceFileWithFixedSiblingCleansUpOnFailure) {
  put(p("keyring"), "old");
  FaultyFileOps ops;
  // The disk fills up after the temporary was opened, so there is a partial file to remove. The
  // old keyring has to survive because the rename is not reached.
  ops.fail(Op::write, ENOSPC);
  auto r = replace_file(p("keyring"), as_bytes("new"), {".next", false, true}, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_IO: No space left on device");
  EXPECT_EQ(get(p("keyring")), "old");
  EXPECT_EQ(listing(), std::set<std::string>{"keyring"});

  // Two writers at once each use a temporary of their own.
  FaultyFileOps first, second;
  // Each call picks its own random suffix after the marker, so the listing below holds just the
  // target, with the content of the later call.
  ASSERT_TRUE(replace_file(p("keyring"), as_bytes("one"), {".next", false, true}, first).ok());
  ASSERT_TRUE(replace_file(p("keyring"), as_bytes("two"), {".next", false, true}, second).ok());
  EXPECT_EQ(get(p("keyring")), "two");
  EXPECT_EQ(listing(), std::set<std::string>{"keyring"});
}

// Far-future file times and far-past clocks saturate instead of overflowing.
TEST_F(FilesTest, RemoveStaleTempFilesSaturatesTimeArithmetic) {
  // Forwards each call to the real operations and changes only what lstat reports, which is where
  // the cleanup gets a file's modification time.
  struct FarFuture final : FileOps {
    FileOps& real = real_file_ops();
    int open(const char* path, int flags, mode_t mode) override { return real.open(path, flags, mode); }
    ssize_t read(int fd, void* buf, std::size_t n) override { return real.read(fd, buf, n); }
    ssize_t write(int fd, const void* buf, std::size_t n) override { return real.write(fd, buf, n); }
    int fstat(int fd, struct stat& st) override { return real.fstat(fd, st); }
    int stat(const char* path, struct stat& st) override { return real.stat(path, st); }
    int lstat(const char* path, struct stat& st) override {
      int r = real.lstat(path, st);
      // With a 64-bit time_t this is about 4.6e18 seconds. Multiplying it by 1000 to get
      // milliseconds would pass the largest 64-bit value, about 9.2e18, so the conversion has to
      // saturate.
      st.st_mtim.tv_sec = std::numeric_limits<time_t>::max() / 2;
      return r;
    }
    int fsync(int fd) override { return real.fsync(fd); }
    int close(int fd) override { return real.close(fd); }
    int rename(const char* from, const char* to) override { return real.rename(from, to); }
    int rename_noreplace(const char* from, const char* to) override { return real.rename_noreplace(from, to); }
    int link(const char* from, const char* to) override { return real.link(from, to); }
    int unlink(const char* path) override { return real.unlink(path); }
    int mkdir(const char* path, mode_t mode) override { return real.mkdir(path, mode); }
    int fsync_dir(const char* path) override { return real.fsync_dir(path); }
  } future;
  put(p("a.tmp-0123456789abcdef"), "x");
  ManualClock clock(now_ms());
  auto n = remove_stale_temp_files(dir_, std::chrono::seconds(60), kTempFilePattern, clock, future);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // Subtracting the 60 seconds from the smallest possible clock value would wrap round to a huge
  // positive limit and make the file look old. Saturating keeps it in place.
  ManualClock before_time(std::numeric_limits<std::int64_t>::min());
  n = remove_stale_temp_files(dir_, std::chrono::seconds(60), kTempFilePattern, before_time);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // The same file is still there because both earlier calls kept it. Against the latest possible
  // time it counts as stale, so this call removes one.
  ManualClock end_of_time(std::numeric_limits<std::int64_t>::max());
  n = remove_stale_temp_files(dir_, std::chrono::seconds(60), kTempFilePattern, end_of_time);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

// ---- move aside ----

TEST_F(FilesTest, QuarantineNameForm) {
  EXPECT_THAT(quarantine_name("keyring.db", "corrupt"), MatchesRegex(R"(keyring\.db\.corrupt-[0-9a-f]{16})"));
  // The suffix holds 16 random hex digits, 64 bits, so two equal names in a row are not a
  // practical concern.
  EXPECT_NE(quarantine_name("a", "b"), quarantine_name("a", "b"));
}

TEST_F(FilesTest, MoveAsideKeepsContentUnderNewName) {
  put(p("store.db"), "damaged");
  FaultyFileOps ops;
  auto moved = move_aside(p("store.db"), "corrupt", ops);
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(moved->parent_path(), dir_);
  EXPECT_THAT(moved->filename().string(), MatchesRegex(R"(store\.db\.corrupt-[0-9a-f]{16})"));
  EXPECT_EQ(get(*moved), "damaged");
  EXPECT_FALSE(fs::exists(p("store.db")));
  // The folder fsync has to be the last call; an earlier one would not cover the rename.
  EXPECT_EQ(ops.trace().back(), Op::fsync_dir);

  fs::create_directory(p("folder"));
  EXPECT_TRUE(move_aside(p("folder"), "old").ok());
}

TEST_F(FilesTest, MoveAsideNeverReplacesAnExistingName) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link fallback" : "renameat2");
    // Starts each round with an empty folder, since the quarantined files of the first round would
    // upset the count of two names below.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string first;
    {
      SeededRandom seeded(3);
      ScopedRandom scope(seeded);
      // Predicts the name move_aside will try first. Seeding again with the same value further
      // down makes that first try collide with the file placed here.
      first = quarantine_name("f", "bad");
    }
    put(p(first), "earlier quarantine");
    put(p("f"), "now damaged");

    SeededRandom seeded(3);
    ScopedRandom scope(seeded);
    FaultyFileOps ops;
    if (fallback) {
      // Both rules count from the same moment: one hits the try on the taken name, the other the
      // retry with a new suffix. With a single rule the retry would use the ordinary rename and
      // leave the fallback's success path untested.
      ops.fail(Op::rename_noreplace, EINVAL);
      ops.fail(Op::rename_noreplace, EINVAL, 1);
    }
    auto moved = move_aside(p("f"), "bad", ops);
    ASSERT_TRUE(moved.ok()) << moved.error().text;
    EXPECT_NE(moved->filename().string(), first);
    EXPECT_EQ(get(p(first)), "earlier quarantine");
    EXPECT_EQ(get(*moved), "now damaged");
    EXPECT_EQ(listing().size(), 2u);
  }
}

TEST_F(FilesTest, MoveAsideErrors) {
  auto missing = move_aside(p("gone"), "corrupt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "FILE_NOT_FOUND");

  put(p("f"), "x");
  // An empty label is refused as well as one with a slash, which would point into another folder.
  // The listing afterwards shows that the file kept its name.
  for (const char* label : {"", "a/b"}) EXPECT_FALSE(move_aside(p("f"), label).ok()) << label;
  EXPECT_EQ(listing(), std::set<std::string>{"f"});
}

TEST_F(FilesTest, MoveNoReplace) {
  put(p("a"), "A");
  put(p("b"), "B");
  auto r = move_no_replace(p("a"), p("b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_EXISTS");
  EXPECT_EQ(get(p("b")), "B");
  auto missing = move_no_replace(p("zz"), p("c"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "FILE_NOT_FOUND");
  // This move can only succeed if the refused one above left its source in place.
  ASSERT_TRUE(move_no_replace(p("a"), p("c")).ok());
  EXPECT_EQ(listing(), (std::set<std::string>{"b", "c"}));
}

// ---- private folders ----

TEST_F(FilesTest, EnsurePrivateDirCreatesParentsPrivately) {
  FaultyFileOps ops;
  // The trailing slash adds an empty last component to the path. It must not count as a fourth
  // folder, so three mkdir calls and one parent fsync for each are expected.
  ASSERT_TRUE(ensure_private_dir(p("a/b/c/"), DirCheck::private_owner, ops).ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(p(d)), 0700u) << d;
  EXPECT_EQ(ops.calls(Op::mkdir), 3);
  EXPECT_EQ(ops.calls(Op::fsync_dir), 3);

  FaultyFileOps again;  // already there: nothing to do
  ASSERT_TRUE(ensure_private_dir(p("a/b/c"), DirCheck::private_owner, again).ok());
  EXPECT_EQ(again.calls(Op::mkdir), 0);
}

TEST_F(FilesTest, EnsurePrivateDirChecksExistingFolder) {
  fs::create_directory(p("shared"));
  ASSERT_EQ(::chmod(p("shared").c_str(), 0750), 0);
  // Without the check an existing folder is accepted whatever its mode. The next call still
  // reports 0750, so this one did not tighten the permissions either.
  EXPECT_TRUE(ensure_private_dir(p("shared")).ok());
  auto r = ensure_private_dir(p("shared"), DirCheck::private_owner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_NOT_PRIVATE: mode 0750");

  // Giving a folder to another user normally needs root, so the owner case runs only there. Mode
  // 0700 rules out the permission bits as the reason for the refusal.
  if (::geteuid() == 0) {
    fs::create_directory(p("theirs"));
    ASSERT_EQ(::chmod(p("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(p("theirs").c_str(), 12345, 12345), 0);
    auto owner = ensure_private_dir(p("theirs"), DirCheck::private_owner);
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().text, "FILE_NOT_PRIVATE: owner");
  }
}

TEST_F(FilesTest, EnsurePrivateDirErrors) {
  put(p("file"), "x");
  // Covers a plain file as the final component and as a parent; both must give the same error.
  for (const char* path : {"file", "file/sub"}) {
    auto r = ensure_private_dir(p(path));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text, "FILE_IO: Not a directory") << path;
  }
  FaultyFileOps ops;
  // Index 1 is the second mkdir, so x is created and y fails. The parent stays: folders already
  // made are not rolled back, and a later call can continue from there.
  ops.fail(Op::mkdir, EACCES, 1);
  auto r = ensure_private_dir(p("x/y"), DirCheck::none, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "FILE_IO: Permission denied");
  EXPECT_TRUE(fs::is_directory(p("x")));
}

// Another process creates the folder between our look and our mkdir.
class RacingMkdir final : public FileOps {
 public:
  FileOps& r = real_file_ops();
  int open(const char* a, int b, mode_t c) override { return r.open(a, b, c); }
  ssize_t read(int a, void* b, std::size_t c) override { return r.read(a, b, c); }
  ssize_t write(int a, const void* b, std::size_t c) override { return r.write(a, b, c); }
  int fstat(int a, struct stat& b) override { return r.fstat(a, b); }
  int stat(const char* a, struct stat& b) override { return r.stat(a, b); }
  int lstat(const char* a, struct stat& b) override { return r.lstat(a, b); }
  int fsync(int a) override { return r.fsync(a); }
  int close(int a) override { return r.close(a); }
  int rename(const char* a, const char* b) override { return r.rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return r.rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return r.link(a, b); }
  int unlink(const char* a) override { return r.unlink(a); }
  int mkdir(const char* a, mode_t m) override {
    // Really creates the folder, with the requested mode, and then claims that it was already
    // there. The caller must accept EEXIST when a folder stands at that path; the private_owner
    // check still passes because the mode is right.
    r.mkdir(a, m);
    return -EEXIST;
  }
  int fsync_dir(const char* a) override { return r.fsync_dir(a); }
};

TEST_F(FilesTest, EnsurePrivateDirToleratesConcurrentCreation) {
  // Two levels are missing, so the simulated race is met once for m and once for n.
  RacingMkdir ops;
  EXPECT_TRUE(ensure_private_dir(p("m/n"), DirCheck::private_owner, ops).ok());
  EXPECT_TRUE(fs::is_directory(p("m/n")));
}

// ---- reads ----

TEST_F(FilesTest, ReadFileBounds) {
  put(p("ten"), "0123456789");
  put(p("empty"), "");
  fs::create_directory(p("folder"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);  // would block a plain open
  // The bound is inclusive: ten bytes pass with a maximum of 10 and fail with 9, and an empty file
  // passes with 0. Both readers run on each case and must agree on content and on error text.
  struct Case {
    const char* name;
    std::size_t max;
    const char* error;  // nullptr: reads fine
  } cases[] = {
      {"ten", 10, nullptr},        {"ten", 1000, nullptr},
      {"ten", 9, "FILE_TOO_LARGE"}, {"ten", 0, "FILE_TOO_LARGE"},
      {"empty", 0, nullptr},       {"missing", 10, "FILE_NOT_FOUND"},
      {"folder", 10, "FILE_IO: not a regular file"},
      {"fifo", 10, "FILE_IO: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max));
    auto r = read_file(p(c.name), c.max);
    auto s = read_secret_file(p(c.name), c.max);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(as_text(*r), get(p(c.name)));
      EXPECT_EQ(s->text(), get(p(c.name)));
    } else {
      ASSERT_FALSE(r.ok());
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

// Reports every file as empty, as a file that grows after fstat would look.
class StaleSizeOps final : public FileOps {
 public:
  // Counts the calls behind the altered fstat, so the test can match opens against closes over all
  // its reads.
  FaultyFileOps inner;
  int open(const char* a, int b, mode_t c) override { return inner.open(a, b, c); }
  ssize_t read(int a, void* b, std::size_t c) override { return inner.read(a, b, c); }
  ssize_t write(int a, const void* b, std::size_t c) override { return inner.write(a, b, c); }
  int fstat(int a, struct stat& b) override {
    int r = inner.fstat(a, b);
    // Only the size is falsified; the file type stays true, so the regular-file check still passes
    // and the read loop alone has to find the real length.
    b.st_size = 0;
    return r;
  }
  int stat(const char* a, struct stat& b) override { return inner.stat(a, b); }
  int lstat(const char* a, struct stat& b) override { return inner.lstat(a, b); }
  int fsync(int a) override { return inner.fsync(a); }
  int close(int a) override { return inner.close(a); }
  int rename(const char* a, const char* b) override { return inner.rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return inner.rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return inner.link(a, b); }
  int unlink(const char* a) override { return inner.unlink(a); }
  int mkdir(const char* a, mode_t m) override { return inner.mkdir(a, m); }
  int fsync_dir(const char* a) override { return inner.fsync_dir(a); }
};

TEST_F(FilesTest, ReadFileEnforcesBoundPastTheSizeHint) {
  Bytes data = random_bytes(70'000);
  ASSERT_TRUE(create_new_file(p("grown"), data).ok());
  StaleSizeOps ops;
  auto whole = read_file(p("grown"), 70'000, ops);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(*whole, data);
  auto secret = read_secret_file(p("grown"), 70'000, ops);
  ASSERT_TRUE(secret.ok());
  EXPECT_TRUE(constant_time_equal(secret->view(), data));

  // A reported size of 0 passes any limit, so the excess shows up only while reading. At 69,999 a
  // single byte is too many, which a reader that stopped exactly at the limit would miss.
  for (std::size_t max : {std::size_t{0}, std::size_t{4096}, std::size_t{69'999}}) {
    auto r = read_file(p("grown"), max, ops);
    ASSERT_FALSE(r.ok()) << max;
    EXPECT_EQ(r.error().text, "FILE_TOO_LARGE");
  }
  EXPECT_EQ(ops.inner.calls(Op::open), ops.inner.calls(Op::close));  // every path closes
}

TEST_F(FilesTest, ReadFileIoErrors) {
  put(p("f"), "abc");
  FaultyFileOps interrupted;
  // The rule fires once, so the repeated read succeeds and the interruption stays invisible to the
  // caller.
  interrupted.fail(Op::read, EINTR);
  auto r = read_file(p("f"), 10, interrupted);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_text(*r), "abc");

  for (Op op : {Op::open, Op::fstat, Op::read}) {
    SCOPED_TRACE(std::string(op_name(op)));
    FaultyFileOps ops;
    ops.fail(op, EIO);
    auto bad = read_file(p("f"), 10, ops);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "FILE_IO: Input/output error");
    // A failed open yields no descriptor to close. After a failed fstat or read the descriptor is
    // open and must be closed exactly once.
    EXPECT_EQ(ops.calls(Op::close), op == Op::open ? 0 : 1);
  }
}

// ---- cleanup of leftovers ----

TEST_F(FilesTest, RemoveStaleTempFilesTakesOnlyOldMatchingFiles) {
  // A fixed time makes the ages exact. The clock counts milliseconds while file times are in
  // seconds, hence the factor of 1000.
  const std::int64_t t = 1'700'000'000;
  ManualClock clock(t * 1000);
  // With a bound of 60 seconds, age 61 goes and age 60 stays. The last two entries are old enough
  // but do not match the pattern: one has no marker, the other has fewer than 16 characters after
  // it.
  struct Entry {
    std::string name;
    std::int64_t age_s;
    bool removed;
  } entries[] = {
      {"a.tmp-0123456789abcdef", 120, true},
      {"b.tmp-0123456789abcdef", 61, true},
      {"c.tmp-0123456789abcdef", 60, false},   // not older than the bound
      {"d.tmp-0123456789abcdef", 30, false},
      {"e.tmp-0123456789abcdef", -3600, false},  // clock went backwards
      {"store.db", 9999, false},
      {"f.tmp-short", 9999, false},
  };
  for (const auto& e : entries) {
    put(p(e.name), "x");
    // Has to come after the write, which would otherwise set the modification time back to the
    // present.
    set_mtime(p(e.name), t - e.age_s);
  }
  // The folder and the symlink match the pattern and are old, so only their type protects them.
  // The link points to a regular file, so a check that followed links would take it for one.
  fs::create_directory(p("g.tmp-0123456789abcdef"));
  set_mtime(p("g.tmp-0123456789abcdef"), t - 9999);
  fs::create_symlink(p("store.db"), p("h.tmp-0123456789abcdef"));
  set_mtime(p("h.tmp-0123456789abcdef"), t - 9999);

  auto n = remove_stale_temp_files(dir_, std::chrono::seconds(60), kTempFilePattern, clock);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(*n, 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(p(e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(p("g.tmp-0123456789abcdef")));
  EXPECT_TRUE(fs::is_symlink(p("h.tmp-0123456789abcdef")));

  set_mtime(p("store.db"), t - 9999);
  // The pattern replaces the default instead of adding to it, so the temporaries still in the
  // folder are not counted.
  auto custom = remove_stale_temp_files(dir_, std::chrono::seconds(60), "*.db", clock);
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(*custom, 1u);

  auto missing = remove_stale_temp_files(p("nope"), std::chrono::seconds(60));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "FILE_NOT_FOUND");
}

TEST_F(FilesTest, RemoveStaleTempFilesFindsWhatAFailedWriteLeft) {
  FaultyFileOps ops;
  // The failed fsync stops the create, and the failed unlink defeats its cleanup, so one temporary
  // with a genuine generated name stays behind. This ties kTempFilePattern to the names the writer
  // really produces.
  ops.fail(Op::fsync, EIO);
  ops.fail(Op::unlink, EIO);  // the cleanup fails too, as after a crash
  ASSERT_FALSE(create_new_file(p("creature.json"), as_bytes("x"), ops).ok());
  ASSERT_EQ(listing().size(), 1u);

  // The leftover carries the real time of its creation, so the clock starts from the present.
  // Adding 61 seconds makes the file just older than the 60-second bound without waiting.
  ManualClock later(now_ms() + 61'000);
  auto n = remove_stale_temp_files(dir_, std::chrono::seconds(60), kTempFilePattern, later);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(listing().empty());
}

}  // namespace
}  // namespace quorvel
