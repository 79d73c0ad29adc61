#pragma once
// The six native commands of the page.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "platform/webshell/app.hpp"
#include "runtime/shell/core.hpp"

namespace quorvel::runtime {

using quorvel::Json;

// Written once by setup before the page can ask; read by `opening_quiet`.
void set_opening_quiet_flag(bool quiet);
bool opening_quiet_flag();

// Command bodies owned by other subsystems. One left empty answers that
// subsystem's unavailability code, so the page sees a clear failure.
struct CommandServices {
  std::function<Result<Json>(platform::App&, RuntimeCore&)> device_spatial;
  std::function<boost::asio::awaitable<Result<Json>>(std::shared_ptr<RuntimeCore>, Json payload)>
      resolve_intent;
  // Takes the frame alone; superseded by the next one when that is set.
  std::function<Result<bool>(platform::App&, RuntimeCore&, const Json& frame)> acknowledge_stream_frame;
  // Takes the whole argument object {frame, delivery_key?}.
  std::function<Result<bool>(platform::App&, RuntimeCore&, const Json& args)> acknowledge_stream_frame_args;
  std::function<Result<bool>(platform::App&, RuntimeCore&, bool ready)> set_stream_delivery_ready;
  std::function<boost::asio::awaitable<Result<Json>>(std::shared_ptr<RuntimeCore>)> replay_stream_frames;
};

// Answers of the shell itself.
inline constexpr std::string_view kStateUnavailable = "RUNTIME_STATE_UNAVAILABLE";
inline constexpr std::string_view kStateQueueFull = "RUNTIME_STATE_QUEUE_FULL";
inline constexpr std::size_t kMaxArgumentText = 16 * 1024 * 1024;
// Calls that may wait for the core while it is built; the page's boot makes
// a dozen at most, and a page that loops must not grow the queue without end.
inline constexpr std::size_t kMaxWaitingCalls = 256;

// The page starts loading before the core is built: its calls that need the
// core (and `opening_quiet` while setup has not settled it) wait here and are
// answered in their order once it is there. Everything but the constructor
// runs on the window thread.
class Dispatcher {
 public:
  Dispatcher(boost::asio::any_io_executor executor, CommandServices services);

  // Hands over the managed state; the calls that waited for it run now, in
  // their order. A null core answers "RUNTIME_STATE_UNAVAILABLE".
  void manage(std::shared_ptr<RuntimeCore> core);
  std::shared_ptr<RuntimeCore> managed() const;
  // The core could not be built: the waiting calls and every later one are
  // refused with "RUNTIME_STATE_UNAVAILABLE".
  void refuse_without_core();

  // Writes the `opening_quiet` answer (the process-wide flag) and answers the
  // calls that waited for it.
  void settle_opening_quiet(bool quiet);

  // Takes the call and answers it (now, from a task, or once the core is
  // there) and returns true, or returns false without answering when the
  // name is not one of the six. Past kMaxWaitingCalls a call that would wait
  // is refused with "RUNTIME_STATE_QUEUE_FULL".
  bool invoke_handler(platform::App& app, platform::NativeCall& call);
  std::size_t waiting() const { return waiting_.size(); }
  // How long the oldest waiting call has waited; zero when none waits.
  std::chrono::steady_clock::duration longest_wait() const {
    if (waiting_.empty()) return {};
    return std::chrono::steady_clock::now() - waiting_.front().since;
  }

 private:
  enum class CoreState { building, managed, refused };
  struct Waiting {
    platform::App* app;
    platform::NativeCall call;
    int which;
    Json args;
    std::chrono::steady_clock::time_point since;
  };
  // Runs a call whose arguments passed, with what it needs there.
  void dispatch(platform::App& app, platform::NativeCall& call, int which, Json args);
  bool can_run(int which) const;
  // Answers the waiting calls from the front while what they need is there.
  void release();

  boost::asio::any_io_executor executor_;
  // Acknowledgement and readiness wait for the emission delivery lock, which
  // a replay pass holds for its whole length: they run here, one at a time,
  // never on the window thread.
  boost::asio::strand<boost::asio::any_io_executor> delivery_strand_;
  CommandServices services_;
  std::shared_ptr<RuntimeCore> core_;
  CoreState state_ = CoreState::building;
  std::optional<bool> quiet_;
  std::deque<Waiting> waiting_;
};

// JSON text in and out of the bridge: a parse failure is nullopt; a value
// the writer refuses is answered as null.
std::optional<Json> parse_json_text(std::string_view text);
std::string json_text(const Json& value);

}  // namespace quorvel::runtime
