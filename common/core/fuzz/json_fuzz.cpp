// The JSON reader on arbitrary bytes: a clear error or a value, the same as
// the reference reader gives; a value read must write and read back to an
// equal value in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/core/json.hpp"

using namespace quorvel;

namespace {

// The same tree, member by member in order (repeated members included).
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y)
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  return json_equal(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options, the rest is the text.
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  JsonReadOptions options;
  options.duplicates = static_cast<DuplicateMembers>(mode % 3);
  options.wide_integers_as_floats = (mode & 0x4) != 0;
  options.max_depth = (mode & 0x8) ? 8 : kJsonMaxDepth;
  auto value = parse_json(text, options);
  auto reference = parse_json_reference(text, options);
  if (value.ok() != reference.ok()) std::abort();
  if (!value) {
    if (value.error().text != reference.error().text) std::abort();
    return 0;
  }
  if (!same_tree(*value, *reference)) std::abort();
  if (options.duplicates == DuplicateMembers::keep && json_has_repeated_members(*value)) {
    // The writers refuse repeats; the collapsed copy must be writable.
    Json collapsed = json_collapse_repeats(*value);
    if (json_has_repeated_members(collapsed)) std::abort();
    value = std::move(collapsed);
  }
  for (auto writer : {&write_canonical_json, &write_ordered_json}) {
    auto written = writer(*value);
    if (!written) {
      // Only a tree too deep for a second read may be refused.
      if (options.max_depth == kJsonMaxDepth) std::abort();
      continue;
    }
    auto again = parse_json(*written, {.duplicates = DuplicateMembers::refuse, .wide_integers_as_floats = true});
    if (!again || !json_equal(*value, *again)) std::abort();
  }
  return 0;
}
