/*
 * Checks the switch parser against a table of argument lists, then the choice of headless from
 * switch and environment text, and the wording of the usage. The environment values are passed in
 * as plain strings, so the tests neither read nor change the real environment.
 */
#include "creature/shell/args.hpp"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

using O = ParsedArgs::Outcome;

// Each row gives the arguments, the expected outcome and the switches expected after a run. The
// rows with "stray", "--" and a lone "-" show that switches before the stop are kept and those
// after it are ignored.
TEST(Switches, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool headless, member;
    std::string nest;
  } cases[] = {
      {{}, O::run, false, false, ""},
      {{"-headless"}, O::run, true, false, ""},
      {{"--headless"}, O::run, true, false, ""},
      {{"--headless=true"}, O::run, true, false, ""},
      {{"-headless=false"}, O::run, false, false, ""},
      {{"--headless=maybe"}, O::bad, false, false, ""},
      {{"--headless=1"}, O::bad, false, false, ""},
      {{"-member", "-headless"}, O::run, true, true, ""},
      {{"-nest", "host:1", "-member"}, O::run, false, true, "host:1"},
      {{"--nest=h:2"}, O::run, false, false, "h:2"},
      {{"-nest"}, O::bad, false, false, ""},
      {{"-window"}, O::bad, false, false, ""},
      {{"---headless"}, O::bad, false, false, ""},
      {{"-h"}, O::help, false, false, ""},
      {{"--help"}, O::help, false, false, ""},
      {{"stray", "-headless"}, O::run, false, false, ""},
      {{"--", "-headless"}, O::run, false, false, ""},
      {{"-headless", "-", "-member"}, O::run, true, false, ""},
  };
  for (auto& c : cases) {
    auto p = parse_switches(c.args);
    std::string joined;
    // The joined arguments name the failing row in the message, as all rows share the same checks.
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.outcome, c.outcome) << joined;
    // For help and bad the switch columns are only fillers and are not compared.
    if (c.outcome != O::run) continue;
    EXPECT_EQ(p.switches.headless, c.headless) << joined;
    EXPECT_EQ(p.switches.member, c.member) << joined;
    EXPECT_EQ(p.switches.nest, c.nest) << joined;
  }
  EXPECT_EQ(parse_switches({"-x"}).error, "flag provided but not defined: -x");
}

TEST(Switches, HeadlessByEnvironment) {
  Switches none, on;
  on.headless = true;
  EXPECT_FALSE(headless_selected(none, nullptr, nullptr));
  EXPECT_FALSE(headless_selected(none, "", ""));
  EXPECT_TRUE(headless_selected(none, "true", nullptr));
  // "0" selects headless because any non-empty text does; the empty strings above do not.
  EXPECT_TRUE(headless_selected(none, nullptr, "0"));
  EXPECT_TRUE(headless_selected(on, nullptr, nullptr));
  auto usage = usage_text("p");
  for (auto* s : {"serve the ground and print its address; open no window",
                  "lend this computer to the being of another: join its mesh as a member",
                  "the nest address for --member (host:port); found on the network when empty"})
    EXPECT_NE(usage.find(s), std::string::npos);
}

}  // namespace
}  // namespace quorvel::shell
