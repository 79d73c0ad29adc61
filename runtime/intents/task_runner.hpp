#pragma once
// "run:runner/task": a stored, signed task policy names a WebAssembly module.
// This runtime carries no trust anchor, so every policy is refused before any
// module would be fetched or run.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kTaskPolicyKeyPrefix = "runner.task.policy.";
inline constexpr std::size_t kTaskInputMaxBytes = 262144;

// 1 to 160 of A-Z a-z 0-9 "." "_" "-", else "RUNNER_TASK_POLICY_ID_INVALID".
Result<void> check_policy_id(std::string_view id);

// The key a policy's `signature` is checked against. The product carries
// none; a test build passes one to exercise the module path.
struct TaskTrustAnchor {
  std::array<std::uint8_t, 32> ed25519_public_key{};
};

struct ModuleRequest {
  std::string module_url;
  std::string module_sha256;
};

// One of: a result, a code, or a request for the policy's module.
struct TaskOutcome {
  std::optional<Json> result;
  std::optional<Error> error;
  std::optional<ModuleRequest> module;
};

// The checks before the store read: the policy id, or the step's code.
Result<std::string> read_task_policy_id(const std::optional<Json>& params);
inline std::string task_policy_key(std::string_view policy_id) {
  return std::string(kTaskPolicyKeyPrefix) + std::string(policy_id);
}

// The checks after the store read. Without an anchor every signed policy is
// refused with "RUNNER_TASK_TRUST_ANCHOR_MISSING". With one, the signature
// (hex Ed25519 over the canonical text of the policy without `signature`)
// must verify ("RUNNER_TASK_POLICY_SIGNATURE_INVALID"); a module missing from
// the cache is requested; a cached one is hashed again before anything else,
// and then refused with "RUNNER_TASK_INTERPRETER_UNAVAILABLE", since no
// WebAssembly interpreter is linked.
TaskOutcome evaluate_task(const std::filesystem::path& data_dir, const std::optional<Json>& policy,
                          const Json& params, const TaskTrustAnchor* anchor);

// Always a code (or the store's error text): the checks of the request, one
// local-state read, then the policy's form and signature.
Error run_runner_task(const std::optional<Json>& params, const store::EncryptedStore* store);

}  // namespace quorvel::intents
