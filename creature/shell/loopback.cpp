/*
 * Records the default sink's monitor, cuts it into mono packets and hands them to the window
 * thread, one in flight at a time. On the capture thread, listen repeats capture; each call builds
 * a Run that connects, chooses per-stream or whole-monitor recording and loops until it is closed
 * or fails. Finished packets pass through PacketQueue, ready asks the window thread for
 * deliver_output, and the gate opens again on the page's acknowledgement. The sequence number
 * outlives a Run, so a failed run or a refused packet shows as a gap. Closing only signals a
 * thread; reap joins it later.
 */
#include "creature/shell/loopback.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "creature/home/log.hpp"
#include "platform/audio/pulse.hpp"

namespace quorvel::shell {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A full queue refuses the newest packet and keeps the older ones, so a slow window never holds up
// the capture thread.
bool PacketQueue::offer(OutputPacket p) {
  std::lock_guard<std::mutex> l(m_);
  if (q_.size() >= kRoom) return false;
  q_.push_back(std::move(p));
  return true;
}

std::vector<OutputPacket> PacketQueue::take_all() {
  std::lock_guard<std::mutex> l(m_);
  std::vector<OutputPacket> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  return out;
}

// wakeup runs under m_ because attach(nullptr) needs the same lock: the connection cannot be
// detached and destroyed while it is being woken. Setting stop_ under the lock also keeps
// wait_closed from missing the notification between its test and its sleep.
void LoopbackShared::close() {
  std::lock_guard<std::mutex> l(m_);
  stop_.store(true, std::memory_order_release);
  if (live_) live_->wakeup();
  cv_.notify_all();
}

bool LoopbackShared::wait_closed(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, d, [&] { return stopped(); });
}

void LoopbackShared::attach(audio::Connection* c) {
  std::lock_guard<std::mutex> l(m_);
  live_ = c;
}

namespace {

void log_of(const LoopbackConfig& cfg, const std::string& line) {
  if (cfg.log)
    cfg.log(line);
  else
    home::log_line(line);
}

// The fixed format of the per-stream capture.
constexpr pa_sample_spec kFixed{PA_SAMPLE_FLOAT32LE, 48000, 2};

// Clears live_ on every return path of Run::go, before the Run that owns the connection is
// destroyed.
struct Attached {
  LoopbackShared& s;
  Attached(LoopbackShared& sh, audio::Connection* c) : s(sh) { s.attach(c); }
  ~Attached() { s.attach(nullptr); }
};

struct Monitored {
  std::unique_ptr<audio::RecordStream> stream;
  std::vector<float> fifo;  // mono, not yet mixed
  bool primed = false;      // holds enough to be mixed without running dry
};

// State of a single run. A new one is built for each attempt, so only the sequence number and
// `told`, both held by the caller, carry over.
class Run {
 public:
  Run(LoopbackShared& shared, const LoopbackConfig& cfg, const std::function<void()>& ready,
      std::uint64_t& sequence)
      : shared_(shared), cfg_(cfg), ready_(ready), sequence_(sequence) {}

  // `running`: called once the capture is set up and listening.
  Result<void> go(bool& told, const std::function<void()>& running);

 private:
  Result<void> add_input(std::uint32_t index);
  Result<void> drain(audio::RecordStream& s, std::vector<float>& into, bool& broke);
  void append(const float* x, std::size_t n);
  // Throws away the part-filled packet, so that no packet joins sound from both sides of a hole.
  // The extra number makes the loss visible: after packet 7 a hole uses up 8, and the next packet
  // is 9.
  void discontinuity() {
    sequence_++;
    buffer_.clear();
  }

  LoopbackShared& shared_;
  const LoopbackConfig& cfg_;
  const std::function<void()>& ready_;
  std::uint64_t& sequence_;

