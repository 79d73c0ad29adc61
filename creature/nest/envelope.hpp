#pragma once
// One message between the nest and a member: a JSON object {v, kind, id, body}
// carried as one binary websocket message. The three opening messages travel
// in clear; every later one is sealed whole by the link's sealed stream.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::nest {

inline constexpr std::size_t kEnvelopeMax = 4 * 1024 * 1024;
// Sealing adds the 16-byte tag and both ends read at most kEnvelopeMax.
inline constexpr std::size_t kSealedEnvelopeMax = kEnvelopeMax - 16;
inline constexpr std::size_t kEnvelopeIdMax = 64;
inline constexpr std::string_view kNotNestMessage = "nest: not a nest message";

struct Envelope {
  std::string kind;
  std::string id;  // empty when absent
  Json body;       // always an object
};

bool is_envelope_kind(std::string_view kind);
// Kinds that travel only after the key agreement.
bool is_sealed_kind(std::string_view kind);

// Reads one received envelope; the only error is kNotNestMessage. Repeated
// members are refused at every depth; `v` is the integer 1.
Result<Envelope> decode(std::string_view bytes);

// The body of `bytes` as compact text, token by token, numbers kept as written
// (the "wu" pair is forwarded as the page wrote it, never rebuilt from a tree).
Result<std::string> body_text(std::string_view bytes);

// Writes one envelope, which must then pass decode. Errors: kNotNestMessage,
// or the JSON writer's own error.
Result<std::string> encode(std::string_view kind, std::string_view id, const Json& body);
// The same with the body given as JSON text (the "wu" pair), compacted token by token.
Result<std::string> encode_text(std::string_view kind, std::string_view id,
                                std::string_view body_json);

}  // namespace quorvel::nest
