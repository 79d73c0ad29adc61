#pragma once
// Routes over the device keyring: public vault keys, the two device
// signatures, vault unwrap and epoch; device proofs and recovery cards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/context.hpp"
#include "runtime/store/device_keyring.hpp"

namespace quorvel::intents {

// The member when params is an object holding it.
const Json* params_member(const std::optional<Json>& params, std::string_view name);
std::string param_text_or_empty(const std::optional<Json>& params, std::string_view name);
// 1..max bytes of text without controls, else "VAULT_<NAME>_INVALID".
Result<std::string> require_vault_text_param(const std::optional<Json>& params, std::string_view name,
                                             std::size_t max_bytes);
// An integer literal 1..4294967295, else "VAULT_EPOCH_INVALID".
Result<std::uint32_t> require_vault_epoch(const std::optional<Json>& params);
bool is_label_segment(std::string_view s);
bool is_canonical_epoch(std::string_view s);
bool has_lower_hex_length(std::string_view s, std::size_t n);

Result<std::optional<store::DeviceKeyring>> load_device_keyring_locked(const IntentContext& ctx);
Result<std::string> device_kem_public_key(const store::DeviceKeyring& keyring);

Result<Json> vault_keyring(const IntentContext& ctx);
Result<Json> vault_sign(const IntentContext& ctx, const std::optional<Json>& params);
Result<Json> vault_unwrap(const IntentContext& ctx, const std::optional<Json>& params);
Result<Json> vault_epoch(const IntentContext& ctx, const std::optional<Json>& params);

Result<Json> recovery_letter(const std::optional<Json>& params);
Result<Json> recovery_letter_keys(const std::optional<Json>& params);
Result<Json> device_proof(const IntentContext& ctx, const std::optional<Json>& params);

// The text a device proof signs.
std::string device_proof_statement(std::string_view purpose, std::string_view user_id, std::string_view device_id,
                                   std::string_view nonce, std::int64_t timestamp, std::string_view binding);

}  // namespace quorvel::intents
