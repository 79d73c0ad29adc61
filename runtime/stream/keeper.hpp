#pragma once
// The session keeper: every 60 s, an "auth.refresh" through the remote
// exchange when the session expires within 900 s.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/stream/stream_core.hpp"

namespace quorvel::stream {

struct KeeperState {
  std::optional<std::int64_t> tried_expiry;  // refused in a way retrying cannot help
};

enum class KeeperTick { idle, skipped, refreshed, failed, given_up };

// One tick after its sleep. `now_seconds` is the wall clock in Unix seconds.
boost::asio::awaitable<KeeperTick> keeper_tick(StreamCore& core, KeeperState& state,
                                               const std::function<std::int64_t()>& now_seconds);

// Detached on `executor`; lives as long as the process (and the core with it).
void start_session_keeper(std::shared_ptr<StreamCore> core, boost::asio::any_io_executor executor);

}  // namespace quorvel::stream