  // Declared before the streams, so it is destroyed after them.
  std::unique_ptr<audio::Connection> conn_;
  audio::SinkInfo sink_;
  std::string origin_;
  bool own_ = false;
  std::uint32_t rate_ = 0;
  std::size_t packet_ = 0;
  std::vector<float> buffer_;
  std::unique_ptr<audio::RecordStream> whole_;
  std::map<std::uint32_t, Monitored> inputs_;
  // The event handler fills these sets and each tick empties them; several events for one input
  // between two ticks cost one lookup.
  std::set<std::uint32_t> changed_;
  std::set<std::uint32_t> removed_;
  bool check_now_ = false;
};

void Run::append(const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    buffer_.push_back(x[i]);
    if (buffer_.size() == packet_) {
      // The number is spent before the offer, so a packet refused by a full queue leaves a gap.
      sequence_++;
      OutputPacket p{encode_samples(buffer_), rate_, sequence_, origin_, own_};
      buffer_.clear();
      if (shared_.packets.offer(std::move(p))) ready_();
    }
  }
}

// Takes everything the stream holds now and appends it to `into` as mono. `broke` is set but never
// cleared here, which lets the caller share one flag among several streams.
Result<void> Run::drain(audio::RecordStream& s, std::vector<float>& into, bool& broke) {
  const auto& spec = s.spec();
  const std::size_t align = pa_frame_size(&spec);
  for (;;) {
    auto f = s.peek();
    if (!f.ok()) return f.error();
    if (!*f) break;
    const auto frag = **f;
    if (!frag.data) {
      broke = true;  // a hole: samples were lost
    } else {
      std::size_t frames = frag.bytes / align;
      // Less than one frame, or more than a second of sound in one fragment, counts as corrupt.
      // The fragment is dropped on this path too, before the error goes out.
      if (frames == 0 || frames > spec.rate) {
        s.drop();
        return fail(kInvalidPacket);
      }
      mix_to_mono(frag.data, frames, spec.channels, 32, align, into);
    }
    s.drop();
  }
  if (s.take_overflow()) broke = true;
  return {};
}

// Brings inputs_ in line with the server for one index, whether the input is new, changed or
// moved. An input that now plays to another sink or carries our marker is erased; one already
// monitored keeps its stream and fifo.
Result<void> Run::add_input(std::uint32_t index) {
  auto info = conn_->sink_input(index, cfg_.marker_key, 2s);
  if (!info.ok()) {
    inputs_.erase(index);  // gone before it could be asked
    // A vanished input is no error, but a broken connection is; healthy tells the two apart.
    return conn_->healthy();
  }
  bool ours = !cfg_.marker.empty() && info->marker == cfg_.marker;
  if (info->sink != sink_.index || ours) {
    inputs_.erase(index);
    return {};
  }
  if (inputs_.count(index)) return {};
  if (inputs_.size() >= cfg_.max_streams) return {};
  // 480 frames of two 4-byte floats are 10 ms at 48000 Hz.
  auto s = audio::RecordStream::open(*conn_, sink_.monitor, kFixed, index, 480 * 8, 5s);
  if (!s.ok()) return conn_->healthy();  // the input may have ended meanwhile
  inputs_[index] = Monitored{std::move(*s), {}};
  return {};
}

