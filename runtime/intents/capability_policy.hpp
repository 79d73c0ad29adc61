#pragma once
// Which registry entries carry a capability, as the page's policy commands report it.
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/command_registry.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kCommandPolicyId = "runtime.command-registry.v1";

// {policy_id, capability, commands: [descriptor...]} sorted by `command`; or
// the registry's load error, "CAPABILITY_POLICY_ID_INVALID",
// "CAPABILITY_POLICY_UNKNOWN".
Result<Json> describe_capability_policy(const CommandRegistry& registry, std::string_view capability);

}  // namespace quorvel::intents
