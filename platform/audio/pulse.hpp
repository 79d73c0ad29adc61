#pragma once
// Sound server layer on libpulse's asynchronous API. One `Connection` belongs
// to one thread: its own pa_mainloop and context, connected without
// autospawn, so no call ever starts a server behind the user's back. Only
// `wakeup` may be called from another thread.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::platform::audio {

// Error texts of this layer.
inline constexpr std::string_view kNoServer = "no audio enumerator";
inline constexpr std::string_view kNoEndpoint = "missing audio endpoint";
inline constexpr std::string_view kNoEndpointIdentity = "missing audio endpoint identity";

// "PulseAudio error: <pa_strerror>".
Error pulse_error(int code);

struct SinkInfo {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor;  // the monitor source's name
  pa_sample_spec spec{};
};

struct SinkInputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  bool corked = false;
  std::string marker;  // the value of the own-sound property, empty when absent
};

class Connection {
 public:
  // Connects and waits (running the loop) until ready, failed or `timeout`.
  // A server that cannot be reached gives kNoServer.
  static Result<std::unique_ptr<Connection>> open(std::string_view client_name,
                                                  std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Runs the loop once, waiting at most `max_wait` for events (0: poll only).
  // Fails when the context has failed or was terminated.
  Result<void> iterate(std::chrono::microseconds max_wait);
  // Interrupts a waiting `iterate`; thread-safe.
  void wakeup();
  Result<void> healthy() const;

  // Runs the loop until `op` is done (or the context fails, or `timeout`).
  Result<void> wait(pa_operation* op, std::chrono::milliseconds timeout);

  // The server's default sink name: kNoEndpoint when it names none,
  // kNoEndpointIdentity when the name is empty.
  Result<std::string> default_sink_name(std::chrono::milliseconds timeout);
  // The sink of that name; an unknown one gives kNoEndpoint.
  Result<SinkInfo> sink(const std::string& name, std::chrono::milliseconds timeout);
  // Sink inputs; `marker_key` names the property whose value is returned.
  Result<std::vector<SinkInputInfo>> sink_inputs(std::string_view marker_key, std::chrono::milliseconds timeout);
  Result<SinkInputInfo> sink_input(std::uint32_t index, std::string_view marker_key,
                                   std::chrono::milliseconds timeout);

  // Events of the server; the callback runs inside `iterate`.
  using EventFn = std::function<void(pa_subscription_event_type_t, std::uint32_t)>;
  void on_event(EventFn fn);
  // Asks for events of `mask` and waits for the server's answer.
  Result<void> subscribe(pa_subscription_mask_t mask, std::chrono::milliseconds timeout);

 private:
  Connection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  EventFn events_;
};

// A record stream of one source, or of one sink input through its sink's
// monitor. Data arrives in fragments read with `read`.
class RecordStream {
 public:
  // `sink_input` PA_INVALID_INDEX records the whole source. `fragment` is the
  // requested fragment size in bytes (0: the server's choice).
  static Result<std::unique_ptr<RecordStream>> open(Connection& c, const std::string& source,
                                                    const pa_sample_spec& spec, std::uint32_t sink_input,
                                                    std::uint32_t fragment, std::chrono::milliseconds timeout);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // What one read gave: bytes of whole frames, or a hole (lost data).
  struct Fragment {
    const std::uint8_t* data = nullptr;  // null for a hole
    std::size_t bytes = 0;
  };
  // The next fragment, if any; every fragment is dropped with `drop`.
  Result<std::optional<Fragment>> peek();
  void drop();
  // True once after the server reported an overflow (lost data).
  bool take_overflow();
  bool failed() const;
  const pa_sample_spec& spec() const { return spec_; }

 private:
  RecordStream() = default;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  bool overflow_ = false;
};

}  // namespace quorvel::platform::audio

namespace quorvel::platform::audio {
// Whether libpulse accepts `text` as a property list (as it reads PULSE_PROP).
bool proplist_parses(const std::string& text);
}  // namespace quorvel::platform::audio
