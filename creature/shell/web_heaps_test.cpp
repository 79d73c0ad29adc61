/*
 * Covers both cases of the setting: a missing variable gets the default, and 33554432 set
 * beforehand survives the call.
 */
#include "creature/shell/web_heaps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::shell {
namespace {

TEST(WebHeaps, SetsTheCycleOnlyWhenTheUserChoseNone) {
  ::unsetenv(kHeapCycleVariable);
  settle_web_heaps();
  EXPECT_STREQ(std::getenv(kHeapCycleVariable), kHeapCycleBytes);
  ::setenv(kHeapCycleVariable, "33554432", 1);
  settle_web_heaps();
  EXPECT_STREQ(std::getenv(kHeapCycleVariable), "33554432");
  ::unsetenv(kHeapCycleVariable);
}

}  // namespace
}  // namespace quorvel::shell
