#pragma once
// `resolve_intent` and its body `dispatch_intent`: which part of the runtime
// answers a page command, and the answer it gives.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/context.hpp"
#include "runtime/intents/native_result.hpp"
#include "runtime/intents/remote.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kSourceResolver = "native_resolver";
inline constexpr std::string_view kSourceRunner = "wasm_runner";
inline constexpr std::string_view kSourceStream = "stream_vospex";
inline constexpr std::string_view kSourceCeremony = "yin_yang_ceremony";
// Until the remote exchange lands, the remote routes and the ceremonies answer this.
inline constexpr std::string_view kStreamUnavailable = "STREAM_TRANSPORT_UNAVAILABLE";

struct DispatchEnv {
  std::shared_ptr<IntentContext> context;
  // Key derivations, Argon2id and keyring file work run here, off the I/O
  // executor; inline when null.
  std::shared_ptr<boost::asio::thread_pool> cpu_pool;
  // The remote stream; null until that subsystem is wired in.
  std::shared_ptr<RemoteServices> remote;
};

// Routing order: ceremony commands, stream and channel routes, the runner
// task, then the synchronous resolver. An error text refuses the call.
boost::asio::awaitable<Result<NativeResult>> dispatch_intent(DispatchEnv env, ResolvePayload payload);

// Reads the payload, dispatches, and answers the NativeResult as JSON with
// its members in their fixed order.
boost::asio::awaitable<Result<Json>> resolve_intent(DispatchEnv env, Json payload);

}  // namespace quorvel::intents
