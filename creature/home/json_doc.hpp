#pragma once
// A strict JSON reader for the records the page sends (member order and
// duplicates kept, numbers kept as their text), and the writer rules of the
// host's answers: compact, with "<", ">" and "&" escaped inside texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::home {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // decoded string, or the number's text as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
  std::string_view raw;  // the value's bytes in the parsed input (valid while it lives)
  bool in_place = false;  // a string kept as its bytes in the input: text is empty

  // Defined where the member type is complete: clang's library traits
  // otherwise instantiate the members vector while JsonValue is incomplete.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  // A string's decoded text, wherever it is kept.
  std::string_view string_text() const { return in_place ? raw.substr(1, raw.size() - 2) : std::string_view(text); }

  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_null() const { return kind == Kind::Null; }
  // The last member of that name (the reader's usual rule), or nullptr.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
  }
  // How many members carry that name.
  std::size_t count(std::string_view key) const;
};

// "JSON: <reason> at <offset>" for anything that is not one JSON value with
// valid UTF-8, nesting at most `max_depth`.
Result<JsonValue> parse_json(std::string_view text, std::size_t max_depth = 128);

// The same reader, but string values without escapes are left in the input
// (in_place, read them with string_text()) rather than copied: for large
// bodies read once. Member names are always decoded.
Result<JsonValue> parse_json_in_place(std::string_view text, std::size_t max_depth = 128);

// Re-emits `raw` token by token without insignificant white space; strings
// keep their escapes, with <, >, & (and U+2028/U+2029) written as \u escapes.
Result<std::string> compact_json(std::string_view raw);

// Appends `s` as a JSON string with the host's escaping; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// True when append_json_string writes `s` as it is between the quotes.
bool json_text_unchanged(std::string_view s);

// True when `s` is valid UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace quorvel::home
