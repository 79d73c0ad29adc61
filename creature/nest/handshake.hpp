#pragma once
// The nest's three-message key agreement (X25519 static and ephemeral keys of
// both sides plus ML-KEM-768 toward a fresh key of the member), the link keys
// and pairing code derived from it, and the sealed stream of each direction.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::nest {

inline constexpr std::string_view kLabel = "quorvel-nest-v1";
inline constexpr std::string_view kHandshakeRefused = "nest: handshake refused";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKemKeySize = 1184;
inline constexpr std::size_t kKemCiphertextSize = 1088;

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the label followed by the parts.
Digest labeled(std::string_view label, std::initializer_list<ByteView> parts);
// First 16 lower-case hex characters of SHA-256(label || "/device" || S_d).
std::string device_id_of(std::string_view label, ByteView device_static);
// First 16 lower-case hex characters of SHA-256(L || "/nest" || S_n).
std::string nest_fingerprint(ByteView nest_static);

struct LinkKeys {
  SecretBytes k1;    // seals what the member sends to the nest
  SecretBytes k2;    // seals what the nest sends to the member
  std::string code;  // six digits, leading zeros kept
};

struct DeviceHandshake {
  std::string label;
  SecretBytes static_private;
  Digest static_public{};
  SecretBytes ephemeral_private;
  Digest ephemeral_public{};
  SecretBytes kem_dk;
  Bytes kem_ek;
  Digest commit{};
  const Bytes& kem_key() const { return kem_ek; }
};

struct NestHandshake {
  std::string label;
  SecretBytes static_private;
  Digest static_public{};
  SecretBytes ephemeral_private;
  Digest ephemeral_public{};
  Digest device_static{};
  Digest commit{};
  Bytes kem_ek;
  Bytes kem_ciphertext;
  SecretBytes kem_shared;
};

struct Revealed {
  Digest device_ephemeral{};
  LinkKeys keys;
};

using Encapsulate = std::function<Result<crypto::MlKemEncapsulation>(ByteView ek)>;
// ML-KEM-768 encapsulation with a fresh message (FIPS 203 key checks included).
Result<crypto::MlKemEncapsulation> encapsulate_768(ByteView ek);

// The member before "hello": makes the missing ephemeral and ML-KEM pair.
Result<DeviceHandshake> begin_device(std::string_view label, ByteView static_private,
                                     std::optional<ByteView> ephemeral = std::nullopt,
                                     const crypto::MlKemKeyPair* kem = nullptr);
// The nest on "hello". Lengths other than 32, 32 and 1184, or an ek that does
// not encapsulate, give kHandshakeRefused.
Result<NestHandshake> begin_nest(std::string_view label, ByteView static_private,
                                 std::optional<ByteView> ephemeral, ByteView device_static,
                                 const Encapsulate& encapsulate, ByteView commit, ByteView ek);
// The nest on "hello_reveal": the ephemeral must hash to the commit.
Result<LinkKeys> finish(const NestHandshake& hs, ByteView device_ephemeral);
// The member on "hello_nest".
Result<Revealed> reveal(const DeviceHandshake& hs, ByteView nest_static,
                        ByteView nest_ephemeral, ByteView kem_ciphertext);

// SHA-256(L || S_d || C || ek || S_n || E_n || ct || E_d).
Digest transcript_of(std::string_view label, ByteView device_static, ByteView commit,
                     ByteView ek, ByteView nest_static, ByteView nest_ephemeral,
                     ByteView ciphertext, ByteView device_ephemeral);
// K1, K2 and the code from the 128-byte shared input and the transcript.
Result<LinkKeys> derive(std::string_view label, ByteView ikm, ByteView transcript);

// ChaCha20-Poly1305 under the nonce 4 zero bytes || BE64 counter; the counter
// advances on every seal and on every open, whether or not the tag checks.
class SealedStream {
 public:
  SealedStream() = default;
  explicit SealedStream(const SecretBytes& key) : key_(key.clone()) {}
  Result<Bytes> seal(ByteView plaintext);
  Result<Bytes> open(ByteView sealed);
  std::uint64_t counter() const { return counter_; }

 private:
  std::array<std::uint8_t, 12> next_nonce();
  SecretBytes key_;
  std::uint64_t counter_ = 0;
};

}  // namespace quorvel::nest
