#include "creature/shell/test/owned_scratch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <utime.h>

#include <fstream>

#include "creature/home/test_support.hpp"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

struct Parent : home::testing::TempDir {
  std::string prefix() const { return path + "/cap."; }
};

void fill(const std::string& dir) { std::ofstream(dir + "/tone.wav") << std::string(4096, 'x'); }

TEST(OwnedScratch, IsGoneWhenItsOwnerEnds) {
  Parent p;
  std::string path;
  {
    OwnedScratch s(p.prefix());
    path = s.path();
    ASSERT_FALSE(path.empty());
    fill(path);
    EXPECT_TRUE(fs::exists(path + "/tone.wav"));
  }
  EXPECT_FALSE(fs::exists(path));
}

// A killed owner's folder goes at the next start; a live owner's, a recent
// unlocked one, a link and another name stay.
TEST(OwnedScratch, TheNextOwnerSweepsOnlyWhatNobodyHolds) {
  Parent p;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto* s = new OwnedScratch(p.prefix());  // never destroyed: the owner dies
    fill(s->path());
    (void)!::write(fds[1], s->path().data(), s->path().size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead(buf);
  ASSERT_TRUE(fs::exists(dead + "/tone.wav"));

  OwnedScratch live(p.prefix());
  fill(live.path());
  const std::string old_unlocked = p.prefix() + "old", new_unlocked = p.prefix() + "new", other = p.path + "/else";
  for (const auto& d : {old_unlocked, new_unlocked, other}) fs::create_directory(d);
  struct utimbuf hours_ago{::time(nullptr) - 7200, ::time(nullptr) - 7200};
  ASSERT_EQ(::utime(old_unlocked.c_str(), &hours_ago), 0);
  ASSERT_EQ(::utime(other.c_str(), &hours_ago), 0);
  fs::create_directory_symlink(other, p.prefix() + "link");

  OwnedScratch next(p.prefix());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(old_unlocked));
  EXPECT_TRUE(fs::exists(live.path() + "/tone.wav"));
  EXPECT_TRUE(fs::exists(new_unlocked));
  EXPECT_TRUE(fs::is_symlink(p.prefix() + "link"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(next.path()));
  EXPECT_EQ(OwnedScratch::sweep(p.prefix()), 0);
}

}  // namespace
}  // namespace quorvel::shell
