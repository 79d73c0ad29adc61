/*
 * Answers the routes that read, sign with or update the device keyring, and the two that derive
 * recovery keys. Most keyring routes take a private copy of the keyring through require_keyring,
 * check their parameters, and only then derive keys from its seeds or sign. vault_epoch instead
 * hands its checked number straight to the store, and the recovery routes need no context, just a
 * phrase and card bytes. Nothing is kept in memory between calls; lasting state sits under the
 * context's data directory. Failures travel back as short error codes, successes as sorted JSON
 * objects.
 */
#include "runtime/intents/keyring_routes.hpp"

#include <array>
#include <vector>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/answer_object.hpp"
#include "runtime/store/ceremony_keys.hpp"
#include "runtime/store/recovery_letter.hpp"
#include "runtime/store/vault_wrap.hpp"

namespace quorvel::intents {
namespace {

// Limits count bytes, not characters. The longest statement message_allowed accepts, a "pq"
// add-key with two 256-byte labels, is 5744 bytes and so fits in 8192.
constexpr std::size_t kVaultTextMax = 8192;
constexpr std::size_t kVaultIdMax = 256;
// An ML-DSA-87 public key is 2592 bytes, hence 5184 hex digits.
constexpr std::size_t kMlDsaPublicHex = 5184;
constexpr std::string_view kProofLabel = "quorvel.device-proof.v1";
constexpr std::array<std::string_view, 3> kProofPurposes = {"level-password", "password-change", "recovery-letter"};

// Changes ASCII letters only, so the locale has no say in error codes: "identity_id" yields
// VAULT_IDENTITY_ID_INVALID.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Only the code leaves: the details of key and file errors stay inside.
Error code_only(const Error& e) { return Error(std::string(e.code())); }

// Turns the loader's "no keyring" into the caller's own code, since vault routes and device proofs
// name that case differently. The result is a snapshot: the lock is already released, so a later
// epoch raise does not show in it.
Result<store::DeviceKeyring> require_keyring(const IntentContext& ctx, std::string_view absent_code) {
  auto loaded = load_device_keyring_locked(ctx);
  if (!loaded) return code_only(loaded.error());
  if (!loaded->has_value()) return fail(absent_code);
  return std::move(**loaded);
}

// Empty fields are kept: "a:7:" gives "a", "7" and "", and an empty input gives one empty field.
// The exact field counts in message_allowed depend on this. The views point into s, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The three statement shapes the device keys endorse.
Result<bool> message_allowed(std::string_view m, const store::DeviceKeyring& keyring) {
  constexpr std::string_view kEpoch = "quorvel-wallet:vault-epoch:";
  constexpr std::string_view kWrap = "quorvel-wallet:vault-wrap:";
  constexpr std::string_view kAddKey = "quorvel-identity:add-key:";
  if (m.starts_with(kEpoch)) {
    // The last field may be empty but its colon may not be missing: after the prefix, "acct:7:"
    // passes, while "acct:7" has two fields and "acct:07:" a leading zero, so both are refused.
    auto f = split(m.substr(kEpoch.size()), ':');
    return f.size() == 3 && is_label_segment(f[0]) && is_canonical_epoch(f[1]) &&
           (f[2].empty() || has_lower_hex_length(f[2], 64));
  }
  if (m.starts_with(kWrap)) {
    auto f = split(m.substr(kWrap.size()), ':');
    return f.size() == 5 && is_label_segment(f[0]) && is_canonical_epoch(f[1]) && f[2] == "vault" &&
           is_label_segment(f[3]) && has_lower_hex_length(f[4], 64);
  }
  if (m.starts_with(kAddKey)) {
    auto f = split(m.substr(kAddKey.size()), ':');
    if (f.size() != 6 || !is_label_segment(f[0]) || !is_label_segment(f[2])) return false;
    if (f[1] == "pq")
      return f[3] == "ml-dsa-87" && (f[5] == "primary" || f[5] == "device") && has_lower_hex_length(f[4], kMlDsaPublicHex);
    // A vault key is endorsed only if it is this device's own: the id must match and the key must
    // equal the one derived from the keyring's seed. The cheap text checks come first, and a
    // failed derivation is returned as an error, not as a refusal.
    if (f[1] == "vault") {
      if (f[3] != "ml-kem-1024" || f[5] != "vault" || f[2] != keyring.device_id) return false;
      auto own = device_kem_public_key(keyring);
      if (!own) return std::move(own).error();
      return f[4] == *own;
    }
    return false;
  }
  // Any other prefix is refused, so a new statement shape needs its own branch before it can be
  // signed.
  return false;
}

}  // namespace

// The pointer leads into params and is valid only while params lives unchanged. Null covers absent
// params, a non-object and a missing name alike.
const Json* params_member(const std::optional<Json>& params, std::string_view name) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(name);
  return it == params->end() ? nullptr : &*it;
}

