/*
 * Wraps PulseAudio's asynchronous API in calls that block up to a timeout, without a thread of its
 * own. Everything moves through `iterate`, which runs one pass of the main loop and fires
 * callbacks on the calling thread. Queries start an operation, let `wait` iterate until it ends,
 * and collect the answer in a local struct the callback fills. Record streams share the
 * connection's loop, so their data and overflow notices arrive only while it is iterated.
 */
#include "platform/audio/pulse.hpp"

#include <cstring>

namespace quorvel::platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Drops our reference to an operation; it does not cancel one still running.
struct Unref {
  void operator()(pa_operation* op) const {
    if (op) pa_operation_unref(op);
  }
};
using Op = std::unique_ptr<pa_operation, Unref>;

// Clamped at zero because the main loop takes a negative timeout as wait forever. Parts of a
// millisecond are cut off, so the last 0.4 ms polls without sleeping.
std::chrono::milliseconds left(Clock::time_point until) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

// A missing list, a missing key and a value that is not text all give an empty marker.
std::string marker_of(const pa_proplist* p, std::string_view key) {
  if (!p) return {};
  const char* v = pa_proplist_gets(p, std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

// Copies what is needed, since the server's record is valid only during the callback.
SinkInputInfo input_of(const pa_sink_input_info* i, std::string_view key) {
  SinkInputInfo s;
  s.index = i->index;
  s.sink = i->sink;
  s.corked = i->corked != 0;
  s.marker = marker_of(i->proplist, key);
  return s;
}

}  // namespace

Error pulse_error(int code) { return Error(std::string("PulseAudio error: ") + pa_strerror(code)); }

// Setup failures all come back as `kNoServer`, whichever step failed; the destructor cleans up a
// half-built connection.
Result<std::unique_ptr<Connection>> Connection::open(std::string_view client_name,
                                                     std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_mainloop_new();
  if (!c->loop_) return fail(kNoServer);
  c->context_ = pa_context_new(pa_mainloop_get_api(c->loop_), std::string(client_name).c_str());
  if (!c->context_) return fail(kNoServer);
  pa_context_set_subscribe_callback(
      c->context_,
      [](pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* self) {
        auto* me = static_cast<Connection*>(self);
        // Looked up at event time, so `on_event` may be called after opening. The object lives on
        // the heap, so the pointer given to the library survives the move out of `open`.
        if (me->events_) me->events_(t, idx);
      },
      c.get());
  // No autospawn: a missing server is reported instead of being started.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(kNoServer);
  auto until = Clock::now() + timeout;
  for (;;) {
    auto st = pa_context_get_state(c->context_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return fail(kNoServer);
    if (Clock::now() >= until) return fail(kNoServer);
    auto r = c->iterate(std::chrono::duration_cast<std::chrono::microseconds>(left(until)));
    if (!r.ok()) return fail(kNoServer);
  }
  return c;
}

Connection::~Connection() {
  if (context_) {
    // The callback goes first, so disconnecting cannot reach a half-destroyed object. The context
    // must go before the loop whose API it uses.
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

Result<void> Connection::healthy() const {
  auto st = pa_context_get_state(context_);
  if (PA_CONTEXT_IS_GOOD(st)) return {};
  int e = pa_context_errno(context_);
  // A context can be down without a recorded error; code 0 would read as success, so a terminated
  // connection is reported instead.
  return pulse_error(e ? e : PA_ERR_CONNECTIONTERMINATED);
}

// Runs prepare, poll and dispatch once. Success means only that the context is still good: the
// wait may have run out with nothing happening, so callers check their own condition again. The
// wait is handed over as an int of microseconds, which holds about 35 minutes.
Result<void> Connection::iterate(std::chrono::microseconds max_wait) {
  if (pa_mainloop_prepare(loop_, static_cast<int>(max_wait.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
      pa_mainloop_dispatch(loop_) < 0) {
    return pulse_error(PA_ERR_CONNECTIONTERMINATED);
  }
  return healthy();
}

// Interrupts a poll in progress, and may be called from another thread for that purpose.
void Connection::wakeup() { pa_mainloop_wakeup(loop_); }

void Connection::on_event(EventFn fn) { events_ = std::move(fn); }

// Takes over the operation's reference. A null one means the request could not even be sent, and
// the context holds the reason.
Result<void> Connection::wait(pa_operation* raw, std::chrono::milliseconds timeout) {
  Op op(raw);
  if (!op) return pulse_error(pa_context_errno(context_));
  auto until = Clock::now() + timeout;
  while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
    if (Clock::now() >= until) {
      // The callback's user pointer leads to a struct on the caller's stack. Without the cancel, a
      // late answer would write into it after the caller returned.
      pa_operation_cancel(op.get());
      return pulse_error(PA_ERR_TIMEOUT);
    }
    auto r = iterate(std::chrono::duration_cast<std::chrono::microseconds>(left(until)));
    if (!r.ok()) return r;
  }
  // An operation also stops running when the context dies, so its end alone does not prove an
  // answer.
  return healthy();
}

// Tells apart a server that names no default sink (`kNoEndpoint`) and one that gives an empty name
// (`kNoEndpointIdentity`).
Result<std::string> Connection::default_sink_name(std::chrono::milliseconds timeout) {
  struct Got {
    bool seen = false;
    bool named = false;
    std::string name;
  } got;
  auto r = wait(pa_context_get_server_info(
                    context_,
                    [](pa_context*, const pa_server_info* i, void* u) {
                      auto* g = static_cast<Got*>(u);
                      g->seen = true;
                      if (i && i->default_sink_name) {
                        g->named = true;
                        g->name = i->default_sink_name;
                      }
                    },
                    &got),
                timeout);
  if (!r.ok()) return r.error();
  if (!got.seen || !got.named) return fail(kNoEndpoint);
  if (got.name.empty()) return fail(kNoEndpointIdentity);
  return got.name;
}

Result<SinkInfo> Connection::sink(const std::string& name, std::chrono::milliseconds timeout) {
  struct Got {
    bool found = false;
    SinkInfo s;
  } got;
  auto r = wait(pa_context_get_sink_info_by_name(
                    context_, name.c_str(),
                    [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                      auto* g = static_cast<Got*>(u);
                      // The list ends with a call whose eol is positive, or negative on error;
                      // neither carries a record.
                      if (eol || !i) return;
                      g->found = true;
                      g->s.name = i->name ? i->name : "";
                      g->s.index = i->index;
                      g->s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
                      g->s.spec = i->sample_spec;
                    },
                    &got),
                timeout);
  // An unknown name answers with an error in the context, not a failed loop.
  if (!r.ok() && !got.found) {
    if (pa_context_errno(context_) == PA_ERR_NOENTITY) return fail(kNoEndpoint);
    return r.error();
  }
  if (!got.found) return fail(kNoEndpoint);
  return got.s;
}

Result<std::vector<SinkInputInfo>> Connection::sink_inputs(std::string_view marker_key,
                                                          std::chrono::milliseconds timeout) {
  struct Got {
    // The key travels in the struct because a C callback cannot be a lambda with captures.
    std::string key;
    std::vector<SinkInputInfo> all;
  } got{std::string(marker_key), {}};
  auto r = wait(pa_context_get_sink_input_info_list(
                    context_,
                    [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                      auto* g = static_cast<Got*>(u);
                      if (eol || !i) return;
                      g->all.push_back(input_of(i, g->key));
                    },
                    &got),
                timeout);
  if (!r.ok()) return r.error();
  // The explicit move is needed: a member of a local is not moved by a plain return.
  return std::move(got.all);
}

Result<SinkInputInfo> Connection::sink_input(std::uint32_t index, std::string_view marker_key,
                                             std::chrono::milliseconds timeout) {
  struct Got {
    std::string key;
    std::optional<SinkInputInfo> one;
  } got{std::string(marker_key), {}};
  auto r = wait(pa_context_get_sink_input_info(
                    context_, index,
                    [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                      auto* g = static_cast<Got*>(u);
                      if (eol || !i) return;
                      g->one = input_of(i, g->key);
                    },
                    &got),
                timeout);
  // A record in hand wins over a late error. If the wait succeeded without one, the index is
  // reported as unknown.
  if (!got.one) return r.ok() ? pulse_error(PA_ERR_NOENTITY) : r.error();
  return *got.one;
}

// Succeeds only once the server has confirmed the mask; events then reach the `on_event` handler
// during `iterate`.
Result<void> Connection::subscribe(pa_subscription_mask_t mask, std::chrono::milliseconds timeout) {
  struct Got {
    bool answered = false;
    bool ok = false;
  } got;
  auto r = wait(pa_context_subscribe(
                    context_, mask,
                    [](pa_context*, int success, void* u) {
                      auto* g = static_cast<Got*>(u);
                      g->answered = true;
                      g->ok = success != 0;
                    },
                    &got),
                timeout);
  if (!r.ok()) return r;
  if (!got.answered || !got.ok) return pulse_error(pa_context_errno(context_));
  return {};
}

Result<std::unique_ptr<RecordStream>> RecordStream::open(Connection& c, const std::string& source,
                                                         const pa_sample_spec& spec, std::uint32_t sink_input,
                                                         std::uint32_t fragment,
                                                         std::chrono::milliseconds timeout) {
  if (!pa_sample_spec_valid(&spec)) return pulse_error(PA_ERR_INVALID);
  std::unique_ptr<RecordStream> s(new RecordStream());
  s->spec_ = spec;
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  s->stream_ = pa_stream_new(c.context(), "brindlow-hearing", &spec, &map);
  if (!s->stream_) return pulse_error(pa_context_errno(c.context()));
  pa_stream_set_overflow_callback(
      s->stream_, [](pa_stream*, void* u) { static_cast<RecordStream*>(u)->overflow_ = true; }, s.get());
  // Must come before connecting. It narrows the recording of a sink's monitor to one sink input;
  // `PA_INVALID_INDEX` records the whole source.
  if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s->stream_, sink_input) < 0) {
    return pulse_error(pa_context_errno(c.context()));
  }
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
  // A fragment of 0 leaves the size to the server; any other value also asks it to adjust the
  // latency to match.
  if (fragment) {
    attr.fragsize = fragment;
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
  }
  if (pa_stream_connect_record(s->stream_, source.c_str(), &attr, flags) < 0) {
    return pulse_error(pa_context_errno(c.context()));
  }
  auto until = Clock::now() + timeout;
  for (;;) {
    auto st = pa_stream_get_state(s->stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return pulse_error(pa_context_errno(c.context()));
    if (Clock::now() >= until) return pulse_error(PA_ERR_TIMEOUT);
    auto r = c.iterate(std::chrono::duration_cast<std::chrono::microseconds>(left(until)));
    if (!r.ok()) return r.error();
  }
  return s;
}

RecordStream::~RecordStream() {
  if (stream_) {
    // Cleared before the disconnect because the callback writes into this object, and the stream
    // may outlive our reference.
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

bool RecordStream::failed() const { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

// Returns the fragment at the read position without consuming it; its bytes stay valid until
// `drop`. An empty result means nothing is buffered and must not be followed by `drop`. A hole in
// the recording comes back as a null pointer with a nonzero length and does need one.
Result<std::optional<RecordStream::Fragment>> RecordStream::peek() {
  if (failed()) return pulse_error(PA_ERR_CONNECTIONTERMINATED);
  const void* data = nullptr;
  std::size_t bytes = 0;
  if (pa_stream_peek(stream_, &data, &bytes) < 0) return pulse_error(pa_context_errno(pa_stream_get_context(stream_)));
  if (bytes == 0) return std::optional<Fragment>();
  return std::optional<Fragment>(Fragment{static_cast<const std::uint8_t*>(data), bytes});
}

void RecordStream::drop() { pa_stream_drop(stream_); }

// Reading clears the flag, so several overflows between two calls count as one.
bool RecordStream::take_overflow() {
  bool o = overflow_;
  overflow_ = false;
  return o;
}

}  // namespace quorvel::platform::audio

namespace quorvel::platform::audio {
// Only tests whether the text parses; the parsed list is freed at once.
bool proplist_parses(const std::string& text) {
  pa_proplist* p = pa_proplist_from_string(text.c_str());
  if (!p) return false;
  pa_proplist_free(p);
  return true;
}
}  // namespace quorvel::platform::audio