Result<void> Run::go(bool& told, const std::function<void()>& running) {
  auto c = audio::Connection::open("Brindlow", 5s);
  if (!c.ok()) return c.error();
  conn_ = std::move(*c);
  // Attached before stopped() is tested: a close that came earlier is seen by the test, and a
  // later one finds the connection to wake.
  Attached attached(shared_, conn_.get());
  if (shared_.stopped()) return {};

  auto name = conn_->default_sink_name(5s);
  if (!name.ok()) return name.error();
  auto sink = conn_->sink(*name, 5s);
  if (!sink.ok()) return sink.error();
  sink_ = std::move(*sink);
  origin_ = output_origin(sink_.name);

  // The handler only takes notes; the tick loop acts on them. A removal also cancels a pending
  // change, so an input that is gone is not looked up.
  conn_->on_event([this](pa_subscription_event_type_t t, std::uint32_t idx) {
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        removed_.insert(idx);
        changed_.erase(idx);
      } else {
        changed_.insert(idx);
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) {
      check_now_ = true;
    }
  });
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                  PA_SUBSCRIPTION_MASK_SERVER);
  // This text is what the fallback logs when force_fallback skips the subscription.
  Result<void> activated = fail("process loopback disabled");
  if (!cfg_.force_fallback) {
    activated = conn_->subscribe(mask, cfg_.activation_timeout);
    if (!activated.ok() && activated.error().text.find("Timeout") != std::string::npos) {
      activated = fail(kNoActivation);
    }
  }
  pa_sample_spec spec = kFixed;
  if (activated.ok()) {
    own_ = false;
  } else {
    // `told` belongs to listen, so the notice appears once per capture thread and not on each
    // retry.
    if (!told) log_of(cfg_, "a saida do PC vem com a voz dele: " + activated.error().text);
    told = true;
    own_ = true;
    spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sink_.spec.rate, sink_.spec.channels};
    // Events only hasten the endpoint check; without them the once-a-second
    // check still follows the default.
    if (cfg_.force_fallback) (void)conn_->subscribe(mask, cfg_.activation_timeout);
  }
  // The sink's own format can be anything, so it is checked before the packet and fragment sizes
  // are derived from it.
  if (spec.channels < 1 || spec.channels > 32 || spec.rate < 8000 || spec.rate > 192000) {
    return fail(kUnsupportedFormat);
  }
  rate_ = spec.rate;
  // 50 ms of samples: 2400 at 48000 Hz, 2205 at 44100 Hz.
  packet_ = rate_ / 20;
  buffer_.reserve(rate_ / 10);

  if (own_) {
    auto w = audio::RecordStream::open(*conn_, sink_.monitor, spec, PA_INVALID_INDEX,
                                       static_cast<std::uint32_t>(pa_frame_size(&spec) * (rate_ / 100)), 5s);
    if (!w.ok()) return w.error();
    whole_ = std::move(*w);
  } else {
    // Listed after subscribing, so an input that starts in between is still announced; one found
    // both ways is merged by the set.
    auto all = conn_->sink_inputs(cfg_.marker_key, 5s);
    if (!all.ok()) return all.error();
    for (const auto& i : *all) changed_.insert(i.index);
  }
  if (running) running();

  const auto tick = 10ms;
  const auto start = Clock::now();
  auto next = start + tick;
  auto last_check = start;
  std::uint64_t produced = 0;
  std::vector<float> mixed;
  mixed.reserve(rate_ / 5);

  for (;;) {
    while (!shared_.stopped()) {
      auto now = Clock::now();
      if (now >= next) break;
      // While nothing is monitored, an announced stream or endpoint is met at once.
      if (!own_ && inputs_.empty() && (!changed_.empty() || check_now_)) break;
      auto r = conn_->iterate(std::chrono::duration_cast<std::chrono::microseconds>(next - now));
      if (!r.ok()) return r;
    }
    if (shared_.stopped()) return {};
    auto now = Clock::now();
    next += tick;
    // After a delay the schedule restarts from now instead of running the missed ticks in a burst:
    // with next at 100 ms and now at 135, next becomes 145, not 110.
    if (next < now) next = now + tick;

    // True from exactly one second on, so a wait that ends at last_check + 1s passes the test.
    if (check_now_ || now - last_check > 999'999'999ns) {
      check_now_ = false;
      last_check = now;
      auto current = conn_->default_sink_name(5s);
      if (!current.ok()) return current.error();
      if (*current != sink_.name) return fail(kEndpointChanged);
    }

    // The whole monitor is a single stream that sets its own pace, so it skips the mixing and the
    // clock below.
    if (own_) {
      bool broke = false;
      mixed.clear();
      auto r = drain(*whole_, mixed, broke);
      if (!r.ok()) return r;
      if (broke) discontinuity();
      append(mixed.data(), mixed.size());
      continue;
    }

    for (auto idx : removed_) inputs_.erase(idx);
    removed_.clear();
    // Moved to a local set, so an event noted during add_input's requests cannot disturb this loop
    // and waits for the next tick. The clear matters, as a moved-from set has no specified
    // content.
    auto todo = std::move(changed_);
    changed_.clear();
    for (auto idx : todo) {
      auto r = add_input(idx);
      if (!r.ok()) return r;
    }

    bool broke = false;
    for (auto it = inputs_.begin(); it != inputs_.end();) {
      auto r = drain(*it->second.stream, it->second.fifo, broke);
      if (!r.ok()) {
        // A failed stream on a healthy connection ends only that input; any other error ends the
        // run.
        if (it->second.stream->failed() && conn_->healthy().ok()) {
          it = inputs_.erase(it);  // its input ended
          continue;
        }
        return r;
      }
      ++it;
    }
    if (broke) discontinuity();

    // The clock decides how many frames are due. Data of a playing stream
    // comes in bursts: the mix waits for it up to 200 ms behind the clock,
    // then pads the late stream with zeros; with nothing playing it pads.
    auto target = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * rate_ / 1'000'000);
    std::uint64_t due = target > produced ? target - produced : 0;
    const std::uint64_t most = rate_ / 2;
    // After a long stall only the last half second is made up: with 96000 frames due at 48000 Hz,
    // 72000 are skipped and 24000 mixed.
    if (due > most) {
      produced = target - most;
      due = most;
    }
    std::size_t ready = 0;
    bool playing = false;
    for (auto& [idx, m] : inputs_) {
      if (!m.primed && m.fifo.size() >= packet_) m.primed = true;
      if (m.primed) {
        playing = true;
        ready = std::max(ready, m.fifo.size());
      }
    }
    std::uint64_t n = due;
    // At 48000 Hz, with 3000 due and 2400 ready, 2400 are mixed and 600 stay due. With 12100 due
    // the shortfall of 9700 exceeds 9600, so all 12100 are mixed, the end as zeros.
    if (playing && due > ready && due - ready <= rate_ / 5) n = ready;
    mixed.assign(n, 0.0f);
    for (auto& [idx, m] : inputs_) {
      if (!m.primed) continue;
      std::size_t take = std::min<std::size_t>(n, m.fifo.size());
      if (take < n) m.primed = false;  // ran dry: it must hold 50 ms again
      for (std::size_t i = 0; i < take; i++) mixed[i] += m.fifo[i];
      m.fifo.erase(m.fifo.begin(), m.fifo.begin() + static_cast<std::ptrdiff_t>(take));
      // A stream far ahead of the clock loses its oldest samples.
      if (m.fifo.size() > rate_ / 2) {
        m.fifo.erase(m.fifo.begin(), m.fifo.end() - static_cast<std::ptrdiff_t>(rate_ / 2));
      }
    }
    // Cleaned after the sum, since adding streams can itself overflow to infinity.
    for (auto& v : mixed) {
      if (!std::isfinite(v)) v = 0.0f;
    }
    produced += n;
    append(mixed.data(), mixed.size());
    // With no stream monitored the ticks before the next packet or endpoint
    // check would only pad silence: sleep to whichever comes first.
    if (inputs_.empty() && changed_.empty() && !check_now_) {
      // The frame count at which the packet being filled is complete. With 2880 produced and 480
      // in the buffer this is 4800, due 100 ms after the start. The division rounds up, because
      // waking a microsecond early would find the packet one frame short.
      const std::uint64_t full = produced + (packet_ - buffer_.size());
      const auto packet_due = start + std::chrono::microseconds((full * 1'000'000 + rate_ - 1) / rate_);
      next = std::max(next, std::min(packet_due, last_check + 1s));
    }
  }
}

}  // namespace

