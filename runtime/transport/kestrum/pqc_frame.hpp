#pragma once
// Kestrum frames: one payload sealed to a receiver's ML-KEM-1024 key, cut into
// AES-256-GCM chunks that each carry their own nonce and bind their position.
// Wire integers are big-endian.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "common/core/unfilled_bytes.hpp"

namespace quorvel::kestrum {

inline constexpr std::string_view kMagic = "KESWF1";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kKemCiphertextSize = 1568;
inline constexpr std::size_t kEncapsulationKeySize = 1568;
inline constexpr std::size_t kDecapsulationKeySize = 3168;
inline constexpr std::size_t kNonceBaseSize = 8;
inline constexpr std::size_t kFrameIdSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kChunkHeaderSize = 24;
inline constexpr std::size_t kHeaderFixedSize = 1606;  // plus the kid
inline constexpr std::string_view kFrameKeyLabel = "quorvel.kestrum.frame.v1";

enum class FrameError : std::uint8_t {
  KES_VERSION_UNSUPPORTED = 1,
  KES_HEADER_TRUNCATED = 2,
  KES_CONTENT_TYPE_UNKNOWN = 3,
  KES_KID_TOO_LONG = 4,
  KES_KID_NOT_UTF8 = 5,
  KES_KEM_CIPHERTEXT_SIZE = 6,
  KES_NONCE_BASE_SIZE = 7,
  KES_FRAME_ID_SIZE = 8,
  KES_CHUNK_HEADER_TRUNCATED = 9,
  KES_CHUNK_BODY_TRUNCATED = 10,
  KES_FRAME_TOTAL_MISMATCH = 11,
  KES_CHUNK_DUPLICATE = 12,
  KES_CHUNK_MISSING = 13,
  KES_FRAME_HEADER_MISSING = 14,
  // A header that announces no chunk at all: nothing would ever be authenticated.
  KES_TOTAL_CHUNKS_ZERO = 15,
  KES_KEY_DERIVATION_FAILED = 19,
  KES_KEY_SIZE = 20,
  KES_TAG_SIZE = 21,
  KES_SEAL_FAILED = 22,
  KES_OPEN_FAILED = 23,
};

// The error's name, e.g. "KES_OPEN_FAILED"; failures of this library carry it as their text.
std::string_view frame_error_name(FrameError e);
Error frame_fail(FrameError e);

enum class ContentType : std::uint8_t {
  intent_request = 1,
  intent_response = 2,
  pending_action = 3,
  system_event = 4,
};

// The kes keys of one realtime connection. Immutable once made; shared read-only.
struct KesKeySet {
  Bytes encryptor;               // the service's encapsulation key, 1568 bytes
  SecretBytes decryptor_seed;    // d || z, 64 bytes
  SecretBytes decryptor;         // the expanded decapsulation key, 3168 bytes
  std::string client_public_key_hex;  // 3136 lower-case hex digits
};

// Validates the service key (length and the FIPS 203 modulus check) and makes a
// fresh client key pair from 64 random bytes. A bad service key: "STREAM_FRAME_INVALID".
Result<std::shared_ptr<const KesKeySet>> make_kes_key_set(ByteView service_key);
// The same with a given seed (tests and vectors).
Result<std::shared_ptr<const KesKeySet>> make_kes_key_set_from_seed(ByteView service_key,
                                                                    ByteView seed64);

struct Encapsulated {
  Bytes kem_ciphertext;
  SecretBytes shared_secret;
};

// Draws the 32-byte message from the current random source.
Result<Encapsulated> encapsulate_frame_secret(ByteView encryptor);
Result<SecretBytes> decapsulate_frame_secret(ByteView decryptor, ByteView kem_ciphertext);
Result<SecretBytes> derive_frame_key(ByteView shared_secret, std::string_view label);

struct SealedChunk {
  Bytes ciphertext;
  std::array<std::uint8_t, kTagSize> tag;
};
Result<SealedChunk> seal_frame_chunk(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> open_frame_chunk(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                               ByteView tag);

std::array<std::uint8_t, 12> build_chunk_nonce(ByteView nonce_base, std::uint32_t chunk_index);
std::array<std::uint8_t, 25> build_chunk_aad(ByteView frame_id, std::uint32_t chunk_index,
                                             std::uint32_t total_chunks, std::uint8_t content_type);

// The messages of one frame: message 0 is the header and chunk record 0.
Result<std::vector<UnfilledBytes>> seal_kestrum_frame(ByteView payload, std::string_view kid,
                                                      ByteView frame_id, std::uint8_t content_type,
                                                      std::size_t max_chunk_bytes, ByteView encryptor);

struct OpenedFrame {
  std::array<std::uint8_t, kFrameIdSize> frame_id;
  std::uint8_t content_type = 0;
  UnfilledBytes payload;
};

// The partly received frames of one answer, keyed by frame id.
class FrameAssembler {
 public:
  // Nothing while the frame is incomplete; the opened frame once every chunk is in.
  Result<std::optional<OpenedFrame>> receive_part(ByteView message, ByteView decryptor);
  // The same, keeping the message's own buffer instead of copying the chunk out of it.
  Result<std::optional<OpenedFrame>> receive_part(Bytes&& message, ByteView decryptor);
  Result<std::optional<OpenedFrame>> receive_part(UnfilledBytes&& message, ByteView decryptor);

  std::size_t open_entries() const { return entries_.size(); }

 private:
  using Storage = std::variant<Bytes, UnfilledBytes>;
  struct Chunk {
    Storage storage;  // holds the ciphertext then the tag at `offset`
    std::size_t offset = 0;
    std::size_t length = 0;  // ciphertext and tag
    ByteView sealed() const {
      return std::visit([this](const auto& s) { return ByteView(s).subspan(offset, length); }, storage);
    }
  };
  Result<std::optional<OpenedFrame>> receive(ByteView message, Storage* owned, ByteView decryptor);
  struct Entry {
    bool has_header = false;
    std::uint32_t total_chunks = 0;
    std::uint8_t content_type = 0;
    std::array<std::uint8_t, kNonceBaseSize> nonce_base{};
    SecretBytes key;
    std::map<std::uint32_t, Chunk> chunks;
    std::chrono::steady_clock::time_point last_message{};
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvel::kestrum
