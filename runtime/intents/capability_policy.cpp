#include "runtime/intents/capability_policy.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/intents/answer_object.hpp"

namespace quorvel::intents {
namespace {

Json descriptor(std::string command, CommandRoute route, const std::string& scope, const std::string& capability,
                const std::string& idempotency, const std::string& fallback) {
  return sorted_object({{"command", std::move(command)},
                        {"route", std::string(route_word(route))},
                        {"scope", scope},
                        {"capability", capability},
                        {"idempotency", idempotency},
                        {"fallback", fallback}});
}

}  // namespace

Result<Json> describe_capability_policy(const CommandRegistry& registry, std::string_view capability) {
  if (registry.load_error()) return Error(*registry.load_error());
  if (!is_registry_token(capability)) return fail("CAPABILITY_POLICY_ID_INVALID");
  std::vector<std::pair<std::string, Json>> found;
  for (const auto& [text, c] : registry.commands())
    if (c.capability == capability)
      found.emplace_back(text, descriptor(text, c.route, c.scope, c.capability, c.idempotency, c.fallback));
  for (const RegistryPattern& p : registry.patterns())
    if (p.capability == capability)
      found.emplace_back(p.prefix + "*",
                         descriptor(p.prefix + "*", p.route, p.scope, p.capability, p.idempotency, p.fallback));
  if (found.empty()) return fail("CAPABILITY_POLICY_UNKNOWN");
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (auto& [k, d] : found) list.push_back(std::move(d));
  return sorted_object({{"policy_id", std::string(kCommandPolicyId)},
                        {"capability", std::string(capability)},
                        {"commands", std::move(list)}});
}

}  // namespace quorvel::intents
