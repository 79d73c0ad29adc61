// Received envelopes: decode, the raw body reader, and a round trip of what decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "creature/nest/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = quorvel::nest::decode(text);
  (void)quorvel::nest::body_text(text);
  if (env) {
    auto again = quorvel::nest::encode(env->kind, env->id, env->body);
    if (again && !quorvel::nest::decode(*again)) __builtin_trap();
  }
  return 0;
}
