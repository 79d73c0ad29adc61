#pragma once
// The page's command vocabulary: the built-in registry document, its loader
// and the lookup that gives a command text its route.
//
// One instance is loaded per process (shared_command_registry) and never
// changes afterwards, so it is read without a lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::intents {

enum class CommandRoute : std::uint8_t {
  diagnostic = 0,
  runtime = 1,
  faltren = 2,
  output = 3,
  runner = 4,
  stream = 5,
  native = 6,
  channel = 7,
  capabilities = 8,
  none = 255,
};

// "diagnostic" .. "capabilities"; empty for none.
std::string_view route_word(CommandRoute route);
std::optional<CommandRoute> route_from_word(std::string_view word);

enum class PatternSyntax : std::uint8_t { path, dot_path, root_path };

struct RegistryCommand {
  std::string command;
  CommandRoute route = CommandRoute::none;
  std::string scope, capability, idempotency, fallback;
};

struct RegistryPattern {
  std::string prefix;
  PatternSyntax syntax = PatternSyntax::path;
  std::unordered_set<std::string> roots;
  bool allow_subpaths = false;
  CommandRoute route = CommandRoute::none;
  std::string scope, capability, idempotency, fallback;
};

// 1 to 160 of a-z 0-9 "-" "." ":" "_".
bool is_registry_token(std::string_view s);
// Not empty; first a-z or 0-9; then a-z 0-9 "." "_" "-".
bool is_path_segment(std::string_view s);
// A-Z a-z 0-9 "#" "-" "." "/" ":" "_".
bool is_command_char(char c);

class CommandRegistry {
 public:
  // An empty registry carrying `error` (matches nothing, limit 0).
  static CommandRegistry failed(std::string error);

  const std::optional<std::string>& load_error() const { return load_error_; }
  std::size_t max_command_length() const { return max_command_length_; }
  const std::unordered_map<std::string, RegistryCommand>& commands() const { return commands_; }
  const std::vector<RegistryPattern>& patterns() const { return patterns_; }

  // The route of the exact entry, else of the first matching pattern, else none.
  CommandRoute lookup(std::string_view command) const;

 private:
  friend CommandRegistry load_command_registry(std::string_view document);
  std::optional<std::string> load_error_;
  std::size_t max_command_length_ = 0;
  std::unordered_map<std::string, RegistryCommand> commands_;
  std::vector<RegistryPattern> patterns_;
};

// Never fails: a document that does not pass gives CommandRegistry::failed
// with the code of the first failure.
CommandRegistry load_command_registry(std::string_view document);
// The built-in document (merged with the deployment's roots and fronts at
// build), final line feed included.
std::string_view builtin_registry_document();
CommandRegistry load_command_registry();

// The process's one instance, loaded from the built-in document on first use.
std::shared_ptr<const CommandRegistry> shared_command_registry();

// Route stream or channel in the shared instance.
bool is_stream_route(std::string_view command);

}  // namespace quorvel::intents
