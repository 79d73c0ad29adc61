/*
 * Opens a vault wrap in stages, from cheap text checks to the cryptography. The target is checked
 * first, then the JSON members, the canonical form, the version and algorithm, the recipient and
 * the field lengths. Then the seed yields a key pair, decapsulation a shared secret, HKDF the AES
 * key, and AES-GCM the secret itself. The associated data comes from the caller's target and not
 * from the wrap, which ties the result to the expected identity and epoch.
 */
#include "runtime/store/vault_wrap.hpp"

#include "common/core/encoding.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::store {

std::string_view vault_error_code(VaultErrorKind kind) {
  switch (kind) {
    case VaultErrorKind::encoding: return "VAULT_ENCODING";
    case VaultErrorKind::format: return "VAULT_FORMAT";
    case VaultErrorKind::seal: return "VAULT_SEAL";
    case VaultErrorKind::key: return "VAULT_KEY";
  }
  return "VAULT_FORMAT";
}

Error vault_error(VaultErrorKind kind, std::string_view detail) { return fail(vault_error_code(kind), detail); }

namespace {

using K = VaultErrorKind;
constexpr std::string_view kMembers = "a wrap carries exactly alg,data,iv,kem,kid,v";
constexpr std::string_view kCanonical = "a wrap is canonical JSON";

// An empty text passes; decode_hex_exact catches it by its length.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<Bytes> decode_hex_exact(std::string_view text, std::string_view field, std::size_t bytes) {
  // Upper-case digits are refused before decoding, so a value has one accepted spelling. An odd
  // number of digits gets this same message, while an even but wrong number gets the length
  // message: 22 digits for a 12-byte field decode to 11 bytes.
  if (text.size() % 2 != 0 || !lower_hex(text)) return vault_error(K::encoding, std::string(field) + " must be lowercase hex");
  auto decoded = hex_decode(text);
  if (!decoded) return vault_error(K::encoding, std::string(field) + " must be lowercase hex");
  if (decoded->size() != bytes)
    return vault_error(K::encoding, std::string(field) + " must be " + std::to_string(bytes) + " bytes");
  return std::move(decoded).value();
}

Result<std::string> read_wrap_text_field(const Json& wrap, std::string_view member) {
  auto it = wrap.find(std::string(member));
  if (it == wrap.end() || !it->is_string()) return vault_error(K::format, "a wrap carries text fields");
  return it->get<std::string>();
}

// The layout is the JSON header, one zero byte, then the prefix with identity, epoch in decimal
// and recipient joined by colons. The sealing side must build exactly the same bytes or the seal
// does not open. The recipient stands JSON-escaped in the header and raw in the binding.
Result<Bytes> vault_wrap_aad(const VaultWrapTarget& target) {
  Json header = Json::object();
  header["alg"] = std::string(kVaultWrapAlg);
  header["kid"] = target.recipient;
  header["v"] = 1;
  auto text = write_ordered_json(header);
  if (!text) return vault_error(K::format, "a wrap names its recipient");
  Bytes aad(text->begin(), text->end());
  aad.push_back(0x00);
  std::string binding = std::string(kVaultWrapAadPrefix) + target.identity + ":" + std::to_string(target.epoch) +
                        ":" + target.recipient;
  aad.insert(aad.end(), binding.begin(), binding.end());
  return aad;
}

