#pragma once
// JSON texts: one strict reader and two compact writers of our own.
//
// Values are nlohmann::ordered_json, which keeps members in insertion order.
// Never use its parse() or dump() on our texts: dump() does not write floats in
// their shortest form, operator== equates 1 and 1.0, and parse() keeps the last
// of repeated members without a word. Use parse_json, write_*_json and
// json_equal instead.
//
// Reader: exactly one value, JSON white space around it, nothing else. Strings
// must be well-formed UTF-8 and escapes may not leave a lone surrogate. A
// number written without fraction or exponent is an integer (it must fit i64 or
// u64); "5.0" and "1e3" are floats and stay floats. The top value is at depth 1
// and a value (scalar or container) deeper than max_depth is refused.
// Errors: "JSON_INVALID: <what> at offset <n>", "JSON_TOO_DEEP: ...",
// "JSON_DUPLICATE_MEMBER: <name>".
//
// Writers: compact, no spaces. Only '"', '\\' and U+0000..001F are escaped
// (\b \t \n \f \r, else \u00xx); everything else is written as raw UTF-8.
// Integers in full; floats in their shortest round-trip digits, laid out as
// Python's repr() does ("5.0", "1e-05", "1000000000000000.0", "1e+16").
//   canonical: members sorted by name in byte order at every depth;
//   ordered:   members in the order the value holds them.
// Errors: "JSON_INVALID_UTF8" (a string or name that is not UTF-8),
// "JSON_NOT_FINITE" (NaN or infinity), "JSON_DUPLICATE_MEMBER: <name>" (a tree
// read with DuplicateMembers::keep), "JSON_TOO_DEEP" (deeper than the reader
// accepts), "JSON_INVALID: binary value".
//
// Member names sort in byte order, which for UTF-8 is code-point order (as in
// Python's sort_keys) but not UTF-16 order (as in JavaScript's sort()).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Compiled once, in json.cpp, rather than again in each of the many units that
// use a Json.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;

#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 127;

enum class DuplicateMembers : unsigned char {
  refuse,     // JSON_DUPLICATE_MEMBER
  last_wins,  // the member keeps the place of its first occurrence, the value of its last
  keep,       // every occurrence stays in the object's member vector (record decoding)
};

struct JsonReadOptions {
  DuplicateMembers duplicates = DuplicateMembers::refuse;
  std::size_t max_depth = kJsonMaxDepth;
  // Integers past the i64/u64 range become floats instead of being refused
  // (the way JavaScript reads them).
  bool wide_integers_as_floats = false;
};

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});
// The same rules over nlohmann's own lexer, byte by byte: parse_json gives
// way to it for the exact error of a faulty text; tests and fuzzing hold the
// two readers to the same answers.
Result<Json> parse_json_reference(std::string_view text, const JsonReadOptions& options = {});
inline Result<Json> parse_json_plain(std::string_view text) {
  return parse_json(text, {.duplicates = DuplicateMembers::last_wins});
}

Result<std::string> write_canonical_json(const Json& value);
Result<std::string> write_ordered_json(const Json& value);
// The ordered text appended to out, with room reserved for room_after more
// bytes (a caller's closing bytes); on an error out is left as it was.
Result<void> append_ordered_json(std::string& out, const Json& value, std::size_t room_after = 0);
// Same texts, written straight into wiping buffers for values carrying
// secrets. The Json's own strings are plain std::string: keep such values short-lived.
Result<SecretString> write_canonical_json_secret(const Json& value);
Result<SecretString> write_ordered_json_secret(const Json& value);

// The float layout of the writers: shortest round-trip digits; fixed notation
// when the decimal exponent is in -4..15 (keeping ".0" on whole values), else
// d.ddde±XX with at least two exponent digits. NaN and infinities give "nan",
// "inf", "-inf" (the writers refuse them).
std::string format_float(double v);

// The member `name` of an object; null when absent or when `value` is no object.
inline const Json* json_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Equality that tells integers from floats (1 != 1.0) and 0.0 from -0.0, and
// compares objects as sets of members. For finite values free of repeated
// members it holds exactly when the canonical texts are equal.
bool json_equal(const Json& a, const Json& b);

// For trees read with DuplicateMembers::keep.
bool json_has_repeated_members(const Json& value);
// Copy in which each repeated member keeps its first place and its last value, at every depth.
Json json_collapse_repeats(const Json& value);

// Overwrites every string in the tree with zeros and empties it, for trees
// that may carry secrets (passwords in a request's parameters).
void wipe_json_strings(Json& value);

}  // namespace quorvel
