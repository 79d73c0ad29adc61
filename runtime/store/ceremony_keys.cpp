/*
 * Turns JSON parameters into checked strings, encodes and signs with the device keyring, and
 * parses the answer to a handshake. The two parameter readers share member_text and acceptable, so
 * a missing, mistyped or malformed member ends in one error code built from its name. Payload text
 * takes its member order from the caller's key list, while the answer reader accepts either an
 * array or an object. The functions keep no state between calls.
 */
#include "runtime/store/ceremony_keys.hpp"

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::store {

// Shifts only ASCII a to z, so the locale has no influence and underscores stay: "full_name" gives
// "AUTH_FULL_NAME_REQUIRED".
std::string auth_required_code(std::string_view key) {
  std::string code = "AUTH_";
  for (char c : key) code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return code + "_REQUIRED";
}

namespace {

// The view points into the string held by params, so it is valid only while that member is
// unchanged. Absent and non-text members give an empty view, which acceptable() then refuses.
std::string_view member_text(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool acceptable(std::string_view v, std::size_t max) {
  return !v.empty() && v.size() <= max && utf8_valid(v) && !has_control_char(v);
}

}  // namespace

Result<std::string> require_text_param(const Json& params, std::string_view key) {
  // Trimming comes before the length check, so 320 bytes with a space on both sides still pass.
  std::string_view v = trim_white_space(member_text(params, key));
  if (!acceptable(v, kTextParamMaxBytes)) return fail(auth_required_code(key));
  return std::string(v);
}

Result<SecretString> require_secret_param(const Json& params, std::string_view key) {
  // Spaces may belong to a secret, so they are kept and count towards the limit.
  std::string_view v = member_text(params, key);
  if (!acceptable(v, kSecretParamMaxBytes)) return fail(auth_required_code(key));
  return SecretString(v);
}

Result<SecretString> take_secret_param(Json& params, std::string_view key) {
  // The copy has to be made before the wipe. The wipe also runs when the text was refused, for
  // example for being too long, so a rejected secret does not stay in the tree.
  auto secret = require_secret_param(params, key);
  if (params.is_object()) {
    auto it = params.find(std::string(key));
    if (it != params.end() && it->is_string()) {
      auto& s = it->get_ref<std::string&>();
      // Zeroing comes first because clear() only resets the length and would leave the characters
      // in the buffer.
      secure_zero(s.data(), s.size());
      s.clear();
    }
  }
  return secret;
}

std::string random_nonce_base64() { return base64url_encode(random_bytes(16)); }

std::string key32_base64(ByteView key32) { return base64url_encode(key32); }

std::string key_field_base64(const DeviceKeyring& keyring) { return key32_base64(keyring.signing.public_key); }

std::string public_key_base64(const DeviceKeyring& keyring) { return key32_base64(exchange_public_key(keyring)); }

// Returns 128 hex digits for the 64-byte signature, or an empty string when signing fails, so
// callers must check for empty.
std::string sign_with_device_key(const DeviceKeyring& keyring, ByteView message) {
  auto sig = crypto::ed25519_sign(keyring.signing.seed.view(), message);
  return sig ? hex_encode(*sig) : std::string();
}

void wipe_key32(std::array<std::uint8_t, 32>& key) { secure_zero(key.data(), key.size()); }

Result<std::string> canonical_payload_json(const Json& params, std::span<const std::string_view> keys) {
  if (!params.is_object()) return fail("YIN_YANG_PAYLOAD_INVALID");
  std::string out = "{";
  bool first = true;
  // The order of keys decides the output, whatever order params has. Members not listed are left
  // out, and one listed but absent refuses the whole payload.
  for (std::string_view key : keys) {
    auto it = params.find(std::string(key));
    if (it == params.end()) return fail("YIN_YANG_PAYLOAD_INVALID");
    auto name = write_ordered_json(Json(std::string(key)));
    auto value = write_ordered_json(*it);
    if (!name || !value) return fail("YIN_YANG_PAYLOAD_INVALID");
    if (!first) out += ',';
    first = false;
    out += *name + ":" + *value;
  }
  return out + "}";
}

Result<SecretBytes> decode_yin_yang_key(std::string_view text) {
  // White space goes first, so that padding followed by a newline is still at the end for the loop
  // below. 32 bytes take 43 characters plus one optional '='.
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  auto bytes = base64url_decode_secret(t);
  if (!bytes) return fail("YIN_YANG_KEY_DECODE_FAILED");
  // Empty text decodes to zero bytes, so it is reported here as a wrong length and not as a decode
  // failure.
  if (bytes->size() != 32) return fail("YIN_YANG_KEY_LENGTH_INVALID");
  return std::move(bytes).value();
}

namespace {

constexpr std::string_view kExpected = "expected struct HandshakeAcceptance";

Error handshake_error(std::string_view what) {
  return fail("JSON_INVALID", std::string(what) + ", " + std::string(kExpected));
}

std::string_view type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

Result<HandshakeAcceptance> read_handshake_acceptance(const Json& value) {
  // This order is also the position in the array form and the member order of HandshakeAcceptance;
  // the three must stay aligned.
  static constexpr std::string_view kFields[] = {"session_id", "ga_pub", "om_pub"};
  std::string out[3];
  if (value.is_array()) {
    if (value.size() != 3) return handshake_error("invalid length " + std::to_string(value.size()));
    for (int i = 0; i < 3; ++i) {
      if (!value[i].is_string())
        return handshake_error("invalid type: " + std::string(type_name(value[i])) + " at index " + std::to_string(i));
      out[i] = value[i].get<std::string>();
    }
    return HandshakeAcceptance{out[0], out[1], out[2]};
  }
  if (!value.is_object()) return handshake_error("invalid type: " + std::string(type_name(value)));
  bool seen[3] = {false, false, false};
  // Walk the members in order, so a tree read with repeated members keeps them visible.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (int i = 0; i < 3; ++i) {
      // A member matching none of the names falls through all three rounds and is ignored.
      if (it.key() != kFields[i]) continue;
      if (seen[i]) return handshake_error("duplicate field `" + std::string(kFields[i]) + "`");
      if (!it->is_string())
        return handshake_error("invalid type: " + std::string(type_name(*it)) + " for field `" +
                               std::string(kFields[i]) + "`");
      seen[i] = true;
      out[i] = it->get<std::string>();
    }
  }
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return handshake_error("missing field `" + std::string(kFields[i]) + "`");
  return HandshakeAcceptance{out[0], out[1], out[2]};
}

}  // namespace quorvel::store
