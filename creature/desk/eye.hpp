#pragma once
// Absorbing the screen: while the user allows it and has left the input
// alone for a few seconds, the eye thread captures the monitor under the
// window, now and then reads its words, and hands the page numbers only.
// The window thread owns `Absorbing`; the eye thread owns the camera, the
// reader and the sight `Eye`; they share a one-place glance queue and the
// latest seen record.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/result.hpp"
#include "creature/desk/sight.hpp"

namespace quorvel::desk {

struct Glance {
  Rect area;  // the monitor, root coordinates in physical pixels
  Rect self;  // the window
  int scale = 1;
};

// What the eye thread looks and reads with (real ones on X11 and tesseract).
struct EyeTools {
  // Captures the glance's area; the capture's `self` is set by the eye.
  std::function<Result<Capture>(const Glance&)> capture;
  // Words in capture pixels; empty when there is no reader.
  std::function<Result<std::vector<Word>>(const Capture&, int scale)> read;
  bool can_read = false;
};

class EyeThread {
 public:
  // `seen` is called on the eye thread after each record is stored.
  EyeThread(std::function<EyeTools()> make_tools, std::function<void()> seen,
            std::function<void(std::string_view)> log);
  ~EyeThread();
  // Window thread: never waits; false when a glance is still queued.
  bool offer(const Glance& g);
  std::optional<std::string> take_seen();
  // Ends after the glance in hand.
  void close();

 private:
  void watch(std::function<EyeTools()> make_tools);
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Glance> queued_;
  bool closed_ = false;
  std::optional<std::string> seen_record_;
  std::function<void()> seen_;
  std::function<void(std::string_view)> log_;
  std::thread thread_;
};

// The window's side.
struct AbsorbingHost {
  std::function<bool(std::string_view)> chosen;
  std::function<Result<void>(std::string_view, bool)> choose;
  std::function<void(const std::string&)> run_script;
  std::function<void(std::function<void()>)> start_timer;  // every second, window thread
  std::function<void()> stop_timer;
  std::function<bool()> hidden;
  std::function<bool()> spread;  // companion on and not collapsed: the window covers the monitor
  std::function<std::optional<Glance>()> where;  // monitor, window and scale
  std::function<std::chrono::milliseconds()> idle_for;
  std::function<void()> post_seen;  // to the window thread: deliver_seen
  std::function<std::unique_ptr<EyeThread>(std::function<void()> seen)> make_eye;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view)> log;
};

class Absorbing {
 public:
  explicit Absorbing(AbsorbingHost host) : host_(std::move(host)) {}
  ~Absorbing() { close_eye(); }
  // At window start: an "absorb" choice that is on opens the eye.
  void start();
  void set_absorbing(bool on);  // the tray's item
  bool absorbing() const { return absorbing_; }
  void glance();        // each tick of the eye's timer
  void deliver_seen();  // on the posted message
  void close_eye();     // at destroy
  bool eye_open() const { return eye_ != nullptr; }

 private:
  void open_eye();
  AbsorbingHost host_;
  bool absorbing_ = false;
  std::unique_ptr<EyeThread> eye_;
  std::optional<std::chrono::steady_clock::time_point> looked_;
};

}  // namespace quorvel::desk
