#include "creature/desk/effect_output.hpp"

#include <vector>

#include "creature/home/log.hpp"
#include "platform/audio/playback.hpp"
#include "platform/audio/pulse.hpp"

namespace quorvel::desk {

namespace {
constexpr std::size_t kChunkFrames = kEffectRate / 100;  // 10 ms writes
constexpr std::uint32_t kTargetBytes = 11520;            // 30 ms of float stereo
}  // namespace

EffectOutput::EffectOutput(VoiceMixer& mixer, EffectOutputOptions options) : mixer_(mixer), opt_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

EffectOutput::~EffectOutput() { close(); }

void EffectOutput::log(std::string_view line) {
  if (opt_.log) opt_.log(line);
  else home::log_line(line);
}

void EffectOutput::wake() {
  std::lock_guard<std::mutex> g(mu_);
  woken_ = true;
  cv_.notify_all();
}

void EffectOutput::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
    if (live_) live_->wakeup();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::uint64_t EffectOutput::streams_opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

bool EffectOutput::wait_wake_or_quit() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return woken_ || quit_; });
  woken_ = false;
  return !quit_;
}

bool EffectOutput::pause_for_retry() {
  std::unique_lock<std::mutex> l(mu_);
  return !cv_.wait_for(l, opt_.retry, [&] { return quit_; });
}

void EffectOutput::run() {
  while (wait_wake_or_quit()) {
    // A failed session is tried again while voices wait for it.
    while (mixer_.busy() && !stream_session()) {
      if (!pause_for_retry()) return;
    }
  }
}

// True when the session ended by itself (idle or quit), false after a failure.
bool EffectOutput::stream_session() {
  using namespace platform::audio;
  auto failed = [&](const Error& e) {
    log("o som dos efeitos parou: " + e.text);
    return false;
  };
  auto conn = Connection::open("brindlow-effects", std::chrono::seconds(2));
  if (!conn.ok()) return failed(conn.error());
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kEffectRate), 2};
  auto stream = PlaybackStream::open(**conn, spec, kTargetBytes, "game", std::chrono::seconds(2));
  if (!stream.ok()) return failed(stream.error());
  {
    std::lock_guard<std::mutex> g(mu_);
    if (quit_) return true;
    live_ = conn->get();
    ++opened_;
  }
  struct Unlive {
    EffectOutput& o;
    ~Unlive() {
      std::lock_guard<std::mutex> g(o.mu_);
      o.live_ = nullptr;
    }
  } unlive{*this};
  if (opt_.streaming) opt_.streaming(true);
  std::vector<float> buffer(2 * kChunkFrames);  // made once a session
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  bool ended_well = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (quit_) break;
      woken_ = false;  // a wake while streaming changes nothing
    }
    auto room = (*stream)->writable();
    if (!room.ok()) {
      ended_well = failed(room.error());
      break;
    }
    bool broke = false;
    for (std::size_t n = *room; n >= buffer.size() * sizeof(float); n -= buffer.size() * sizeof(float)) {
      mixer_.mix(buffer);
      if (auto w = (*stream)->write(buffer.data(), buffer.size() * sizeof(float)); !w.ok()) {
        ended_well = failed(w.error());
        broke = true;
        break;
      }
    }
    if (broke) break;
    auto now = std::chrono::steady_clock::now();
    if (mixer_.busy()) {
      silent_since.reset();
    } else if (!silent_since) {
      silent_since = now;
    } else if (now - *silent_since > opt_.idle_close) {
      break;
    }
    if (auto r = (*conn)->iterate(std::chrono::milliseconds(100)); !r.ok()) {
      ended_well = failed(r.error());
      break;
    }
  }
  stream->reset();
  if (opt_.streaming) opt_.streaming(false);
  return ended_well;
}

}  // namespace quorvel::desk
