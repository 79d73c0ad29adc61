// Pipe frames and messages from the other program: the length header, the
// request and the answer. A request read must write and read back the same.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pipe/pipe.hpp"

using namespace quorvel;
using namespace quorvel::pipe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4) (void)decode_frame_length({data[0], data[1], data[2], data[3]});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_pipe_answer(text);
  auto request = parse_pipe_request(text);
  if (request) {
    auto written = write_pipe_request(*request);
    if (!written) std::abort();
    auto again = parse_pipe_request(*written);
    if (!again || again->operation != request->operation || again->command.has_value() != request->command.has_value())
      std::abort();
  }
  return 0;
}