Result<void> capture(LoopbackShared& shared, const LoopbackConfig& cfg, const std::function<void()>& ready,
                     std::uint64_t& sequence, bool& told, const std::function<void()>& running) {
  Run run(shared, cfg, ready, sequence);
  return run.go(told, running);
}

void listen(std::shared_ptr<LoopbackShared> shared, LoopbackConfig cfg, std::function<void()> ready) {
  pthread_setname_np(pthread_self(), "quorvel-capture");
  // Signals belong to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  // pthread_sigmask returns the error number and leaves errno alone. mark_ended is needed on this
  // early exit as well, or reap(false) would never collect the thread.
  if (int e = pthread_sigmask(SIG_BLOCK, &all, nullptr); e != 0) {
    log_of(cfg, "sem referencia de saida: " + std::string(std::strerror(e)));
    shared->mark_ended();
    return;
  }
  std::uint64_t sequence = 0;
  bool told = false;
  // The failure last logged: while the runs keep failing so (no sound server,
  // say) nothing more is logged, and one line says when the capture is back.
  std::string failing;
  auto running = [&] {
    if (failing.empty()) return;
    failing.clear();
    log_of(cfg, "referencia de saida voltou");
  };
  for (;;) {
    auto r = capture(*shared, cfg, ready, sequence, told, running);
    if (!r.ok()) {
      // Sets the packets of the next run apart from those of the failed one.
      sequence++;
      if (r.error().text != failing) {
        failing = r.error().text;
        log_of(cfg, "referencia de saida interrompida: " + failing);
      }
    }
    if (cfg.ran) cfg.ran();
    // close cuts the pause short.
    if (shared->stopped() || shared->wait_closed(cfg.retry)) break;
  }
  shared->mark_ended();
}

