#include "runtime/intents/resolve_sync.hpp"

#include "runtime/intents/answer_object.hpp"
#include "runtime/intents/builtin_runner.hpp"
#include "runtime/intents/capability_policy.hpp"
#include "runtime/intents/keyring_routes.hpp"
#include "runtime/intents/share_routes.hpp"

namespace quorvel::intents {
namespace {

constexpr std::string_view kModeWords[] = {"ready", "low_power", "light_ostwick", "active"};

Result<Json> always_armed(const IntentContext& ctx, const std::optional<Json>& params) {
  const AlwaysArmedView& v = ctx.always_armed;
  if (v.mu == nullptr) return fail("RUNTIME_STATE_UNAVAILABLE");
  const Json* enabled = params_member(params, "enabled");
  const bool arm = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  if (arm) {
    std::lock_guard g(*v.mu);
    *v.enabled = true;
    *v.mode = 1;
  } else {
    disarm_always_armed(v);
  }
  std::uint32_t mode = 0;
  {
    std::lock_guard g(*v.mu);
    mode = *v.mode;
  }
  std::string word = mode < 4 ? std::string(kModeWords[mode]) : std::string("ready");
  return sorted_object({{"enabled", arm},
                        {"state", std::move(word)},
                        {"power", sorted_object({{"cascade", true}, {"no_polling", true}})}});
}

Result<Json> read_state(const IntentContext& ctx, std::string_view key) {
  if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
  auto v = store::read_local_state(*ctx.store, key);
  if (!v) return std::move(v).error();
  return v->has_value() ? std::move(**v) : Json(nullptr);
}

Result<Json> letter_recovery(const IntentContext& ctx) {
  auto v = read_state(ctx, "auth.letter-recovery");
  if (!v || v->is_null()) return v;
  Json at = nullptr;
  if (v->is_object())
    if (auto it = v->find("effective_at"); it != v->end()) at = *it;
  return sorted_object({{"effective_at", std::move(at)}});
}

Result<Json> capability_by_param(const IntentContext& ctx, const std::optional<Json>& params) {
  if (!params || !params->is_object() || params->size() != 1) return fail("CAPABILITY_POLICY_PARAMS_INVALID");
  auto it = params->find("capability");
  if (it == params->end() || !it->is_string()) return fail("CAPABILITY_POLICY_PARAMS_INVALID");
  return describe_capability_policy(*ctx.registry, it->get<std::string>());
}

Result<Json> share_route(const IntentContext& ctx, std::string_view command, const std::optional<Json>& params) {
  if (!ctx.share) return fail("SHARE_STATE_UNAVAILABLE");
  return command == "get:share/inbox" ? share_inbox(*ctx.share) : share_ack(*ctx.share, params, ctx.now_ms());
}

Result<Json> native_route(const IntentContext& ctx, std::string_view c, const std::optional<Json>& params) {
  if (is_auth_ceremony_command(c)) return fail("AUTH_CEREMONY_REQUIRES_ASYNC_RESOLVER");
  if (c == "get:session/subject") return read_state(ctx, "auth.subject");
  if (c == "get:auth/letter-recovery") return letter_recovery(ctx);
  if (c == "run:auth/recovery-letter") return recovery_letter(params);
  if (c == "run:auth/recovery-letter-keys") return recovery_letter_keys(params);
  if (c == "run:auth/device-proof") return device_proof(ctx, params);
  if (c == "get:vault/keyring") return vault_keyring(ctx);
  if (c == "run:vault/sign") return vault_sign(ctx, params);
  if (c == "run:vault/unwrap") return vault_unwrap(ctx, params);
  if (c == "put:vault/epoch") return vault_epoch(ctx, params);
  if (c == "get:share/inbox" || c == "put:share/ack") return share_route(ctx, c, params);
  static constexpr std::pair<std::string_view, std::string_view> kPolicies[] = {
      {"get:screenshot/policy", "runtime.screenshot"}, {"get:input/policy", "runtime.input"},
      {"get:output/policy", "runtime.output"},         {"get:connect/policy", "runtime.connect"},
      {"get:nfc/policy", "runtime.nfc"}};
  for (const auto& [cmd, cap] : kPolicies)
    if (c == cmd) return describe_capability_policy(*ctx.registry, cap);
  if (c == "get:capability/policy") return capability_by_param(ctx, params);
  return fail("COMMAND_REGISTRY_HANDLER_MISSING");
}

}  // namespace

void disarm_always_armed(const AlwaysArmedView& view) {
  if (view.mu == nullptr) return;
  std::lock_guard g(*view.mu);
  *view.enabled = false;
  *view.mode = 0;
}

bool is_auth_ceremony_command(std::string_view c) {
  return c == "auth.signup" || c == "auth.login" || c == "auth.recover" || c == "auth.recover_complete";
}

bool is_runner_task_command(std::string_view c) { return c == "run:runner/task"; }

Result<Json> resolve_sync(const IntentContext& ctx, std::string_view c, const std::optional<Json>& params) {
  if (!ctx.registry) return fail("COMMAND_REGISTRY_UNAVAILABLE");
  switch (ctx.registry->lookup(c)) {
    case CommandRoute::none:
      return fail("FEATURE_DISABLED_BY_POLICY");
    case CommandRoute::stream:
    case CommandRoute::channel:
      return fail("UNSUPPORTED_NATIVE_COMMAND", c);
    case CommandRoute::runtime:
      return fail("NATIVE_ANDROID_RUNTIME_REQUIRED");
    case CommandRoute::faltren:
      return fail("NATIVE_ANDROID_FALTREN_REQUIRED");
    case CommandRoute::diagnostic:
      if (c == "#always-armed") return always_armed(ctx, params);
      if (c == "#screenshot-listener" || c == "#screenshot-listener-stop")
        return fail("NATIVE_SCREENSHOT_LISTENER_REQUIRED");
      if (c.starts_with("get:diagnostics/") || c.starts_with("run:diagnostics/"))
        return fail("NATIVE_ANDROID_DIAGNOSTICS_REQUIRED");
      if (c.starts_with("connect:") || c.starts_with("pair:") || c.starts_with("disconnect:"))
        return fail("NATIVE_ANDROID_CONNECTION_REQUIRED");
      return fail("COMMAND_REGISTRY_HANDLER_MISSING");
    case CommandRoute::output:
      for (std::string_view o : {"#signal-si", "#signal-ps", "#signal-ga", "#signal-om", "run:output/signal",
                                 "run:output/action-alarm", "run:output/message"})
        if (c == o) return fail("NATIVE_ANDROID_OUTPUT_REQUIRED");
      if (c == "run:screen/sleep") return fail("NATIVE_SCREEN_SLEEP_REQUIRED");
      return fail("COMMAND_REGISTRY_HANDLER_MISSING");
    case CommandRoute::capabilities:
      if (c == "get:device/capabilities") return fail("NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED");
      return fail("COMMAND_REGISTRY_HANDLER_MISSING");
    case CommandRoute::runner:
      if (is_runner_task_command(c)) return fail("RUNNER_TASK_REQUIRES_ASYNC_RESOLVER");
      if (c == "run:runner/on-screenshot" || c == "run:runner/on-nfc" || c == "run:runner/on-plovix")
        return run_builtin_routine(c, params, ctx.now_ms());
      return fail("UNSUPPORTED_RUNNER_COMMAND");
    case CommandRoute::native:
      return native_route(ctx, c, params);
  }
  return fail("FEATURE_DISABLED_BY_POLICY");
}

}  // namespace quorvel::intents
