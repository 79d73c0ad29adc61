#pragma once
// Recovery letter keys: a card of 32 random bytes and the user's phrase give,
// every time, the same ML-DSA-87 key pair; each typed card signs a message
// binding the recovery to the ceremony, the device and the new password.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::store {

// Shared with the service byte for byte; the Node check reads it from here.
inline constexpr std::string_view kRecoveryLabel = "quorvel.recovery-letter";
static_assert(kRecoveryLabel.size() == 23);
inline constexpr std::size_t kRecoveryPhraseMinChars = 12;

struct RecoveryProofContext {
  std::string session_id;
  std::string device_id;
  std::string device_public_key;  // unpadded base64url of the Ed25519 key
  std::string nonce;              // 22 characters
  std::uint64_t timestamp_ms = 0;
};

struct RecoveryCardProof {
  std::string card_fingerprint;
  std::string public_key;  // lower-case hex, 5,184 characters
  std::string signature;   // lower-case hex, 9,254 characters
  Json to_json() const;
};

Result<std::string> recovery_card_id(ByteView card);
Result<SecretBytes> derive_recovery_seed(ByteView card, std::string_view phrase);
Result<SecretBytes> decode_recovery_card(std::string_view card_text);
// The ML-DSA-87 public key of a card for a phrase.
Result<Bytes> recovery_public_key(ByteView card, std::string_view phrase);
inline void wipe_recovery_seed(SecretBytes&& seed) { wipe_secret_bytes(std::move(seed)); }

// label|fingerprint|session|device|device key|sha256(password) hex|nonce|timestamp
std::string recovery_letter_message(std::string_view fingerprint, const RecoveryProofContext& ctx,
                                    std::string_view password);

// Decodes the cards of a JSON array one at a time; the first failure stops
// the iteration and stays in error(). A non-string element reads as "".
class RecoveryCardIterator {
 public:
  explicit RecoveryCardIterator(const Json& cards) : cards_(cards) {}
  std::optional<SecretBytes> next();
  const std::optional<Error>& error() const { return error_; }

 private:
  const Json& cards_;
  std::size_t index_ = 0;
  std::optional<Error> error_;
};
inline std::optional<SecretBytes> next_recovery_card(RecoveryCardIterator& it) { return it.next(); }

// One proof per card, in card order; the first failure stops and stays in error().
class RecoveryLetterSigner {
 public:
  RecoveryLetterSigner(std::vector<SecretBytes> cards, std::string_view phrase, RecoveryProofContext ctx,
                       std::string_view password)
      : cards_(std::move(cards)), phrase_(phrase), ctx_(std::move(ctx)), password_(password) {}
  std::optional<RecoveryCardProof> next();
  const std::optional<Error>& error() const { return error_; }

 private:
  std::vector<SecretBytes> cards_;
  std::string_view phrase_;
  RecoveryProofContext ctx_;
  std::string_view password_;
  std::size_t index_ = 0;
  std::optional<Error> error_;
};

// All proofs or the first failure (no partial list).
Result<std::vector<RecoveryCardProof>> sign_recovery_letter(std::vector<SecretBytes> cards, std::string_view phrase,
                                                            const RecoveryProofContext& ctx,
                                                            std::string_view password);

}  // namespace quorvel::store
