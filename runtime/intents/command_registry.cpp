#include "runtime/intents/command_registry.hpp"

#include <array>
#include <mutex>

#include "common/core/json.hpp"
#include "common/core/text.hpp"

namespace quorvel::intents {
namespace {

constexpr std::array<std::string_view, 9> kRouteWords = {"diagnostic", "runtime", "faltren",  "output", "runner",
                                                         "stream",     "native",  "channel", "capabilities"};

constexpr std::string_view kInvalid = "COMMAND_REGISTRY_INVALID";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_prefix_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == ':';
}

// The form every command text must have, in the registry and in a lookup.
bool well_formed_command(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  if (trim_white_space(s).size() != s.size()) return false;
  if (s.find("..") != std::string_view::npos) return false;
  if (s.starts_with("/") || s.starts_with("http://") || s.starts_with("https://")) return false;
  for (char c : s)
    if (!is_command_char(c)) return false;
  return true;
}

bool is_dot_segment(std::string_view s) {
  if (s.empty() || !is_lower_or_digit(s[0])) return false;
  for (char c : s)
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

template <class Test>
bool segments_pass(std::string_view rest, char sep, bool allow_subpaths, Test&& test) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rest.find(sep, start);
    std::string_view seg = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!test(seg)) return false;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count == 1 || allow_subpaths;
}

bool pattern_matches(const RegistryPattern& p, std::string_view text) {
  if (!text.starts_with(p.prefix)) return false;
  std::string_view rest = text.substr(p.prefix.size());
  switch (p.syntax) {
    case PatternSyntax::path:
      return segments_pass(rest, '/', p.allow_subpaths, is_path_segment);
    case PatternSyntax::dot_path:
      return segments_pass(rest, '.', p.allow_subpaths, is_dot_segment);
    case PatternSyntax::root_path: {
      std::size_t slash = rest.find('/');
      std::string root(rest.substr(0, slash));
      if (!p.roots.contains(root)) return false;
      if (slash == std::string_view::npos) return true;
      if (!p.allow_subpaths) return false;
      return segments_pass(rest.substr(slash + 1), '/', true, is_path_segment);
    }
  }
  return false;
}

std::optional<std::uint64_t> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x >= 0) return static_cast<std::uint64_t>(x);
  }
  return std::nullopt;
}

bool text_member(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = json_member(obj, name);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_descriptive(const Json& obj, std::string& scope, std::string& capability, std::string& idempotency,
                      std::string& fallback) {
  return text_member(obj, "scope", scope) && text_member(obj, "capability", capability) &&
         text_member(obj, "idempotency", idempotency) && text_member(obj, "fallback", fallback);
}

bool read_route(const Json& obj, CommandRoute& route) {
  std::string word;
  if (!text_member(obj, "route", word)) return false;
  auto r = route_from_word(word);
  if (!r) return false;
  route = *r;
  return true;
}

struct ParsedPattern {
  std::string name;
  RegistryPattern pattern;
  std::vector<std::string> root_list;
};

struct ParsedDocument {
  std::uint64_t version = 0;
  std::uint64_t max_command_length = 0;
  std::vector<RegistryCommand> commands;
  std::vector<ParsedPattern> patterns;
};

// Step 1: the shape of the whole document, before any value rule.
std::optional<ParsedDocument> parse_document(std::string_view text) {
  auto tree = parse_json(text, {.duplicates = DuplicateMembers::refuse});
  if (!tree || !tree->is_object()) return std::nullopt;
  const Json& doc = *tree;
  ParsedDocument out;
  const Json* version = json_member(doc, "version");
  const Json* limit = json_member(doc, "max_command_length");
  const Json* commands = json_member(doc, "commands");
  const Json* patterns = json_member(doc, "patterns");
  if (!version || !limit || !commands || !patterns) return std::nullopt;
  auto v = as_unsigned(*version);
  if (!v || *v > 255) return std::nullopt;
  out.version = *v;
  auto l = as_unsigned(*limit);
  if (!l) return std::nullopt;
  out.max_command_length = *l;
  if (!commands->is_array() || !patterns->is_array()) return std::nullopt;
  for (const Json& c : *commands) {
    if (!c.is_object()) return std::nullopt;
    RegistryCommand rc;
    if (!text_member(c, "command", rc.command) || !read_route(c, rc.route) ||
        !read_descriptive(c, rc.scope, rc.capability, rc.idempotency, rc.fallback))
      return std::nullopt;
    out.commands.push_back(std::move(rc));
  }
  for (const Json& p : *patterns) {
    if (!p.is_object()) return std::nullopt;
    ParsedPattern pp;
    RegistryPattern& rp = pp.pattern;
    std::string syntax;
    if (!text_member(p, "name", pp.name) || !text_member(p, "prefix", rp.prefix) ||
        !text_member(p, "syntax", syntax) || !read_route(p, rp.route) ||
        !read_descriptive(p, rp.scope, rp.capability, rp.idempotency, rp.fallback))
      return std::nullopt;
    if (syntax == "path") rp.syntax = PatternSyntax::path;
    else if (syntax == "dot_path") rp.syntax = PatternSyntax::dot_path;
    else if (syntax == "root_path") rp.syntax = PatternSyntax::root_path;
    else return std::nullopt;
    const Json* roots = json_member(p, "roots");
    const Json* subpaths = json_member(p, "allow_subpaths");
    if (!roots || !roots->is_array() || !subpaths || !subpaths->is_boolean()) return std::nullopt;
    for (const Json& r : *roots) {
      if (!r.is_string()) return std::nullopt;
      pp.root_list.push_back(r.get<std::string>());
    }
    rp.allow_subpaths = subpaths->get<bool>();
    out.patterns.push_back(std::move(pp));
  }
  return out;
}

bool valid_prefix(const RegistryPattern& p) {
  const std::string& s = p.prefix;
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!is_prefix_char(c)) return false;
  return s.back() == (p.syntax == PatternSyntax::dot_path ? '.' : ':');
}

}  // namespace

