#include "creature/desk/stain_home.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::desk
