/*
 * Seals bytes into version-tagged AES-256-GCM blobs and opens them again, with a JSON layer for
 * row values on top. Writing a row turns the value into canonical text and seals that; reading
 * opens the blob first and parses only text whose tag verified. The caller's code table supplies
 * the error for each refusal, so the same byte-level functions serve rows and protected keys.
 */
#include "common/crypto/sealed_blob.hpp"

#include <cstring>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel {

Result<Bytes> seal_blob(ByteView key, ByteView plaintext, const SealedBlobCodes& codes) {
  std::uint8_t nonce[12];
  // Drawn before the key check, so a refused key still uses up 12 random bytes.
  random_fill(nonce);
  if (key.size() != 32) return fail(codes.invalid_key);

  Bytes out;
  out.reserve(kSealedBlobOverhead + plaintext.size());
  out.push_back(kSealedBlobVersion);
  out.insert(out.end(), nonce, nonce + sizeof nonce);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  // Seal the tail of `out` in place so the result is built in its one allocation.
  Bytes body(out.begin() + 13, out.end());
  out.resize(13);
  auto sealed = crypto::aes256gcm_seal_in_place(key, ByteView(nonce, 12), {}, body);
  if (!sealed) {
    secure_zero(body.data(), body.size());
    secure_zero(out.data(), out.size());
    return fail(codes.seal_failed);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SecretBytes> open_blob(ByteView key, ByteView blob, const SealedBlobCodes& codes) {
  // The length test must come first, as it keeps blob[0] from reading an empty view. The extra 1
  // refuses a blob that seals no plaintext.
  if (blob.size() < kSealedBlobOverhead + 1 || blob[0] != kSealedBlobVersion) {
    return fail(codes.invalid_payload);
  }
  if (key.size() != 32) return fail(codes.invalid_key);
  auto opened = crypto::aes256gcm_open_secret(key, blob.subspan(1, 12), {}, blob.subspan(13));
  if (!opened) return fail(codes.open_failed);
  return std::move(opened).value();
}

Result<Bytes> encrypt_row_blob(ByteView key, const Json& value) {
  if (key.size() != 32) return fail(kRowBlobCodes.invalid_key);
  auto text = write_canonical_json(value);
  if (!text) return fail("OUTBOX_SERIALIZE_FAILED", text.error().text);
  SecretString plain(*text);
  // Has to follow the copy above, since it erases the text that was copied.
  secure_zero(text->data(), text->size());
  return seal_blob(key, plain.bytes(), kRowBlobCodes);
}

Result<Json> decrypt_row_blob(ByteView key, ByteView blob) {
  auto plain = open_blob(key, blob, kRowBlobCodes);
  if (!plain) return std::move(plain).error();
  auto value = parse_json_plain(plain->text());
  if (!value) return fail("OUTBOX_DESERIALIZE_FAILED", value.error().text);
  return std::move(value).value();
}

}  // namespace quorvel
