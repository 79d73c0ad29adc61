/*
 * Turns the argument list into switches, a request for help or an error, in one pass from left to
 * right. The first help or bad argument returns at once, so later arguments go unread, while
 * switches already read stay set in the result. A repeated switch overwrites its earlier value.
 */
#include "creature/shell/args.hpp"

namespace quorvel::shell {

ParsedArgs parse_switches(const std::vector<std::string>& args) {
  ParsedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument counts as the first non-switch and ends the parse with
    // outcome run.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.outcome = ParsedArgs::Outcome::bad;
      out.error = "bad flag syntax: " + a;
      return out;
    }
    std::string name = body, value;
    bool has_value = false;
    // Only the first '=' splits: "--nest=a=b" gives "a=b". "--nest=" gives an empty value and
    // takes no further argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = ParsedArgs::Outcome::help;
      return out;
    }
    if (name == "headless" || name == "member") {
      bool on = true;
      if (has_value) {
        if (value == "true") on = true;
        else if (value == "false") on = false;
        else {
          out.outcome = ParsedArgs::Outcome::bad;
          out.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
          return out;
        }
      }
      (name == "headless" ? out.switches.headless : out.switches.member) = on;
    } else if (name == "nest") {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          out.outcome = ParsedArgs::Outcome::bad;
          out.error = "flag needs an argument: -nest";
          return out;
        }
        // The next argument is taken whatever it looks like: "-nest -member" sets nest to
        // "-member" and leaves member off.
        value = args[++i];
      }
      out.switches.nest = value;
    } else {
      out.outcome = ParsedArgs::Outcome::bad;
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
  }
  return out;
}

std::string usage_text(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -headless\n"
         "    \tserve the ground and print its address; open no window\n"
         "  -member\n"
         "    \tlend this computer to the being of another: join its mesh as a member\n"
         "  -nest string\n"
         "    \tthe nest address for --member (host:port); found on the network when empty\n";
}

bool headless_selected(const Switches& s, const char* ci, const char* headless) {
  // Only emptiness is tested, so "0" or "false" in either variable still selects headless.
  return s.headless || (ci && *ci) || (headless && *headless);
}

}  // namespace quorvel::shell
