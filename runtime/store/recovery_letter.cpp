/*
 * Turns recovery cards and a phrase into signed proofs. A card alone gives its fingerprint; card
 * and phrase together go through Argon2id and then HKDF to a seed, from which the ML-DSA-87 key
 * pair is built. RecoveryLetterSigner repeats this for each card and signs the message made by
 * recovery_letter_message, and sign_recovery_letter collects the proofs. Both iterators return
 * nothing at the end as well as on failure, so a caller must look at error() to tell the two
 * apart.
 */
#include "runtime/store/recovery_letter.hpp"

#include "common/core/encoding.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::store {

namespace {

std::string label_with(std::string_view suffix) { return std::string(kRecoveryLabel) + std::string(suffix); }

}  // namespace

Json RecoveryCardProof::to_json() const {
  Json j = Json::object();
  j["card_fingerprint"] = card_fingerprint;
  j["public_key"] = public_key;
  j["signature"] = signature;
  return j;
}

// The phrase plays no part, so a card can be recognised without it. The suffix keeps this output
// apart from the seed derivation, and the 16 bytes used become 26 base32 characters (128 bits at 5
// per character, rounded up).
Result<std::string> recovery_card_id(ByteView card) {
  auto okm = crypto::hkdf_sha512(card, as_bytes(kRecoveryLabel), as_bytes(label_with(".v1|card-id")), 32);
  if (!okm) return fail("RECOVERY_KDF_FAILED");
  return base32_encode(okm->view().first(16));
}

// The minimum counts Unicode characters, not bytes, and the phrase is used as given, without
// trimming. The card is the second input to Argon2id, so one phrase gives unrelated seeds for
// different cards.
Result<SecretBytes> derive_recovery_seed(ByteView card, std::string_view phrase) {
  auto chars = scalar_count(phrase);
  if (!chars) return fail("RECOVERY_KDF_FAILED");
  if (*chars < kRecoveryPhraseMinChars) return fail("RECOVERY_PHRASE_TOO_SHORT");
  // Argon2 takes a 32-bit password length, so a longer phrase is refused here.
  if (phrase.size() > 0xFFFFFFFFu) return fail("RECOVERY_KDF_FAILED");
  auto tag = crypto::argon2id(as_bytes(phrase), card, 3, 65536, 4, 32);
  if (!tag) return fail("RECOVERY_KDF_FAILED");
  auto seed = crypto::hkdf_sha512(tag->view(), as_bytes(kRecoveryLabel), as_bytes(label_with(".v1|ml-dsa-87")), 32);
  // The intermediate secret is wiped before the seed is checked, so it is cleared on failure too.
  tag->wipe();
  if (!seed) return fail("RECOVERY_KDF_FAILED");
  return std::move(seed).value();
}

Result<SecretBytes> decode_recovery_card(std::string_view card_text) {
  auto bytes = hex_decode_secret(card_text, HexCase::either);
  if (!bytes || bytes->size() != 32) return fail("RECOVERY_CARD_INVALID");
  return std::move(bytes).value();
}

Result<Bytes> recovery_public_key(ByteView card, std::string_view phrase) {
  auto seed = derive_recovery_seed(card, phrase);
  if (!seed) return std::move(seed).error();
  auto pair = crypto::mldsa87_keypair_from_seed(seed->view());
  // Once the pair is built the seed is no longer needed; wiping it ahead of the check covers both
  // outcomes.
  wipe_recovery_seed(std::move(seed).value());
  if (!pair) return fail("RECOVERY_KEY_FAILED");
  return std::move(pair->public_key);
}

std::string recovery_letter_message(std::string_view fingerprint, const RecoveryProofContext& ctx,
                                    std::string_view password) {
  // The password enters the message only as its SHA-256, so the signed text does not carry it in
  // clear.
  auto digest = crypto::sha256(as_bytes(password));
  std::string m = label_with(".v1");
  // The signature covers these exact bytes, so a change to the field order, the separator or the
  // number format makes a verifier's rebuilt message differ.
  for (std::string_view field : {fingerprint, std::string_view(ctx.session_id), std::string_view(ctx.device_id),
                                 std::string_view(ctx.device_public_key)}) {
    m += '|';
    m += field;
  }
  m += '|' + hex_encode(digest) + '|' + ctx.nonce + '|' + std::to_string(ctx.timestamp_ms);
  return m;
}

std::optional<SecretBytes> RecoveryCardIterator::next() {
  // A value that is not an array ends the iteration at once without setting an error, just as an
  // empty array does.
  if (error_ || !cards_.is_array() || index_ >= cards_.size()) return std::nullopt;
  const Json& item = cards_[index_++];
  std::string_view text = item.is_string() ? std::string_view(item.get_ref<const std::string&>()) : "";
  auto card = decode_recovery_card(text);
  if (!card) {
    error_ = std::move(card).error();
    return std::nullopt;
  }
  return std::move(card).value();
}

std::optional<RecoveryCardProof> RecoveryLetterSigner::next() {
  if (error_ || index_ >= cards_.size()) return std::nullopt;
  // The card is moved out of the list, so it lives only until this call returns and a signer can
  // be run through once.
  SecretBytes card = std::move(cards_[index_++]);
  auto stop = [&](Error e) -> std::optional<RecoveryCardProof> {
    error_ = std::move(e);
    return std::nullopt;
  };
  auto fingerprint = recovery_card_id(card.view());
  if (!fingerprint) return stop(std::move(fingerprint).error());
  std::string message = recovery_letter_message(*fingerprint, ctx_, password_);
  auto seed = derive_recovery_seed(card.view(), phrase_);
  if (!seed) return stop(std::move(seed).error());
  auto pair = crypto::mldsa87_keypair_from_seed(seed->view());
  wipe_recovery_seed(std::move(seed).value());
  if (!pair) return stop(fail("RECOVERY_KEY_FAILED"));
  auto signature = crypto::mldsa87_sign(pair->secret_key.view(), as_bytes(message));
  if (!signature) return stop(fail("RECOVERY_SIGN_FAILED"));
  return RecoveryCardProof{std::move(fingerprint).value(), hex_encode(pair->public_key), hex_encode(*signature)};
}

Result<std::vector<RecoveryCardProof>> sign_recovery_letter(std::vector<SecretBytes> cards, std::string_view phrase,
                                                            const RecoveryProofContext& ctx,
                                                            std::string_view password) {
  // The signer keeps views of the phrase and password, which is sound here because it does not
  // outlive this call.
  RecoveryLetterSigner signer(std::move(cards), phrase, ctx, password);
  std::vector<RecoveryCardProof> proofs;
  while (auto proof = signer.next()) proofs.push_back(std::move(*proof));
  if (signer.error()) return *signer.error();
  return proofs;
}

}  // namespace quorvel::store
