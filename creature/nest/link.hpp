#pragma once
// One websocket link between the nest and a member, shared by both sides: the
// clear opening messages, the sealed streams, the bounded send queue and its
// writer, the heartbeat and closing once with a reason.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "creature/nest/envelope.hpp"
#include "creature/nest/handshake.hpp"
#include "creature/nest/times.hpp"

namespace quorvel::nest {

namespace asio = boost::asio;
namespace beast = boost::beast;

// What the nest's coroutines await with: the error comes back with the result.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::size_t kQueueMessages = 256;
inline constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kPartMax = 98304;

// Standard base64 with padding, 1 to 98,304 characters (never decoded here).
bool valid_part_data(std::string_view data);
// Nanoseconds of the monotonic clock (a link's last-heard time).
std::int64_t now_ns();

// Once per process: large messages are served from memory already resident
// instead of fresh pages (every link calls it).
void hold_message_memory();

struct Received {
  Envelope envelope;
  std::string text;  // the opened JSON text
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Socket = beast::websocket::stream<beast::tcp_stream>;

  Link(Socket ws, NestTimes times);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  asio::any_io_executor executor() { return ws_.get_executor(); }

  // The clear opening messages; a late, malformed or wrong-kind one fails.
  asio::awaitable<Result<Envelope>> read_clear(std::string_view kind);
  asio::awaitable<bool> write_clear(std::string_view kind, const Json& body);

  void set_keys(const SecretBytes& send_key, const SecretBytes& receive_key);
  // A sealed message written at once, outside the queue (before the welcome).
  asio::awaitable<bool> write_sealed_now(std::string_view kind, const Json& body);
  // One sealed message; a zero timeout waits for as long as the link lives.
  asio::awaitable<Result<Received>> read_sealed(Millis timeout);

  // Queued for the writer, never blocking; overflow closes the link.
  void enqueue(std::string_view kind, const Json& body);
  void enqueue_text(std::string_view kind, std::string_view body_json);
  void start_writer();
  // Every beat: "silent" after too long without a message, else a "ping".
  void start_beat(std::uint64_t first_seq = 1);

  // Once, from any thread: "bye" with the reason when there is one, then the
  // socket closes at once and on_close runs on the link's executor.
  void close(std::string reason = {});
  bool closed() const { return closed_.load(); }
  // Ends with the link (close); the pairing wait uses it.
  asio::steady_timer& closed_signal() { return closed_signal_; }

  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }
  void touch() { heard_.store(now_ns()); }
  std::int64_t heard() const { return heard_.load(); }
  std::uint64_t queued_bytes() const { return queued_.load(); }

  // The nest's bookkeeping of this link; guarded by the nest lock.
  std::string address;
  std::string device_id;
  std::string klass;
  std::string cord;
  bool welcomed = false;

 private:
  asio::awaitable<Result<Received>> read_sealed_or_clear(bool sealed, Millis timeout);
  asio::awaitable<bool> timed_write(std::string_view bytes, Millis limit);
  asio::awaitable<void> run_writer();
  asio::awaitable<void> run_beat(std::uint64_t seq);
  asio::awaitable<void> run_close(std::string reason);
  void push(Result<std::string> encoded);

  Socket ws_;
  NestTimes times_;
  SealedStream send_, receive_;
  bool keyed_ = false;
  bool writing_ = false;  // a write is in flight (on the executor)
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> out_;
  asio::steady_timer closed_signal_;
  asio::steady_timer write_idle_;  // cancelled when a write ends
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::int64_t> heard_{0};
  std::function<void()> on_close_;
  beast::flat_buffer read_buffer_;
};

// Binary messages, at most one envelope each, masked writes in large pieces.
void set_message_options(Link::Socket& ws);

}  // namespace quorvel::nest
