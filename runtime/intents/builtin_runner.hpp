#pragma once
// The built-in "default" routine of the runner routes, and the checks every
// event passes before anything of it is forwarded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::intents {

inline constexpr std::size_t kSandboxMaxDepth = 16;
inline constexpr std::size_t kSandboxMaxBytes = 65536;

// 1 to 160 of A-Z a-z 0-9 "-" "." ":" "_".
bool is_identifier(std::string_view s);
Result<void> require_identifier(std::string_view s, std::string_view code);

// `event_id`, else `id` (a non-text `event_id` does not fall back).
Result<std::string> read_runner_event_id(const Json& event);

// The normalised plovix event, or a "RUNNER_PLOVIX_"/"RUNNER_EVENT_ID_" code.
// `now_ms` stands in for a missing or unusable time.
Result<Json> read_plovix_event(const Json& event, std::optional<std::string_view> expected_source,
                               std::int64_t now_ms);

// Depth, string size and blocked member names of a sandboxed value; depth 0
// is the value passed in.
Result<void> check_sandbox_value(const Json& value, std::size_t depth = 0);

struct BuiltInRunnerRequest {
  std::string routine;
  Json event;
};
// Exactly {routine, event} or [routine, event]; refusals name "struct BuiltInRunnerRequest".
Result<BuiltInRunnerRequest> read_builtin_runner_request(const Json& params);

// "run:runner/on-screenshot", "run:runner/on-nfc", "run:runner/on-plovix".
Result<Json> run_builtin_routine(std::string_view command, const std::optional<Json>& params, std::int64_t now_ms);

}  // namespace quorvel::intents
