#pragma once
// "run:runner/task": a stored, signed task policy names a WebAssembly module.
// This runtime carries no trust anchor, so every policy is refused before any
// module would be fetched or run.
#include <optional>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kTaskPolicyKeyPrefix = "runner.task.policy.";
inline constexpr std::size_t kTaskInputMaxBytes = 262144;

// 1 to 160 of A-Z a-z 0-9 "." "_" "-", else "RUNNER_TASK_POLICY_ID_INVALID".
Result<void> check_policy_id(std::string_view id);

// Always a code (or the store's error text): the checks of the request, one
// local-state read, then the policy's form and signature.
Error run_runner_task(const std::optional<Json>& params, const store::EncryptedStore* store);

}  // namespace quorvel::intents