// The acknowledgement is exactly "output:received:<u64>:<u64>".
namespace {
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: the 20 digits of 18446744073709551615 pass, while the
    // same number ending in 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

bool OutputGate::acknowledge(std::string_view text) {
  std::vector<std::string_view> f;
  std::size_t from = 0;
  for (;;) {
    auto p = text.find(':', from);
    f.push_back(text.substr(from, p == std::string_view::npos ? std::string_view::npos : p - from));
    if (p == std::string_view::npos) break;
    from = p + 1;
    if (f.size() > 4) return false;
  }
  if (f.size() != 4 || f[0] != "output" || f[1] != "received") return false;
  auto g = parse_u64(f[2]);
  auto s = parse_u64(f[3]);
  // The generation guards against a late answer to an earlier capture, and `waiting` against a
  // repeated one.
  if (!g || !s || !waiting || *g != generation || *s != sequence) return false;
  waiting = false;
  return true;
}

WindowOutput::WindowOutput(OutputWindow& window, LoopbackConfig cfg) : window_(window), cfg_(std::move(cfg)) {}

// The capture threads hold a plain pointer to the window, so the window must outlive this object.
WindowOutput::~WindowOutput() {
  close_output();
  reap(true);
}

// Without `all`, joins just the threads that have marked themselves ended, so the window thread
// hardly waits; with `all` it blocks until each one is done.
void WindowOutput::reap(bool all) {
  for (auto it = ending_.begin(); it != ending_.end();) {
    if (all || (*it)->shared->ended()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = ending_.erase(it);
    } else {
      ++it;
    }
  }
}

void WindowOutput::open_output() {
  reap(false);
  if (current_ || !window_.sound_on() || window_.hidden() || window_.suspended()) return;
  generation_++;
  auto l = std::make_unique<Loopback>();
  l->shared = std::make_shared<LoopbackShared>();
  l->gate.generation = generation_;
  OutputWindow* w = &window_;
  std::function<void()> ready = [w] { w->post_output_ready(); };
  if (cfg_.body) {
    l->thread = std::thread([body = cfg_.body, shared = l->shared, ready] {
      body(shared, ready);
      shared->mark_ended();
    });
  } else {
    l->thread = std::thread(listen, l->shared, cfg_, ready);
  }
  current_ = std::move(l);
}

void WindowOutput::close_output() {
  if (!current_) return;
  current_->shared->close();
  // Parked rather than joined, as the thread may still be busy with a request to the server.
  ending_.push_back(std::move(current_));
}

void WindowOutput::deliver_output() {
  // While the gate is closed the packets stay queued, and the queue's limit bounds them.
  if (!page_ || !current_ || current_->gate.waiting) return;
  auto all = current_->shared->packets.take_all();
  if (all.empty()) return;
  if (!window_.sound_on() || window_.hidden()) return;  // dropped
  // Only the newest packet goes to the page; the older ones taken with it are discarded.
  auto& p = all.back();
  current_->gate.sequence = p.sequence;
  current_->gate.waiting = true;
  window_.run_script(output_script(p, current_->gate.generation));
}

void WindowOutput::page_started() {
  page_ = true;
  if (current_) current_->gate.waiting = false;
  deliver_output();
}

bool WindowOutput::on_page_text(std::string_view text) {
  if (text == "sound") {
    open_output();
    return true;
  }
  if (text.substr(0, 16) != "output:received:") return false;
  if (current_ && current_->gate.acknowledge(text)) deliver_output();
  // A stale or malformed acknowledgement still counts as handled, though it releases nothing.
  return true;
}

}  // namespace quorvel::shell
