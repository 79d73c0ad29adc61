#pragma once
// In-process page serving for the window: each page request runs the ground
// routes on a thread of its own; its reply is handed back to the window thread
// through `notify` and `complete`. At most 64 jobs are in flight, and closing
// the window answers every job still open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.hpp"
#include "creature/home/host.hpp"
#include "creature/shell/fifo_gate.hpp"

namespace quorvel::shell {

inline constexpr std::size_t kResourceJobs = 64;

// Body limit of a page request: 192 MiB for PUT under /database/, else 16 MiB.
std::size_t bridge_body_limit(std::string_view method, std::string_view uri);

// Reads a request body in 64 KiB pieces until a read gives 0 bytes (a short
// read is not the end); over `limit` fails with "request body over the limit".
using ReadPiece = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
Result<std::string> read_content(const ReadPiece& read, std::size_t limit);

// "content-type" -> "Content-Type".
std::string canonical_header_name(std::string_view name);

// The bridge's error replies (text, line end, nosniff, no Content-Length).
home::HttpReply bridge_error(int status, std::string_view text);

// Runs the routes; a handler that throws gives 500 "resource handler failed".
home::HttpReply serve_resource(const home::Routes& routes, const home::HttpRequest& request);

// A body its job reads itself, after the gate; `unreadable` hears a failed read
// (the job then answers 400 "unreadable request").
struct LateBody {
  std::function<Result<std::string>()> read;
  std::function<void(std::string_view error)> unreadable;
};

class ResourceQueue {
 public:
  using Finish = std::function<void(std::optional<home::HttpReply>)>;
  using Notify = std::function<void(std::uint64_t job)>;

  ~ResourceQueue();

  // Admits the job unless 64 are open or the queue is closed; the routes then
  // run on a thread of their own and `notify` is called with the job number.
  // A `gated` job (a database request) passes the queue's FIFO gate before
  // its late body is read and the routes run.
  bool start(std::shared_ptr<const home::Routes> routes, home::HttpRequest request, Finish finish, Notify notify,
             bool gated = false, LateBody late = {});
  // Window thread: hands a finished job's reply to its finish action.
  void complete(std::uint64_t job);
  // Window thread: stops the queue and answers every open job with no reply.
  void close();
  std::size_t open_jobs();
  // Waits up to `d` for running handlers; true when none is left.
  bool wait_idle(std::chrono::milliseconds d);

 private:
  struct Job {
    Finish finish;
    std::optional<home::HttpReply> result;
  };
  struct Shared {
    std::mutex mu;
    std::map<std::uint64_t, Job> jobs;
    std::uint64_t numbered = 0;
    bool stopped = false;
    std::size_t running = 0;
    std::condition_variable idle;
    FifoGate database_gate;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace quorvel::shell
