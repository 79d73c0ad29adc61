#pragma once
// A playback stream on a `Connection`'s thread: float frames written as the
// server asks for them.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/core/result.hpp"
#include "platform/audio/pulse.hpp"

namespace quorvel::platform::audio {

class PlaybackStream {
 public:
  // On the default sink; `target_bytes` is the buffer the server is asked to
  // keep filled; `role` becomes media.role.
  static Result<std::unique_ptr<PlaybackStream>> open(Connection& c, const pa_sample_spec& spec,
                                                      std::uint32_t target_bytes, const std::string& role,
                                                      std::chrono::milliseconds timeout);
  ~PlaybackStream();
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  // Bytes the server would take now.
  Result<std::size_t> writable();
  Result<void> write(const void* data, std::size_t bytes);
  bool failed() const;

 private:
  PlaybackStream() = default;
  pa_stream* stream_ = nullptr;
};

}  // namespace quorvel::platform::audio
