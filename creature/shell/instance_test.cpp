/*
 * Claims the same instance twice within one process and checks the returned flags against the lock
 * file itself, with the flock command as an independent witness. The steps share one lock and
 * build on each other: raise the holder, release it, claim again, then claim with a runtime folder
 * that has to be passed over.
 */
#include "creature/shell/instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "creature/home/test_support.hpp"

namespace quorvel::shell {
namespace {

using home::testing::TempDir;

TEST(SingleInstance, SecondCopyRaisesTheFirstAndFlockAgrees) {
  TempDir run, fallback;
  ::setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
  std::atomic<int> raised{0};
  auto first = claim_instance(fallback.path, [&] { ++raised; });
  ASSERT_FALSE(first.other_running);
  std::string lock = run / "quorvel-brindlow/instance.lock";
  EXPECT_NE(std::system(("flock -n " + lock + " true").c_str()), 0);  // util-linux sees the lock

  auto second = claim_instance(fallback.path);
  EXPECT_TRUE(second.other_running);
  // on_raise runs on the listener's thread, so the count is polled, for at most 100 rounds of 10
  // ms.
  for (int i = 0; i < 100 && raised.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(raised.load(), 1);
  second.release();

  first.release();
  EXPECT_EQ(std::system(("flock -n " + lock + " true").c_str()), 0);
  auto again = claim_instance(fallback.path);
  EXPECT_FALSE(again.other_running);
  again.release();

  // A runtime folder open to others is not used; the fallback folder is.
  TempDir open_run;
  ::chmod(open_run.path.c_str(), 0777);
  std::string shared = open_run / "quorvel-brindlow";
  // The umask cuts mkdir's mode, hence the chmod after it.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ::chmod(shared.c_str(), 0777);
  ::setenv("XDG_RUNTIME_DIR", open_run.path.c_str(), 1);
  auto fb = claim_instance(fallback.path);
  EXPECT_FALSE(fb.other_running);
  EXPECT_TRUE(home::testing::exists(fallback / "instance.lock"));
  fb.release();
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace quorvel::shell
