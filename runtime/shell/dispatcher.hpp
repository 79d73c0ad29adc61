#pragma once
// The six native commands of the page.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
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
inline constexpr std::size_t kMaxArgumentText = 16 * 1024 * 1024;

class Dispatcher {
 public:
  Dispatcher(boost::asio::any_io_executor executor, CommandServices services);

  // The managed state; until set, commands that need it answer
  // "RUNTIME_STATE_UNAVAILABLE".
  void manage(std::shared_ptr<RuntimeCore> core);
  std::shared_ptr<RuntimeCore> managed() const;

  // Takes the call and answers it (now or from a task) and returns true, or
  // returns false without answering when the name is not one of the six.
  bool invoke_handler(platform::App& app, platform::NativeCall& call);

 private:
  boost::asio::any_io_executor executor_;
  // Acknowledgement and readiness wait for the emission delivery lock, which
  // a replay pass holds for its whole length: they run here, one at a time,
  // never on the window thread.
  boost::asio::strand<boost::asio::any_io_executor> delivery_strand_;
  CommandServices services_;
  std::shared_ptr<RuntimeCore> core_;
};

// JSON text in and out of the bridge: a parse failure is nullopt; a value
// the writer refuses is answered as null.
std::optional<Json> parse_json_text(std::string_view text);
std::string json_text(const Json& value);

}  // namespace quorvel::runtime
