#include "runtime/intents/task_runner.hpp"

#include <string>

#include "common/core/encoding.hpp"
#include "common/core/files.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/module_fetch.hpp"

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

Result<std::string> read_task_policy_id(const std::optional<Json>& params) {
  if (!params || params->is_null()) return fail("RUNNER_TASK_REQUEST_REQUIRED");
  if (!params->is_object()) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  auto id_it = params->find("policy_id");
  if (id_it == params->end() || !id_it->is_string()) return fail("RUNNER_TASK_POLICY_ID_INVALID");
  std::string policy_id = id_it->get<std::string>();
  if (auto r = check_policy_id(policy_id); !r) return std::move(r).error();
  return policy_id;
}

namespace {

TaskOutcome refuse(std::string_view code) { return TaskOutcome{.error = fail(code)}; }

bool signature_verifies(const Json& policy, const TaskTrustAnchor& anchor) {
  auto sig = hex_decode(policy["signature"].get<std::string>());
  if (!sig || sig->size() != 64) return false;
  Json unsigned_policy = policy;
  unsigned_policy.erase("signature");
  auto text = write_canonical_json(unsigned_policy);
  if (!text) return false;
  return crypto::ed25519_verify(anchor.ed25519_public_key, as_bytes(*text), *sig);
}

}  // namespace

TaskOutcome evaluate_task(const std::filesystem::path& data_dir, const std::optional<Json>& policy,
                          const Json& params, const TaskTrustAnchor* anchor) {
  // The request's shape: exactly policy_id and input (null counts as given).
  if (!params.is_object() || !params.contains("input") || params.size() != 2)
    return refuse("RUNNER_TASK_REQUEST_INVALID");
  auto input_text = write_ordered_json(params["input"]);
  if (!input_text) return refuse("RUNNER_TASK_INPUT_INVALID");
  if (input_text->size() > kTaskInputMaxBytes) return refuse("RUNNER_TASK_INPUT_TOO_LARGE");

  if (!policy) return refuse("RUNNER_TASK_POLICY_UNKNOWN");
  const Json& p = *policy;
  if (!p.is_object()) return refuse("RUNNER_TASK_POLICY_INVALID");
  auto sig = p.find("signature");
  if (sig == p.end() || !sig->is_string()) return refuse("RUNNER_TASK_POLICY_UNSIGNED");
  if (anchor == nullptr) return refuse("RUNNER_TASK_TRUST_ANCHOR_MISSING");
  if (!signature_verifies(p, *anchor)) return refuse("RUNNER_TASK_POLICY_SIGNATURE_INVALID");

  auto url = p.find("module_url");
  auto digest = p.find("module_sha256");
  if (url == p.end() || !url->is_string() || digest == p.end() || !digest->is_string())
    return refuse("RUNNER_TASK_POLICY_INVALID");
  const std::string sha = digest->get<std::string>();
  if (auto r = check_module_sha256(sha); !r) return TaskOutcome{.error = std::move(r).error()};
  const auto path = module_cache_path(data_dir, sha);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TaskOutcome{.module = ModuleRequest{url->get<std::string>(), sha}};
  // The cache is content-addressed: what is there must still hash to its name.
  auto bytes = read_file(path, kModuleMaxBytes);
  if (!bytes) return refuse(bytes.error().is("FILE_TOO_LARGE") ? "RUNNER_TASK_MODULE_SIZE_INVALID"
                                                               : "RUNNER_TASK_MODULE_UNAVAILABLE");
  if (bytes->empty()) return refuse("RUNNER_TASK_MODULE_SIZE_INVALID");
  if (sha256_hex(*bytes) != sha) return refuse("RUNNER_TASK_MODULE_HASH_MISMATCH");
  return refuse("RUNNER_TASK_INTERPRETER_UNAVAILABLE");
}

Error run_runner_task(const std::optional<Json>& params, const store::EncryptedStore* store) {
  auto id = read_task_policy_id(params);
  if (!id) return std::move(id).error();
  if (store == nullptr) return fail("SQLCIPHER_UNAVAILABLE");
  auto policy = store::read_local_state(*store, task_policy_key(*id));
  if (!policy) return std::move(policy).error();
  TaskOutcome out = evaluate_task({}, *policy, *params, nullptr);
  return out.error ? *out.error : fail("RUNNER_TASK_TRUST_ANCHOR_MISSING");
}

}  // namespace quorvel::intents
