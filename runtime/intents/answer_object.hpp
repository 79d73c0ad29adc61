#pragma once
// Answer data built by the runtime keeps its members in ascending byte order
// of their names, whatever order the code lists them in.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/core/json.hpp"

namespace quorvel::intents {

inline Json sorted_object(std::vector<std::pair<std::string, Json>> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

}  // namespace quorvel::intents
