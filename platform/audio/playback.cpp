/*
 * Opens a PulseAudio playback stream and feeds it from the thread that drives the connection.
 * `open` pumps the connection's loop until the stream is ready, fails or runs out of time.
 * Afterwards the caller asks `writable` how much fits and passes that to `write`, while iterating
 * the connection to keep the stream moving.
 */
#include "platform/audio/playback.hpp"

#include <cstring>

namespace quorvel::platform::audio {

Result<std::unique_ptr<PlaybackStream>> PlaybackStream::open(Connection& c, const pa_sample_spec& spec,
                                                             std::uint32_t target_bytes, const std::string& role,
                                                             std::chrono::milliseconds timeout) {
  if (!pa_sample_spec_valid(&spec)) return pulse_error(PA_ERR_INVALID);
  // Owned from the start, so each early return below releases whatever stream exists by then.
  std::unique_ptr<PlaybackStream> s(new PlaybackStream());
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role.c_str());
  s->stream_ = pa_stream_new_with_proplist(c.context(), "brindlow-effects", &spec, &map, props);
  // The stream keeps its own copy of the properties, so the list is freed whether or not creation
  // worked.
  pa_proplist_free(props);
  if (!s->stream_) return pulse_error(pa_context_errno(c.context()));
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
  attr.tlength = target_bytes;
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(s->stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
    return pulse_error(pa_context_errno(c.context()));
  // One fixed deadline for the whole handshake; unrelated events that end an iteration early do
  // not extend it.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = pa_stream_get_state(s->stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return pulse_error(pa_context_errno(c.context()));
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return pulse_error(PA_ERR_TIMEOUT);
    auto r = c.iterate(std::chrono::duration_cast<std::chrono::microseconds>(until - now));
    if (!r.ok()) return r.error();
  }
  return s;
}

PlaybackStream::~PlaybackStream() {
  if (stream_) {
    // Disconnecting makes sense only for a stream being created or ready; the reference is dropped
    // in any case.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

bool PlaybackStream::failed() const { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

Result<std::size_t> PlaybackStream::writable() {
  if (failed()) return pulse_error(PA_ERR_CONNECTIONTERMINATED);
  std::size_t n = pa_stream_writable_size(stream_);
  // The library reports an error as the largest size_t, which would otherwise pass for a huge
  // amount of room.
  if (n == static_cast<std::size_t>(-1)) return pulse_error(pa_context_errno(pa_stream_get_context(stream_)));
  return n;
}

Result<void> PlaybackStream::write(const void* data, std::size_t bytes) {
  // With no free callback the library copies the data, so the caller may reuse its buffer on
  // return.
  if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
    return pulse_error(pa_context_errno(pa_stream_get_context(stream_)));
  return {};
}

}  // namespace quorvel::platform::audio
