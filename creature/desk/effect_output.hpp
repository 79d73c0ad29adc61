#pragma once
// The effects' output thread: asleep without a sound server connection until
// a voice is played, then streaming the mixer to the default sink, and asleep
// again 1.5 s after the mixer fell silent. A failing server is retried every
// second while voices wait (they wait in the mixer, at most 12).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "creature/desk/voices.hpp"

namespace quorvel::platform::audio {
class Connection;
}

namespace quorvel::desk {

struct EffectOutputOptions {
  std::function<void(std::string_view line)> log;  // the process log when empty
  // Told on the output thread each time a stream opens (true) or is freed (false).
  std::function<void(bool streaming)> streaming;
  std::chrono::milliseconds idle_close{1500};
  std::chrono::milliseconds retry{1000};
};

class EffectOutput {
 public:
  EffectOutput(VoiceMixer& mixer, EffectOutputOptions options = {});
  ~EffectOutput();
  EffectOutput(const EffectOutput&) = delete;
  EffectOutput& operator=(const EffectOutput&) = delete;

  // Any thread: a voice was played. Many wakes leave one pending signal.
  void wake();
  // Ends the thread; while asleep it never connects.
  void close();
  std::uint64_t streams_opened() const;

 private:
  void run();
  bool stream_session();
  bool wait_wake_or_quit();
  bool pause_for_retry();
  void log(std::string_view line);

  VoiceMixer& mixer_;
  EffectOutputOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false, quit_ = false;
  std::uint64_t opened_ = 0;
  platform::audio::Connection* live_ = nullptr;
  std::thread thread_;
};

}  // namespace quorvel::desk
