// Wire records from the service: request frames (as the client re-reads its
// own), their meta, and server frames. A request frame read must write and
// read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/transport/vospex/wire/protocol.hpp"

using namespace quorvel::vospex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_server_frame_text(text);
  (void)decode_frame_meta(text);
  auto frame = decode_intent_request_frame(text);
  if (frame) {
    auto written = encode_intent_request_frame(*frame);
    if (written) {
      auto again = decode_intent_request_frame(*written);
      if (!again) std::abort();
      auto rewritten = encode_intent_request_frame(*again);
      if (!rewritten || *rewritten != *written) std::abort();
    }
  }
  return 0;
}
