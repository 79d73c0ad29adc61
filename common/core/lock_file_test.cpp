/*
 * Exercises the lock on real files in a throwaway folder. One test takes, contends for and retakes
 * the same path; the other tries paths that cannot be opened and checks the reported step and
 * errno. Both make their own Folder, whose destructor removes it.
 */
#include "common/core/lock_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvel {
namespace {

struct Folder {
  std::string path;
  Folder() {
    // mkdtemp writes over the X's, so this must be a writable array, not a pointer to a literal.
    char tmpl[] = "/tmp/lock-file-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// flock belongs to the open file, so a second open in this process stands in
// for a second process.
TEST(LockFile, HeldBusyAndFreeAgainAfterClose) {
  Folder f;
  const std::string path = f.path + "/a.lock";
  LockFileAttempt first = try_lock_file(path);
  ASSERT_TRUE(first.held());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LockFileAttempt second = try_lock_file(path);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(second.err, 0);

  ::close(first.fd);
  LockFileAttempt third = try_lock_file(path);
  ASSERT_TRUE(third.held());
  ::close(third.fd);
}

TEST(LockFile, FailuresNameTheStep) {
  Folder f;
  const std::string link = f.path + "/link.lock";
  // The link's target does not exist, so following it would create the file there and succeed.
  ASSERT_EQ(::symlink((f.path + "/elsewhere").c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int err;
  } cases[] = {{link, ELOOP}, {f.path + "/missing/a.lock", ENOENT}};
  for (const auto& c : cases) {
    LockFileAttempt a = try_lock_file(c.path);
    EXPECT_FALSE(a.held()) << c.path;
    EXPECT_FALSE(a.busy) << c.path;
    EXPECT_STREQ(a.step, "open") << c.path;
    EXPECT_EQ(a.err, c.err) << c.path;
  }
  struct stat st{};
  EXPECT_NE(::lstat((f.path + "/elsewhere").c_str(), &st), 0);  // the link was not followed
}

}  // namespace
}  // namespace quorvel
