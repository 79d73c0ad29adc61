#include "runtime/intents/task_runner.hpp"

#include <string>

namespace quorvel::intents {

Result<void> check_policy_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  }
  return {};
}

Error run_runner_task(const std::optional<Json>& params, const store::EncryptedStore* store) {
  if (!params || params->is_null()) return fail("RUNNER_TASK_REQUEST_REQUIRED");
  if (!params->is_object()) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  auto id_it = params->find("policy_id");
  if (id_it == params->end() || !id_it->is_string()) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  const std::string policy_id = id_it->get<std::string>();
  if (auto r = check_policy_id(policy_id); !r) return std::move(r).error();

  if (store == nullptr) return fail("SQLCIPHER_UNAVAILABLE");
  auto policy = store::read_local_state(*store, std::string(kTaskPolicyKeyPrefix) + policy_id);
  if (!policy) return std::move(policy).error();

  // The request's shape: exactly policy_id and input (null counts as given).
  auto input_it = params->find("input");
  if (input_it == params->end() || params->size() != 2) return fail("RUNNER_TASK_REQUEST_INVALID");
  auto input_text = write_ordered_json(*input_it);
  if (!input_text) return fail("RUNNER_TASK_INPUT_INVALID");
  if (input_text->size() > kTaskInputMaxBytes) return fail("RUNNER_TASK_INPUT_TOO_LARGE");

  if (!policy->has_value()) return fail("RUNNER_TASK_POLICY_UNKNOWN");
  const Json& p = **policy;
  if (!p.is_object()) return fail("RUNNER_TASK_POLICY_INVALID");
  auto sig = p.find("signature");
  if (sig == p.end() || !sig->is_string()) return fail("RUNNER_TASK_POLICY_UNSIGNED");
  return fail("RUNNER_TASK_TRUST_ANCHOR_MISSING");
}

}  // namespace quorvel::intents
