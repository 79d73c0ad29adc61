/*
 * Routes a named call from the page to one of six commands, at once or after the core exists.
 * invoke_handler matches the name, checks the arguments, then hands the call to dispatch or queues
 * it. manage, refuse_without_core and settle_opening_quiet each change a condition that can_run
 * tests and then call release, which drains the queue from the front. Replies leave during the
 * call, from the delivery strand, or from a coroutine on the executor. The queue and state members
 * have no lock, so whatever touches them must stay on one thread.
 */
#include "runtime/shell/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

#include "common/core/json.hpp"

namespace quorvel::runtime {

namespace {

std::atomic<bool> g_opening_quiet{false};

// For resolve_intent and payload the text becomes "ARGUMENT_INVALID: resolve_intent.payload",
// which the tests compare exactly.
Error argument_error(std::string_view command, std::string_view argument) {
  return fail("ARGUMENT_INVALID", std::string(command) + "." + std::string(argument));
}

void answer(platform::NativeCall& call, const Result<Json>& r) {
  if (r.ok()) call.resolve(json_text(r.value()));
  else call.reject(r.error().text);
}

// The parts of a call that survive into an executor task.
struct Replier {
  // Owned, not referenced: the NativeCall given to dispatch may be a local of release, gone before
  // a posted task runs.
  std::function<void(std::string)> resolve;
  std::function<void(std::string)> reject;
  void operator()(const Result<Json>& r) const {
    if (r.ok()) resolve(json_text(r.value()));
    else reject(r.error().text);
  }
};

}  // namespace

void set_opening_quiet_flag(bool quiet) { g_opening_quiet.store(quiet); }
bool opening_quiet_flag() { return g_opening_quiet.load(); }

std::optional<Json> parse_json_text(std::string_view text) {
  // The size is checked before any parsing; exactly 16 MiB still passes, one byte more does not.
  if (text.size() > kMaxArgumentText) return std::nullopt;
  // Repeated members: the last wins, as the page's own JSON reader has it.
  auto j = parse_json_plain(text);
  if (!j) return std::nullopt;
  return std::move(j.value());
}

std::string json_text(const Json& value) {
  auto t = write_ordered_json(value);
  return t ? std::move(t.value()) : std::string("null");
}

// executor_ must stay declared before delivery_strand_, because the strand is made from the member
// after the parameter was moved away.
Dispatcher::Dispatcher(boost::asio::any_io_executor executor, CommandServices services)
    : executor_(std::move(executor)), delivery_strand_(boost::asio::make_strand(executor_)),
      services_(std::move(services)) {}

// A null core still sets the managed state, so waiting calls leave the queue and dispatch refuses
// them itself.
void Dispatcher::manage(std::shared_ptr<RuntimeCore> core) {
  core_ = std::move(core);
  state_ = CoreState::managed;
  release();
}

std::shared_ptr<RuntimeCore> Dispatcher::managed() const { return core_; }

void Dispatcher::refuse_without_core() {
  core_.reset();
  state_ = CoreState::refused;
  release();
}

void Dispatcher::settle_opening_quiet(bool quiet) {
  set_opening_quiet_flag(quiet);
  quiet_ = quiet;
  release();
}

// While the core is being built with quiet_ settled, 0 may run and 3 may not. After a refusal
// everything may run, because running then means being answered.
bool Dispatcher::can_run(int which) const {
  if (state_ == CoreState::refused) return true;
  if (which == 0) return quiet_.has_value();
  return state_ == CoreState::managed;
}

void Dispatcher::release() {
  // A call answered here may bring the next one in: it queues behind the
  // rest, so the order holds.
  while (!waiting_.empty() && can_run(waiting_.front().which)) {
    // Taken off the queue before dispatch, since a reply may re-enter invoke_handler and must find
    // the queue without this call.
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    dispatch(*w.app, w.call, w.which, std::move(w.args));
  }
}

bool Dispatcher::invoke_handler(platform::App& app, platform::NativeCall& call) {
  // The position in this table is the `which` that can_run and dispatch switch on, so the order
  // here and the case numbers there must change together.
  static constexpr std::string_view names[] = {"opening_quiet", "device_spatial", "resolve_intent",
                                               "acknowledge_stream_frame", "set_stream_delivery_ready",
                                               "replay_stream_frames"};
  int which = -1;
  for (int i = 0; i < 6; ++i)
    if (call.name == names[i]) {
      which = i;
      break;
    }
  if (which < 0) return false;
  const std::string_view name = names[which];

  Json args = Json::object();
  if (which != 0) {
    // Named arguments come in one JSON object; anything else carries none.
    auto parsed = parse_json_text(call.args_json.empty() ? std::string_view("{}") : call.args_json);
    if (!parsed || !parsed->is_object()) {
      call.reject(fail("ARGUMENT_INVALID", name).text);
      return true;
    }
    args = std::move(*parsed);
    // Argument failures answer at once, core or not.
    const char* key = which == 2 ? "payload" : which == 3 ? "frame" : which == 4 ? "ready" : nullptr;
    if (key) {
      auto it = args.find(key);
      // Only `ready` has its type checked, because dispatch reads it with get<bool>(), which
      // throws on anything else. A null payload passes here and is left to the command body.
      if (it == args.end() || (which == 4 && !it->is_boolean())) {
        call.reject(argument_error(name, key).text);
        return true;
      }
    }
  }

  // The quiet answer needs no core: once settled it answers at once.
  const bool at_once = which == 0 ? can_run(0) : can_run(which) && waiting_.empty();
  if (at_once) {
    dispatch(app, call, which, std::move(args));
    return true;
  }
  // With 256 calls waiting the next is refused; calls with bad arguments were answered above and
  // take no slot.
  if (waiting_.size() >= kMaxWaitingCalls) {
    call.reject(std::string(kStateQueueFull));
    return true;
  }
  // The call is moved from, so the caller must not use its callbacks afterwards. The app is kept
  // as a bare pointer and must outlive the wait.
  waiting_.push_back(Waiting{&app, std::move(call), which, std::move(args), std::chrono::steady_clock::now()});
  return true;
}

void Dispatcher::dispatch(platform::App& app, platform::NativeCall& call, int which, Json args) {
  if (which == 0) {
    call.resolve(json_text(Json(quiet_.value_or(false))));  // unsettled only once the core failed
    return;
  }
  // Tasks capture this copy, so the core lives until they finish even if core_ is replaced
  // meanwhile.
  auto core = core_;

  switch (which) {
    case 1: {  // device_spatial
      if (!core) return call.reject(std::string(kStateUnavailable));
      if (!services_.device_spatial) return call.reject("SPATIAL_MONITOR_UNAVAILABLE");
      answer(call, services_.device_spatial(app, *core));
      return;
    }
    case 3: {  // acknowledge_stream_frame
      if (!core) return call.reject(std::string(kStateUnavailable));
      if (!services_.acknowledge_stream_frame_args && !services_.acknowledge_stream_frame)
        return call.reject("SQLCIPHER_UNAVAILABLE");
      // The callbacks are moved out only after the refusals above, which still need them in the
      // call.
      Replier reply{std::move(call.resolve), std::move(call.reject)};
      boost::asio::post(delivery_strand_, [&app, core, args = std::move(args), reply,
                                           by_args = services_.acknowledge_stream_frame_args,
                                           by_frame = services_.acknowledge_stream_frame] {
        // at("frame") cannot throw here: invoke_handler refused any call without that member.
        auto r = by_args ? by_args(app, *core, args) : by_frame(app, *core, args.at("frame"));
        reply(r.ok() ? Result<Json>(Json(r.value())) : Result<Json>(r.error()));
      });
      return;
    }
    case 4: {  // set_stream_delivery_ready
      if (!core) return call.reject(std::string(kStateUnavailable));
      if (!services_.set_stream_delivery_ready) return call.reject("SQLCIPHER_UNAVAILABLE");
      Replier reply{std::move(call.resolve), std::move(call.reject)};
      boost::asio::post(delivery_strand_, [&app, core, ready = args.at("ready").get<bool>(), reply,
                                           body = services_.set_stream_delivery_ready] {
        auto r = body(app, *core, ready);
        reply(r.ok() ? Result<Json>(Json(r.value())) : Result<Json>(r.error()));
      });
      return;
    }
    default:
      break;
  }

  // resolve_intent and replay_stream_frames run on the executor; nothing
  // waits for the task, and a page that stops listening does not cancel it.
  Replier reply{std::move(call.resolve), std::move(call.reject)};
  if (which == 2) {
    Json payload = std::move(args.at("payload"));
    auto body = services_.resolve_intent;
    boost::asio::co_spawn(
        executor_,
        [core, body, payload = std::move(payload), reply]() mutable -> boost::asio::awaitable<void> {
          // Even these refusals are sent from the task, so no resolve_intent reply that gets this
          // far arrives during the call itself.
          if (!core) reply(fail(kStateUnavailable));
          else if (!body) reply(fail("COMMAND_REGISTRY_UNAVAILABLE"));
          else reply(co_await body(core, std::move(payload)));
          co_return;
        },
        boost::asio::detached);
    return;
  }
  auto body = services_.replay_stream_frames;
  boost::asio::co_spawn(
      executor_,
      [core, body, reply]() -> boost::asio::awaitable<void> {
        if (!core) reply(fail(kStateUnavailable));
        else if (!body) reply(fail("STREAM_TRANSPORT_UNAVAILABLE"));
        else reply(co_await body(core));
        co_return;
      },
      boost::asio::detached);
}

}  // namespace quorvel::runtime
