#include "creature/desk/listener.hpp"

#include <gtest/gtest.h>

using namespace quorvel::desk;

namespace {

TEST(DeskListener, RoutesByPrefixSizeAndDecoding) {
  std::string took;
  ListenerRoutes with_nest{
      .nest = [&](std::string_view) { took = "nest"; },
      .stains = [&](const quorvel::Json&) { took = "stains"; return true; },
      .feeding = [&](std::string_view) { took = "feeding"; },
  };
  ListenerRoutes bare{.feeding = with_nest.feeding};
  struct Case {
    std::string text;
    std::string with_nest, bare;
  };
  std::string long_stain = R"({"op":"stain_x","pad":")" + std::string(5000, 'x') + "\"}";
  std::string huge_nest = R"({"op":"nest_x")" + std::string(4'198'400, ' ');
  const Case cases[] = {
      {R"({"op":"nest_hello"})", "nest", ""},
      {R"({"op":"nest_bad json)", "nest", ""},
      {huge_nest, "", ""},
      {R"({"op":"stain_drop","id":1})", "stains", "dropped"},
      {R"({"op":"act_marker","x":1})", "stains", "dropped"},
      {R"({"op":"stain_drop")", "", ""},
      // Decoded as the stain talk reads it: repeated keys and depth past 8 are no stain text.
      {R"({"op":"stain_drop","id":"a","id":"b"})", "", ""},
      {R"({"op":"stain_x","a":[[[[[[1]]]]]]})", "stains", "dropped"},
      {R"({"op":"stain_x","a":[[[[[[[1]]]]]]]})", "", ""},
      {long_stain, "", ""},
      {R"({"op":"feeding_probe"})", "feeding", "feeding"},
      {R"({ "op":"feeding_probe"})", "", ""},
      {"closed", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    took.clear();
    bool taken = route_page_message(with_nest, c.text);
    EXPECT_EQ(took, c.with_nest) << c.text.substr(0, 40);
    EXPECT_EQ(taken, !c.with_nest.empty());
    took.clear();
    taken = route_page_message(bare, c.text);
    EXPECT_EQ(took.empty() && taken ? "dropped" : took, c.bare) << c.text.substr(0, 40);
  }
  // A stain layer that does not know the message lets it fall through.
  ListenerRoutes picky{.stains = [](const quorvel::Json&) { return false; }};
  EXPECT_FALSE(route_page_message(picky, R"({"op":"stain_unknown"})"));
}

}  // namespace