Result<SecretBytes> open_vault_wrap(std::string_view wrap_text, const VaultWrapTarget& target, ByteView vault_seed) {
  // The target is checked before the text is parsed, so a bad target is reported even when the
  // wrap is garbage.
  if (target.identity.empty()) return vault_error(K::format, "a wrap names its identity");
  if (target.epoch == 0) return vault_error(K::format, "a wrap names an epoch from 1");
  // The limit counts characters, not bytes: 127 letters and one "é" take 129 bytes but pass as
  // 128. Text whose characters cannot be counted is refused.
  auto recipient_len = scalar_count(target.recipient);
  if (target.recipient.empty() || !recipient_len || *recipient_len > kVaultRecipientMax)
    return vault_error(K::format, "a wrap names its recipient in 1 to " + std::to_string(kVaultRecipientMax) +
                                      " characters");
  auto parsed = parse_json(wrap_text);
  if (!parsed) return vault_error(K::encoding, kCanonical);
  const Json& wrap = *parsed;
  if (!wrap.is_object()) return vault_error(K::format, kMembers);
  // Member names must be exactly these six (parse_json refuses repeats).
  static constexpr std::string_view kNames[] = {"alg", "data", "iv", "kem", "kid", "v"};
  // Exactly six members, with all six names present, leaves no room for an unknown one.
  if (wrap.size() != 6) return vault_error(K::format, kMembers);
  for (auto name : kNames)
    if (!wrap.contains(std::string(name))) return vault_error(K::format, kMembers);
  std::string fields[5];
  // The first five names hold text; "v" is last in the list because it is a number and is checked
  // on its own below.
  for (int i = 0; i < 5; ++i) {
    auto f = read_wrap_text_field(wrap, kNames[i]);
    if (!f) return std::move(f).error();
    fields[i] = std::move(f).value();
  }
  const std::string& alg = fields[0];
  const std::string& data = fields[1];
  const std::string& iv = fields[2];
  const std::string& kem = fields[3];
  const std::string& kid = fields[4];
  // Canonical means sorted members, compact: the wrap's one text.
  auto again = write_canonical_json(wrap);
  // Writing the parsed value again and comparing refuses extra spaces, another member order and
  // needless escapes such as "\/", which a JSON parser accepts.
  if (!again || *again != wrap_text) return vault_error(K::encoding, kCanonical);
  const Json& v = wrap["v"];
  // The type is tested before the value is read as an integer. A "v" of 1.0 is refused here as a
  // float.
  if (!v.is_number_integer() || v.is_number_float() || v.get<std::int64_t>() != 1 || alg != kVaultWrapAlg)
    return vault_error(K::format, "a wrap is the versioned secunit envelope");
  // Comparing first lets a wrap meant for another recipient be told apart from a broken seal.
  if (kid != target.recipient) return vault_error(K::format, "a wrap names its recipient");
  auto kem_ct = decode_hex_exact(kem, "wrap kem", 1568);
  if (!kem_ct) return std::move(kem_ct).error();
  auto nonce = decode_hex_exact(iv, "wrap iv", 12);
  if (!nonce) return std::move(nonce).error();
  // 48 bytes are the 32-byte secret and the 16-byte GCM tag.
  auto sealed = decode_hex_exact(data, "wrap data", 48);
  if (!sealed) return std::move(sealed).error();

  auto pair = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, vault_seed);
  if (!pair) return vault_error(K::key, "the vault seed does not make a key");
  // ML-KEM answers a wrong key or an altered ciphertext of the right length with a different
  // shared secret, not an error. Such a mismatch therefore surfaces at the AES-GCM open below, and
  // these steps share one message.
  auto shared = crypto::mlkem_decapsulate(crypto::MlKem::k1024, pair->decapsulation_key.view(), *kem_ct);
  if (!shared) return vault_error(K::seal, "the wrap does not open for this device, epoch and identity");
  auto key = crypto::hkdf_sha512(shared->view(), {}, as_bytes(kVaultWrapInfo), 32);
  if (!key) return vault_error(K::seal, "the wrap does not open for this device, epoch and identity");
  // Identity and epoch are not members of the wrap, so a wrong one is noticed only through this
  // associated data.
  auto aad = vault_wrap_aad(target);
  if (!aad) return std::move(aad).error();
  auto plain = crypto::aes256gcm_open_secret(key->view(), *nonce, *aad, *sealed);
  if (!plain) return vault_error(K::seal, "the wrap does not open for this device, epoch and identity");
  return std::move(plain).value();
}

}  // namespace quorvel::store
