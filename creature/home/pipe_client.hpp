#pragma once
// The creature client's side of the per-user socket: POST /residence sends
// the page's request bytes to the runtime and gets back the answer's data.
// Every failure becomes a bounded public code; its cause goes only to a log
// the caller gives (the process log hears nothing of these failures).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.hpp"
#include "common/pipe/pipe.hpp"
#include "creature/home/host.hpp"

namespace quorvel::home {

struct PipeClientOptions {
  std::chrono::steady_clock::duration deadline = pipe::kPipeClientDeadline;
  std::chrono::steady_clock::duration busy_retry = pipe::kPipeBusyRetry;
  // Default: the endpoint of this process's environment and effective uid.
  std::function<Result<pipe::PipeEndpoint>()> endpoint;
  // One line per failed request: the public code and its cause. Default: none.
  std::function<void(std::string_view)> log;
};

// A failure as the page sees it (`code`) and as the log keeps it (`cause`).
struct ResidenceFailure {
  std::string code;
  std::string cause;
};

// One connection, one request, one answer, one acknowledgement. On success
// the answer's data as compact JSON ("null" when absent).
std::optional<std::string> residence_exchange(const pipe::PipeEndpoint& ep, std::string_view body,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::steady_clock::duration busy_retry,
                                              ResidenceFailure& failure);

// Body bounds, endpoint, 50 s deadline, exchange; a failure's cause goes to `log`.
Result<std::string> residence_transport(std::string_view body, const PipeClientOptions& options = {});
Host::ResidenceTransport make_residence_transport(PipeClientOptions options = {});

// ^BRINDLOW_[A-Z_]+(?::[a-z_]{1,32})?$
bool is_public_code(std::string_view text);
// A runtime refusal text: its code (before the first ": ") in lower case as the
// detail when it is 2..32 upper-case letters or underscores, a letter first;
// else the bare "BRINDLOW_RUNTIME_UNAVAILABLE".
std::string runtime_refusal(std::string_view text);
std::string public_failure(std::string_view text);

// The residence-active flag after an answer: true only for status "active"
// naming this device (`device_public`, compared as text), false for another
// status or device, nullopt (unchanged) when the data holds no residence object.
std::optional<bool> residence_active_after(std::string_view answer_data, std::string_view device_public);

}  // namespace quorvel::home
