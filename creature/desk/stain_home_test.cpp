#include "creature/desk/stain_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "creature/desk/stain_test_support.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::desk {
namespace {

using home::testing::slurp;
using home::testing::TestHome;

TEST(StainHome, FieldLivesInTheMachineFolder) {
  TestHome h;
  HomeStainStore store(*h.home);
  {
    auto f = StainField::open(store);  // no file yet: empty
    ASSERT_TRUE(f.ok());
    StainDrop d{testing::hex_id(1), testing::being(1), 0.5, 3, "gas", std::string(64, 'c'), 0.5, 0.5, 1, 5};
    ASSERT_TRUE((*f)->drop(d).accepted);
  }
  const std::string file = slurp(h.machine("stains.json"));
  EXPECT_TRUE(file.starts_with("{\"revision\":1,\"stains\":[{\"id\":\"" + testing::hex_id(1)));
  h.reopen();
  HomeStainStore again(*h.home);
  auto f = StainField::open(again);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->all().size(), 1u);
}

TEST(StainHome, ABrokenFileIsLeftAsItIs) {
  TestHome h;
  HomeStainStore store(*h.home);
  ASSERT_TRUE(h.home->keep_stains("{\"revision\":1,\"stains\":[{}]}").ok());
  EXPECT_EQ(StainField::open(store).error().text, kFieldInvalid);
  EXPECT_EQ(slurp(h.machine("stains.json")), "{\"revision\":1,\"stains\":[{}]}");
}

// The owner is kept between reads, so it must follow every change of the files it comes from.
TEST(StainHome, TheOwnerFollowsTheCoreAndTheGround) {
  TestHome h;
  HomeStainOwner owner(*h.home);
  EXPECT_EQ(*owner.read(), "");  // no being yet
  auto core = [](const char* being) {
    return std::string(R"({"schema":"quorvel.brindlow.core.v3","being":")") + being +
           R"(","identifier":"i","code":"c","lineage":["a"],"source":"module.exports = {}","key":"k"})";
  };
  ASSERT_TRUE(h.home->keep_core(core("life-1")).ok());
  const std::string first = *owner.read();
  EXPECT_EQ(first, *h.home->stain_owner());
  EXPECT_EQ(first.size(), 128u);
  EXPECT_EQ(*owner.read(), first);
  ASSERT_TRUE(h.home->keep_core(core("life-2")).ok());
  const std::string second = *owner.read();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, *h.home->stain_owner());
  // A new ground (a new machine identity) gives a new owner too.
  ASSERT_EQ(std::remove(h.machine("ground.json").c_str()), 0);
  const std::string third = *owner.read();
  EXPECT_NE(third, second);
  EXPECT_EQ(third, *h.home->stain_owner());
}

// A rewrite of core.json by the home that leaves the file looking as before:
// the same inode (as a freed inode number taken again gives), the same size
// and the same times. Only the home's write count tells it apart.
TEST(StainHome, TheOwnerFollowsARewriteThatLooksUnchanged) {
  TestHome h;
  HomeStainOwner owner(*h.home);
  auto core = [](const char* being) {
    return std::string(R"({"schema":"quorvel.brindlow.core.v3","being":")") + being +
           R"(","identifier":"i","code":"c","lineage":["a"],"source":"module.exports = {}","key":"k"})";
  };
  ASSERT_TRUE(h.home->ground().ok());  // made now, not by the first read
  ASSERT_TRUE(h.home->keep_core(core("life-1")).ok());
  const std::string first = *owner.read();
  const std::string path = h.being("core.json"), held = h.being("core.held");
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(::link(path.c_str(), held.c_str()), 0);  // keeps the first inode alive

  const std::string second_core = core("life-2");  // the same size
  ASSERT_TRUE(h.home->keep_core(second_core).ok());
  const std::string second = *h.home->stain_owner();
  ASSERT_NE(second, first);
  // The home's new bytes put back into the first inode, with its old times.
  {
    std::FILE* f = std::fopen(held.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(second_core.data(), 1, second_core.size(), f), second_core.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, held.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(held.c_str(), path.c_str()), 0);
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(slurp(path), second_core);

  EXPECT_EQ(*owner.read(), second);
}

}  // namespace
}  // namespace quorvel::desk