std::string_view route_word(CommandRoute route) {
  auto i = static_cast<std::size_t>(route);
  return i < kRouteWords.size() ? kRouteWords[i] : std::string_view();
}

std::optional<CommandRoute> route_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kRouteWords.size(); ++i)
    if (kRouteWords[i] == word) return static_cast<CommandRoute>(i);
  return std::nullopt;
}

bool is_registry_token(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  for (char c : s)
    if (!is_lower_or_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

bool is_path_segment(std::string_view s) {
  if (s.empty() || !is_lower_or_digit(s[0])) return false;
  for (char c : s)
    if (!is_lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool is_command_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

CommandRegistry CommandRegistry::failed(std::string error) {
  CommandRegistry r;
  r.load_error_ = std::move(error);
  return r;
}

CommandRoute CommandRegistry::lookup(std::string_view command) const {
  if (!well_formed_command(command, max_command_length_)) return CommandRoute::none;
  if (auto it = commands_.find(std::string(command)); it != commands_.end()) return it->second.route;
  for (const RegistryPattern& p : patterns_)
    if (pattern_matches(p, command)) return p.route;
  return CommandRoute::none;
}

CommandRegistry load_command_registry(std::string_view document) {
  auto parsed = parse_document(document);
  if (!parsed) return CommandRegistry::failed(std::string(kInvalid));
  if (parsed->version != 1) return CommandRegistry::failed("COMMAND_REGISTRY_VERSION_UNSUPPORTED");
  if (parsed->max_command_length < 1 || parsed->max_command_length > 512)
    return CommandRegistry::failed("COMMAND_REGISTRY_LIMIT_INVALID");

  CommandRegistry reg;
  reg.max_command_length_ = static_cast<std::size_t>(parsed->max_command_length);
  for (RegistryCommand& c : parsed->commands) {
    if (!well_formed_command(c.command, reg.max_command_length_) || !is_registry_token(c.scope) ||
        !is_registry_token(c.capability) || !is_registry_token(c.idempotency) || !is_registry_token(c.fallback))
      return CommandRegistry::failed("COMMAND_REGISTRY_COMMAND_INVALID");
    std::string key = c.command;
    if (!reg.commands_.emplace(std::move(key), std::move(c)).second)
      return CommandRegistry::failed("COMMAND_REGISTRY_COMMAND_DUPLICATED");
  }
  std::unordered_set<std::string> names;
  for (ParsedPattern& pp : parsed->patterns) {
    RegistryPattern& p = pp.pattern;
    if (!valid_prefix(p) || !is_registry_token(pp.name) || !is_registry_token(p.scope) ||
        !is_registry_token(p.capability) || !is_registry_token(p.idempotency) || !is_registry_token(p.fallback) ||
        !names.insert(pp.name).second)
      return CommandRegistry::failed("COMMAND_REGISTRY_PATTERN_INVALID");
    p.roots.insert(pp.root_list.begin(), pp.root_list.end());
    if (p.roots.size() < pp.root_list.size()) return CommandRegistry::failed("COMMAND_REGISTRY_PATTERN_ROOT_DUPLICATED");
    bool roots_ok = true;
    if (p.syntax == PatternSyntax::root_path) {
      roots_ok = !p.roots.empty();
      for (const std::string& r : p.roots) roots_ok = roots_ok && is_path_segment(r);
    } else {
      roots_ok = p.roots.empty();
    }
    if (!roots_ok) return CommandRegistry::failed("COMMAND_REGISTRY_PATTERN_ROOTS_INVALID");
    reg.patterns_.push_back(std::move(p));
  }
  return reg;
}

CommandRegistry load_command_registry() { return load_command_registry(builtin_registry_document()); }

std::shared_ptr<const CommandRegistry> shared_command_registry() {
  // Function-local static: concurrent first callers wait for the one build.
  static const std::shared_ptr<const CommandRegistry> instance =
      std::make_shared<const CommandRegistry>(load_command_registry());
  return instance;
}

bool is_stream_route(std::string_view command) {
  CommandRoute r = shared_command_registry()->lookup(command);
  return r == CommandRoute::stream || r == CommandRoute::channel;
}

}  // namespace quorvel::intents