// Missing, wrongly typed and empty values look the same here, so the caller must reject the empty
// text. device_proof does: it is no listed purpose and not 64 digits long.
std::string param_text_or_empty(const std::optional<Json>& params, std::string_view name) {
  const Json* v = params_member(params, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> require_vault_text_param(const std::optional<Json>& params, std::string_view name,
                                             std::size_t max_bytes) {
  const Json* v = params_member(params, name);
  if (v != nullptr && v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (!s.empty() && s.size() <= max_bytes && utf8_valid(s) && !has_control_char(s)) return s;
  }
  return fail("VAULT_" + upper(name) + "_INVALID");
}

Result<std::uint32_t> require_vault_epoch(const std::optional<Json>& params) {
  const Json* v = params_member(params, "epoch");
  if (v != nullptr && v->is_number_integer()) {
    // Signed and unsigned numbers are each read in their own type, so the range check sees the
    // true value before the narrowing cast. A string "5" or a fraction never gets here.
    if (v->is_number_unsigned()) {
      auto x = v->get<std::uint64_t>();
      if (x >= 1 && x <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(x);
    } else {
      auto x = v->get<std::int64_t>();
      if (x >= 1 && x <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(x);
    }
  }
  return fail("VAULT_EPOCH_INVALID");
}

// The colon is barred because it separates statement fields. Spaces, controls and non-ASCII bytes
// fail too, whether char is signed or not.
bool is_label_segment(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7E || c == ':') return false;
  return true;
}

// Gives each epoch one spelling, with no sign or leading zero. Ten digits cannot overflow 64 bits,
// and the final check turns away 4294967296.
bool is_canonical_epoch(std::string_view s) {
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v >= 1 && v <= 0xFFFFFFFFull;
}

bool has_lower_hex_length(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Two layers of result: an error means the load failed, an empty optional that there is no
// keyring. The guard covers just the load.
Result<std::optional<store::DeviceKeyring>> load_device_keyring_locked(const IntentContext& ctx) {
  if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
  auto guard = store::lock_device_keyring();
  return store::load_device_keyring(ctx.data_dir, *ctx.store->protector());
}

Result<std::string> device_kem_public_key(const store::DeviceKeyring& keyring) {
  auto pair = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, keyring.vault_seed.view());
  if (!pair) return fail("VAULT_KEY");
  return hex_encode(pair->encapsulation_key);
}

Result<Json> vault_keyring(const IntentContext& ctx) {
  auto keyring = require_keyring(ctx, "VAULT_KEYRING_ABSENT");
  if (!keyring) return std::move(keyring).error();
  auto companion = crypto::mldsa87_keypair_from_seed(keyring->companion_seed.view());
  if (!companion) return fail("VAULT_KEY");
  auto kem = device_kem_public_key(*keyring);
  if (!kem) return std::move(kem).error();
  // Only public halves, the device id and the epoch go out; the seeds they are derived from stay
  // behind.
  return sorted_object({{"device_id", keyring->device_id},
                        {"public_key", hex_encode(crypto::ed25519_spki_der(keyring->signing.public_key))},
                        {"companion_public_key", hex_encode(companion->public_key)},
                        {"vault_public_key", std::move(kem.value())},
                        {"vault_epoch_seen", keyring->vault_epoch_seen}});
}

Result<Json> vault_sign(const IntentContext& ctx, const std::optional<Json>& params) {
  auto keyring = require_keyring(ctx, "VAULT_KEYRING_ABSENT");
  if (!keyring) return std::move(keyring).error();
  auto message = require_vault_text_param(params, "message", kVaultTextMax);
  if (!message) return std::move(message).error();
  // This check must stay ahead of both signatures, or the device keys would sign whatever text a
  // caller sends. Both then sign the same bytes, and a failure in the second returns no answer at
  // all.
  auto allowed = message_allowed(*message, *keyring);
  if (!allowed) return std::move(allowed).error();
  if (!*allowed) return fail("VAULT_MESSAGE_REFUSED");
  std::string signature = store::sign_with_device_key(*keyring, as_bytes(*message));
  auto companion = crypto::mldsa87_keypair_from_seed(keyring->companion_seed.view());
  if (!companion) return fail("VAULT_KEY");
  auto pq = crypto::mldsa87_sign(companion->secret_key.view(), as_bytes(*message));
  if (!pq) return fail("VAULT_KEY");
  return sorted_object({{"signature", std::move(signature)}, {"pq_signature", hex_encode(*pq)}});
}

Result<Json> vault_unwrap(const IntentContext& ctx, const std::optional<Json>& params) {
  auto keyring = require_keyring(ctx, "VAULT_KEYRING_ABSENT");
  if (!keyring) return std::move(keyring).error();
  auto wrapped = require_vault_text_param(params, "wrapped", kVaultTextMax);
  if (!wrapped) return std::move(wrapped).error();
  auto identity = require_vault_text_param(params, "identity_id", kVaultIdMax);
  if (!identity) return std::move(identity).error();
  auto recipient = require_vault_text_param(params, "recipient_key_id", kVaultIdMax);
  if (!recipient) return std::move(recipient).error();
  // With device id "d1" only "vault:d1" passes, so a wrap addressed to another device stops before
  // any decryption.
  if (*recipient != "vault:" + keyring->device_id) return fail("VAULT_RECIPIENT_MISMATCH");
  auto epoch = require_vault_epoch(params);
  if (!epoch) return std::move(epoch).error();
  store::VaultWrapTarget target{*identity, *recipient, *epoch};
  auto key = store::open_vault_wrap(*wrapped, target, keyring->vault_seed.view());
  if (!key) return code_only(key.error());
  SecretString hex = hex_encode_secret(key->view());
  return sorted_object({{"vault_key", std::string(hex.view())}});
}

Result<Json> vault_epoch(const IntentContext& ctx, const std::optional<Json>& params) {
  auto epoch = require_vault_epoch(params);
  if (!epoch) return std::move(epoch).error();
  if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
  // The answer carries the epoch the store reports back, not the requested one.
  auto seen = store::raise_vault_epoch(ctx.data_dir, *ctx.store->protector(), *epoch);
  if (!seen) return code_only(seen.error());
  return sorted_object({{"vault_epoch_seen", *seen}});
}

Result<Json> recovery_letter(const std::optional<Json>& params) {
  auto phrase = store::require_secret_param(params ? *params : Json(), "phrase");
  if (!phrase) return std::move(phrase).error();
  // A fresh card is drawn on each call, so the same phrase gives a different public key every
  // time. The card is not stored here; the answer is where the caller gets it.
  SecretBytes card = random_secret(32);
  auto public_key = store::recovery_public_key(card.view(), phrase->view());
  if (!public_key) return code_only(public_key.error());
  auto fingerprint = store::recovery_card_id(card.view());
  if (!fingerprint) return code_only(fingerprint.error());
  SecretString card_hex = hex_encode_secret(card.view());
  return sorted_object({{"card", std::string(card_hex.view())},
                        {"public_key", hex_encode(*public_key)},
                        {"card_fingerprint", std::move(fingerprint.value())}});
}

Result<Json> recovery_letter_keys(const std::optional<Json>& params) {
  auto phrase = store::require_secret_param(params ? *params : Json(), "phrase");
  if (!phrase) return std::move(phrase).error();
  const Json* cards = params_member(params, "cards");
  if (cards == nullptr || !cards->is_array() || cards->empty() || cards->size() > 2)
    return fail("AUTH_RECOVERY_CARDS_REQUIRED");
  Json keys = Json::array();
  store::RecoveryCardIterator it(*cards);
  while (auto card = it.next()) {
    auto key = store::recovery_public_key(card->view(), phrase->view());
    if (!key) return code_only(key.error());
    keys.push_back(hex_encode(*key));
  }
  // next() comes back empty both at the end and on a bad card. Without this check a bad second
  // card would pass as a list of one key.
  if (it.error()) return code_only(*it.error());
  return sorted_object({{"public_keys", std::move(keys)}});
}

// Gives label|purpose|user|device|nonce|timestamp|binding. Order and separators are part of the
// signed text, so a verifier must rebuild exactly this.
std::string device_proof_statement(std::string_view purpose, std::string_view user_id, std::string_view device_id,
                                   std::string_view nonce, std::int64_t timestamp, std::string_view binding) {
  std::string s(kProofLabel);
  for (std::string_view part : {purpose, user_id, device_id, nonce}) {
    s += '|';
    s += part;
  }
  s += '|';
  s += std::to_string(timestamp);
  s += '|';
  s += binding;
  return s;
}

Result<Json> device_proof(const IntentContext& ctx, const std::optional<Json>& params) {
  if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
  auto subject = store::read_local_state(*ctx.store, "auth.subject");
  if (!subject) return std::move(subject).error();
  if (!subject->has_value()) return fail("AUTH_SESSION_SUBJECT_MISSING");
  // Stays empty when the record holds no text user_id; that is reported only after the purpose and
  // binding checks.
  std::string user_id;
  if (const Json& s = **subject; s.is_object())
    if (auto it = s.find("user_id"); it != s.end() && it->is_string()) user_id = it->get<std::string>();
  auto keyring = require_keyring(ctx, "DEVICE_KEYRING_MISSING");
  if (!keyring) return std::move(keyring).error();
  const std::string purpose = param_text_or_empty(params, "purpose");
  const std::string binding = param_text_or_empty(params, "binding");
  if (std::find(kProofPurposes.begin(), kProofPurposes.end(), purpose) == kProofPurposes.end())
    return fail("DEVICE_PROOF_PURPOSE_UNSUPPORTED");
  if (!has_lower_hex_length(binding, 64)) return fail("DEVICE_PROOF_BINDING_INVALID");
  // Trimming serves this test alone; the statement carries user_id as stored.
  if (trim_white_space(user_id).empty()) return fail("DEVICE_PROOF_SUBJECT_MISSING");
  const std::string nonce = store::random_nonce_base64();
  // A clock before 1970 is signed as 0, never as a negative number.
  const std::int64_t timestamp = std::max<std::int64_t>(ctx.now_ms(), 0);
  const std::string statement =
      device_proof_statement(purpose, user_id, keyring->device_id, nonce, timestamp, binding);
  // The nonce and timestamp are made here, so they must go back with the signature for the
  // statement to be rebuilt.
  return sorted_object({{"nonce", nonce},
                        {"timestamp", timestamp},
                        {"signature", store::sign_with_device_key(*keyring, as_bytes(statement))}});
}

}  // namespace quorvel::intents
