#pragma once
// The sign-in, recovery and key-exchange ceremonies behind the page's
// "auth.signup", "auth.login", "auth.recover" and "auth.recover_complete".
// None of them reaches the service under its own name: the driver checks the
// parameters, loads or creates the device identity, runs the yin-yang
// handshake and key exchange, sends the final operation, and keeps the
// signed-in subject or the pending letter recovery.
//
// The driver runs under the exchange lock its caller holds, and never takes
// it itself. What it needs of the stream goes through CeremonyHost.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/intents/remote.hpp"
#include "runtime/store/ceremony_keys.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kSourceYinYang = "yin_yang_ceremony";
inline constexpr std::string_view kLetterRecoveryKey = "auth.letter-recovery";
// The code the frames of a failed ceremony wait under until the page takes them.
inline constexpr std::string_view kCeremonyDeliveryDeferred = "AUTH_CEREMONY_DELIVERY_DEFERRED";

inline constexpr std::string_view kHandshakeVersion = "4.0";
inline constexpr std::string_view kSessionKeyLabel = "quorvel-yin-yang-4key-v4/session-key";
inline constexpr std::string_view kCompletionLabel = "quorvel.letter-recovery-completion.v1|";
static_assert(kSessionKeyLabel.size() == 36);
static_assert(kCompletionLabel.size() == 38);

// What a ceremony uses of the runtime. The stream binding implements it over
// the stream core; tests script it.
class CeremonyHost {
 public:
  virtual ~CeremonyHost() = default;
  virtual const store::EncryptedStore& store() = 0;
  virtual std::int64_t now_ms() = 0;
  virtual std::uint64_t session_epoch() = 0;
  // One remote exchange, under the lock the caller holds.
  virtual boost::asio::awaitable<Result<RemoteOutcome>> exchange(std::string operation, Json params,
                                                                 std::uint64_t epoch) = 0;
  virtual Result<RemoteOutcome> persist_session_subject(std::vector<Json> frames, Json data,
                                                        std::optional<std::string> error,
                                                        const std::string& email) = 0;
  // Ends the signed-in identity; answers the code to fail with.
  virtual Error purge_identity_state(std::string_view code) = 0;
  // Keeps the service's pushed frames of a ceremony that failed for the page.
  virtual void defer_frames(const std::vector<Json>& frames) = 0;
  // Runs CPU-bound work (the recovery proofs). `work` owns everything it
  // touches: an abandoned ceremony may drop its frame while it runs.
  virtual boost::asio::awaitable<void> run_heavy(std::function<void()> work);
};

// One ceremony. An error is the ceremony's own code; an outcome (source
// "yin_yang_ceremony", no response) carries the service's answer or error.
boost::asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(CeremonyHost& host, std::string command,
                                                                std::optional<Json> params);

// --- the pieces, for the driver and its tests ---------------------------------

namespace ceremony {

// The params object of "auth.handshake", signed; "YIN_YANG_PAYLOAD_INVALID".
Result<Json> build_handshake_request(const store::DeviceKeyring& keyring, std::int64_t now_ms);

struct HandshakeAnswer {
  store::HandshakeAcceptance acceptance;
  SecretBytes ga_pub;  // 32 bytes
};
// From the answer's data (or its member "data"); the YIN_YANG_ codes.
Result<HandshakeAnswer> read_handshake_answer(const Json& data);

// HKDF-SHA-256 (zero salt, the session-key label) over X25519(secret, ga_pub).
// A low-order ga_pub gives no key.
Result<SecretBytes> derive_yin_yang_session_key(ByteView exchange_secret, ByteView ga_pub);
// {nonce, ciphertext}: ChaCha20-Poly1305 of the exchange secret; "YIN_YANG_ENVELOPE_ENCRYPT_FAILED".
Result<Json> seal_exchange_secret(ByteView session_key, ByteView exchange_secret);
Result<Json> build_key_exchange_request(const store::DeviceKeyring& keyring,
                                        const store::HandshakeAcceptance& acceptance, Json envelope,
                                        std::int64_t now_ms);

// email:device:session:nonce:timestamp
std::string authentication_message(std::string_view email, std::string_view device_id, std::string_view session_id,
                                   std::string_view nonce, std::int64_t timestamp);
// quorvel.letter-recovery-completion.v1|recovery|device|session|nonce|timestamp
std::string completion_message(std::string_view recovery_id, std::string_view device_id,
                               std::string_view session_id, std::string_view nonce, std::int64_t timestamp);

// The same value with its object members sorted by name, at every depth.
Json sorted_members(const Json& value);

}  // namespace ceremony

}  // namespace quorvel::intents
