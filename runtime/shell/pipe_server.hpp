#pragma once
// The runtime's side of the per-user socket: one request, one remote command
// under the exchange lock, one answer, one acknowledgement per connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/pipe/pipe.hpp"
#include "runtime/shell/core.hpp"

namespace quorvel::runtime {

// What one remote command gave back: the frames it carried for the page, the
// service's refusal if any, and its data.
struct PipeRemoteOutcome {
  std::vector<Json> frames;
  std::optional<std::string> error;
  Json data;
};

// The narrow seam to the stream session and its remote exchange. The server
// takes the core's exchange lock and emission delivery lock itself; these
// run while it holds them.
struct PipeRemote {
  // The session owner key ("prefix|device"), or none.
  std::function<std::optional<std::string>()> session_owner_key;
  std::function<bool()> session_blocked;
  // One remote command, exchange lock held. Cancelled (asio terminal
  // cancellation) when the connection's deadline passes.
  std::function<boost::asio::awaitable<Result<PipeRemoteOutcome>>(
      std::string command, std::optional<Json> params, std::uint64_t epoch)>
      exchange;
  // Under the emission delivery lock.
  std::function<Result<void>(const Json& frame, std::string_view code)> record_debt;
};

struct PipeServerOptions {
  std::chrono::steady_clock::duration deadline = pipe::kPipeServerDeadline;
  std::chrono::steady_clock::duration rebind_check = std::chrono::seconds(60);
  std::size_t max_connections = 4;
  int backlog = pipe::kPipeListenBacklog;
  std::function<void(std::string_view)> log;  // default: standard error
  // Overrides the endpoint (tests); the folder is still created and checked.
  std::optional<pipe::PipeEndpoint> endpoint;
};

class PipeServer;

// Makes the endpoint and spawns the accept loop on `ex`. The returned handle
// may be dropped: the server keeps itself alive. Fails with
// "BRINDLOW_PIPE_ACL_FAILED" (folder) or "BRINDLOW_PIPE_UNAVAILABLE"
// (socket, bind, a live owner), which the caller logs.
Result<std::shared_ptr<PipeServer>> start_pipe_server(boost::asio::any_io_executor ex,
                                                      std::shared_ptr<RuntimeCore> core, PipeRemote remote,
                                                      PipeServerOptions options = {});

// The owner key of a stream session: "<prefix>|<device id>", where the
// prefix is the session id before its first "~" (1..128 of A-Z a-z 0-9 - _)
// and what follows "~", if any, is 24 of 0-9 a-f; the device id is 1..4096
// bytes of UTF-8 without surrounding White_Space or control characters.
// None when anything is missing or out of form.
std::optional<std::string> session_owner_key_of(const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& device_id);

// The answer for one request text, as the connection computes it (exchange
// lock and debts included); exposed for the benchmark and tests.
boost::asio::awaitable<pipe::PipeAnswer> answer_pipe_request(std::shared_ptr<RuntimeCore> core,
                                                             const PipeRemote& remote, std::string_view request);

class PipeServer : public std::enable_shared_from_this<PipeServer> {
 public:
  struct Private;
  explicit PipeServer(std::unique_ptr<Private> p);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::filesystem::path& socket_path() const;
  // Stops accepting and unlinks the socket when it is still ours. Connections
  // in service finish on their own.
  void stop();
  // Connections being served now (for tests).
  std::size_t active() const;

  std::unique_ptr<Private> p_;
};

}  // namespace quorvel::runtime
