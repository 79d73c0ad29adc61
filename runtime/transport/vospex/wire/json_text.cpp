#include "runtime/transport/vospex/wire/json_text.hpp"

#include <algorithm>

namespace quorvel::vospex {

JsonValue sort_members(const JsonValue& v) {
  if (v.is_array()) {
    JsonValue out = JsonValue::array();
    for (const auto& e : v) out.push_back(sort_members(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const JsonValue*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonValue out = JsonValue::object();
  for (const auto& [k, e] : members) out[k] = sort_members(*e);
  return out;
}

Result<JsonValue> parse_server_json(std::string_view text) {
  auto parsed = parse_json_plain(text);
  if (!parsed) return parsed.error();
  return sort_members(*parsed);
}

}  // namespace quorvel::vospex
