#pragma once
// The client's switches: -headless, -member (on/off) and -nest (text), with
// one or two dashes.
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

struct Switches {
  bool headless = false;
  bool member = false;
  std::string nest;
};

struct ParsedArgs {
  enum class Outcome { run, help, bad } outcome = Outcome::run;
  Switches switches;
  std::string error;  // for bad
};

// Arguments after the program name. Parsing stops at the first argument that
// is not a switch, or after "--".
ParsedArgs parse_switches(const std::vector<std::string>& args);
std::string usage_text(const std::string& program);

// Headless by switch or by a non-empty CI or HEADLESS.
bool headless_selected(const Switches& s, const char* ci, const char* headless);

}  // namespace quorvel::shell
