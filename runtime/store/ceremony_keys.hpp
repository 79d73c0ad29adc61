#pragma once
// Key material of the sign-in ceremonies: parameter readers, nonces, device
// key encodings and signatures, the canonical signed payload and the reader of
// the service's handshake answer.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/device_keyring.hpp"

namespace quorvel::store {

inline constexpr std::size_t kTextParamMaxBytes = 320;
inline constexpr std::size_t kSecretParamMaxBytes = 1024;

// "AUTH_<KEY>_REQUIRED".
std::string auth_required_code(std::string_view key);
// Trimmed, 1 to 320 bytes, no control character.
Result<std::string> require_text_param(const Json& params, std::string_view key);
// Untrimmed, 1 to 1,024 bytes, no control character.
Result<SecretString> require_secret_param(const Json& params, std::string_view key);
// The same, then the member's text in the tree is overwritten with zeros and emptied.
Result<SecretString> take_secret_param(Json& params, std::string_view key);

std::string random_nonce_base64();
std::string key_field_base64(const DeviceKeyring& keyring);   // Ed25519 public key
std::string public_key_base64(const DeviceKeyring& keyring);  // X25519 public key
std::string key32_base64(ByteView key32);
std::string sign_with_device_key(const DeviceKeyring& keyring, ByteView message);
void wipe_key32(std::array<std::uint8_t, 32>& key);

inline constexpr std::string_view kHandshakeKeys[] = {"type", "version", "device_id", "si_pub",
                                                      "ps_pub", "timestamp", "nonce"};
inline constexpr std::string_view kKeyExchangeKeys[] = {"action", "device_id", "ps_pub", "timestamp", "nonce"};
Result<std::string> canonical_payload_json(const Json& params, std::span<const std::string_view> keys);

Result<SecretBytes> decode_yin_yang_key(std::string_view text);

struct HandshakeAcceptance {
  std::string session_id;
  std::string ga_pub;
  std::string om_pub;
};
Result<HandshakeAcceptance> read_handshake_acceptance(const Json& value);

}  // namespace quorvel::store
