#pragma once
// The synchronous route resolver: every command the device answers itself,
// and the fixed refusals of the rest.
#include <optional>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/context.hpp"

namespace quorvel::intents {

bool is_auth_ceremony_command(std::string_view command);
bool is_runner_task_command(std::string_view command);

// A JSON value (the answer's data) or a code text. `command` is taken as sent.
Result<Json> resolve_sync(const IntentContext& ctx, std::string_view command, const std::optional<Json>& params);

}  // namespace quorvel::intents
