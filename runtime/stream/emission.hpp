#pragma once
// Frames to the page: emission with debts, replay, acknowledgement and page
// readiness. Every pass runs under the caller's exchange lock and holds the
// emission delivery lock for its whole (synchronous) length.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/remote.hpp"
#include "runtime/stream/stream_core.hpp"

namespace quorvel::stream {

using intents::EmissionSummary;
using intents::ReplayOutcome;

void note_emission_outcome(EmissionSummary& s, bool quarantined);
void note_emission_degraded(EmissionSummary& s, std::string_view code);

Result<PoisonableMutex::Guard> lock_emission_delivery(StreamCore& core);
// The page commands' form (acknowledgement, readiness): a replay pass about
// to start waits until every such waiter has had the lock, so repeated
// passes cannot starve them. Never called while holding the lock.
Result<PoisonableMutex::Guard> lock_emission_delivery_for_page(StreamCore& core);
// What a pass does before taking the lock: waits out the page commands
// already waiting for it (each holds it only briefly).
void let_page_commands_pass(StreamCore& core);

// One frame handed to the page; the error text is not used by callers.
Result<void> emit_stream_frame_event(StreamCore& core, const Json& frame);

// Under the emission delivery lock. Damaged debt rows are deleted here.
Result<ReplayOutcome> replay_emission_debts(StreamCore& core, bool force);

Result<void> emit_stream_frames(StreamCore& core, const std::vector<Json>& frames, EmissionSummary& summary,
                                bool durable, std::uint64_t expected_epoch, const std::vector<Json>& replayed);

// The page command: {frame_count, delivery, delivery_error?}.
boost::asio::awaitable<Result<Json>> replay_stream_frames(StreamCore& core);
Json stream_replay_result(std::size_t frame_count, const EmissionSummary& summary);

// The page command. `delivery_key`, when given, names the debt instead of the
// key derived from the frame, and numbers then compare by value.
Result<bool> acknowledge_stream_frame(StreamCore& core, const Json& frame,
                                      const std::optional<std::string>& delivery_key = std::nullopt);
// Reads the command's arguments {frame, delivery_key?}.
Result<bool> acknowledge_stream_frame_args(StreamCore& core, const Json& args);

Result<bool> set_stream_delivery_ready(StreamCore& core, bool ready);

// Arms the retry wake-up at outbox::next_retry_wakeup over this core's page,
// session, debts and send budget, or disarms it when nothing is due.
Result<void> schedule_retry_wakeup(StreamCore& core);
void disarm_retry_timer(StreamCore& core);

}  // namespace quorvel::stream
