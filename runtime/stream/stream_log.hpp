#pragma once
// Log lines of the stream subsystem: one sink, stderr unless a test or the
// shell replaces it. Lines carry codes, never session texts or payloads.
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::stream {

using LogSink = std::function<void(std::string_view line)>;
// Returns the previous sink; an empty sink restores stderr.
LogSink set_stream_log_sink(LogSink sink);
void stream_log(std::string_view what, std::string_view code);

}  // namespace quorvel::stream
