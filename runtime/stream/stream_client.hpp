#pragma once
// The stream client: the transport client, the current stream session under
// its own leaf lock, and the two flags that say whether the service confirmed
// the session this run and whether it is ended or being ended.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/transport/vospex/client.hpp"

namespace quorvel::stream {

// The four texts; each lives in a wiping buffer.
struct StreamSession {
  std::optional<SecretString> session_id;
  std::optional<SecretString> device_id;
  std::optional<SecretString> restore_token;
  std::optional<SecretString> crypto_session;

  bool empty() const { return !session_id && !device_id && !restore_token && !crypto_session; }
  void wipe();
};

bool is_complete_session(const StreamSession& s);
StreamSession copy_session_fields(const StreamSession& s);

class StreamClient {
 public:
  explicit StreamClient(std::shared_ptr<vospex::TransportClient> transport) : transport_(std::move(transport)) {}
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  vospex::TransportClient* transport() const { return transport_.get(); }
  const std::shared_ptr<vospex::TransportClient>& transport_ptr() const { return transport_; }

  // Held only to copy, replace or wipe the texts.
  PoisonableMutex session_lock{"STREAM_SESSION_LOCK_POISONED"};
  StreamSession session;  // guarded by session_lock

  std::atomic<bool> session_confirmed{false};
  std::atomic<bool> session_blocked{false};

 private:
  std::shared_ptr<vospex::TransportClient> transport_;
};

// Reads a session from a value: the value itself, else its "data", else its
// "session" member (one level only). `issuing` lets `id` stand in for
// `session_id`. "STREAM_SESSION_INCOMPLETE" when none is complete.
Result<StreamSession> take_session_from_answer(const Json& value, bool issuing);

// Blocks first (even if the lock is poisoned), then wipes the texts.
Result<void> invalidate_stream_session(StreamClient& client);

// Replaces the session with the one the answer carries. False when the answer
// holds no complete session (nothing changes then).
Result<bool> adopt_session_from_answer(StreamClient& client, const Json& answer, bool issuing);

// Expiry in Unix seconds from the restore token's second segment; none when
// blocked, incomplete, unreadable or not positive.
std::optional<std::int64_t> session_expiry(StreamClient& client);
std::optional<std::int64_t> restore_token_expiry(std::string_view token);
std::int64_t now_unix_seconds();

// The persisted form {session_id, device_id, restore_token, crypto_session}.
Result<SecretString> session_record_text(const StreamSession& s);

// --- the stream command path --------------------------------------------------

// Without a context the request id is the frame id, unless the caller names
// one (a "put:" sent directly, so a later resend from the outbox is the same request).
struct OutboxContext {
  std::string outbox_id;
  std::string request_id;
  bool optimistic = false;
};

struct StreamAnswer {
  vospex::IntentRequestFrame request;
  std::vector<Json> frames;
  Json answer;
  Json data;
};

// The gate in front of every remote command.
Result<void> check_stream_command(std::string_view command, const std::optional<Json>& payload);
bool intent_command_name(const Json& value, std::string_view command);
bool is_logout_operation(std::string_view command);

vospex::IntentRequestFrame build_intent_request(std::string_view command, const std::optional<Json>& payload,
                                                const std::optional<OutboxContext>& context,
                                                const StreamSession& session, std::int64_t now_ms,
                                                const std::optional<std::string>& request_id = std::nullopt);

boost::asio::awaitable<Result<StreamAnswer>> request_intent_over_stream(std::string command,
                                                                         std::optional<Json> payload,
                                                                         std::optional<OutboxContext> context,
                                                                         vospex::TransportClient& client,
                                                                         const StreamSession& session,
                                                                         std::optional<std::string> request_id = std::nullopt);

// --- session-aware send ---------------------------------------------------------

bool is_unauthorized_answer(const Json& response);
bool is_confirmed_restore(const Json& response, const Json& data, std::string_view session_id);

boost::asio::awaitable<Result<StreamAnswer>> send_with_session_snapshot(StreamClient& client, std::string command,
                                                                         std::optional<Json> payload,
                                                                         std::optional<OutboxContext> context,
                                                                         std::optional<std::string> request_id = std::nullopt);
boost::asio::awaitable<Result<void>> restore_stream_session(StreamClient& client);
boost::asio::awaitable<Result<StreamAnswer>> send_stream_command(StreamClient& client, std::string command,
                                                                  std::optional<Json> payload,
                                                                  std::optional<OutboxContext> context = std::nullopt,
                                                                  std::optional<std::string> request_id = std::nullopt);

}  // namespace quorvel::stream
