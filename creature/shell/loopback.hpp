#pragma once
// Output loopback capture: a thread records what the computer plays (the
// default sink), without the creature's own streams where it can, mixes it to
// mono and cuts 50 ms packets for the page's ear. The window-thread half hands
// the page one packet at a time, each released by the page's acknowledgement.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/result.hpp"
#include "creature/shell/output_packet.hpp"
#include "creature/shell/own_sound.hpp"

namespace quorvel::platform::audio {
class Connection;
}

namespace quorvel::shell {

inline constexpr std::string_view kEndpointChanged = "default render endpoint changed";
inline constexpr std::string_view kInvalidPacket = "invalid audio packet";
inline constexpr std::string_view kUnsupportedFormat = "unsupported audio mix format";
inline constexpr std::string_view kNoActivation = "process loopback did not activate";

class LoopbackShared;

struct LoopbackConfig {
  std::string marker_key = std::string(kOwnSoundKey);
  std::string marker;  // this process tree's own-sound marker
  // Tests: take the whole monitor, as when the per-stream capture fails.
  bool force_fallback = false;
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds activation_timeout{5000};
  std::size_t max_streams = 32;
  std::function<void(std::string_view)> log;  // the process log when empty
  std::function<void()> ran;                  // tests: after each capture run
  // The capture thread's body; `listen` when empty (tests stand in for it).
  std::function<void(std::shared_ptr<LoopbackShared>, std::function<void()>)> body;
};

// Room for 8 packets; an offer never waits and fails when full.
class PacketQueue {
 public:
  static constexpr std::size_t kRoom = 8;
  bool offer(OutputPacket p);
  // Everything queued, oldest first.
  std::vector<OutputPacket> take_all();

 private:
  std::mutex m_;
  std::deque<OutputPacket> q_;
};

// What the capture thread shares with the window thread: the packet queue
// and the stop signal (the only cross-thread command).
class LoopbackShared {
 public:
  PacketQueue packets;
  void close();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // Waits until closed or `d` passed; true when closed.
  bool wait_closed(std::chrono::milliseconds d);
  // The connection of the running capture, so `close` can wake its loop.
  void attach(platform::audio::Connection* c);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  void mark_ended() { ended_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex m_;
  std::condition_variable cv_;
  platform::audio::Connection* live_ = nullptr;
};

// The capture thread's body: capture runs with 1 s pauses until closed. A
// failure is logged when it first shows, not again while the runs keep
// failing so, and "referencia de saida voltou" once a run listens again.
// `ready` posts the window's "packet waiting" message; it is thread-safe.
void listen(std::shared_ptr<LoopbackShared> shared, LoopbackConfig cfg, std::function<void()> ready);

// One capture run; ends without error when closed.
// `running` is called once the run is set up and listening.
Result<void> capture(LoopbackShared& shared, const LoopbackConfig& cfg, const std::function<void()>& ready,
                     std::uint64_t& sequence, bool& told, const std::function<void()>& running = {});

// The gate of the packet in flight.
struct OutputGate {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  bool waiting = false;
  // For a page text "output:received:<generation>:<sequence>": releases the
  // gate when it matches the packet in flight exactly.
  bool acknowledge(std::string_view text);
};

// What the output needs of the creature window.
class OutputWindow {
 public:
  virtual ~OutputWindow() = default;
  // Window thread: evaluate a script in the page.
  virtual void run_script(const std::string& script) = 0;
  // Any thread: ask the window thread to call deliver_output soon.
  virtual void post_output_ready() = 0;
  virtual bool sound_on() const = 0;
  virtual bool hidden() const = 0;
  virtual bool suspended() const = 0;
};

// The window's `output`, owned by the window thread.
class WindowOutput {
 public:
  WindowOutput(OutputWindow& window, LoopbackConfig cfg);
  ~WindowOutput();  // closes, and waits for the capture threads to end
  WindowOutput(const WindowOutput&) = delete;
  WindowOutput& operator=(const WindowOutput&) = delete;

  void open_output();
  void close_output();
  // Sends nothing until the page's document has started: a packet evaluated
  // in the view before that reaches no page and is never acknowledged.
  void deliver_output();
  // A new document of the page committed: packets may go to it, and one in
  // flight to the document it replaced no longer holds the gate.
  void page_started();
  // The page texts "sound" and "output:received:..."; true when handled.
  bool on_page_text(std::string_view text);

  std::uint64_t output_generation() const { return generation_; }
  bool capturing() const { return current_ != nullptr; }
  const OutputGate* gate() const { return current_ ? &current_->gate : nullptr; }

 private:
  struct Loopback {
    std::shared_ptr<LoopbackShared> shared;
    OutputGate gate;
    std::thread thread;
  };
  void reap(bool all);

  OutputWindow& window_;
  LoopbackConfig cfg_;
  std::uint64_t generation_ = 0;
  bool page_ = false;
  std::unique_ptr<Loopback> current_;
  std::vector<std::unique_ptr<Loopback>> ending_;
};

}  // namespace quorvel::shell
