#include "creature/nest/link.hpp"

#include <array>
#include <chrono>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace quorvel::nest {
namespace {

constexpr std::array<bool, 256> kBase64 = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = true;
  return t;
}();

// A read buffer grown past this by a member core is let go after the message.
constexpr std::size_t kReadBufferKept = 256 * 1024;
// Masked writes (the member's) go out in pieces of this size.
constexpr std::size_t kWriteBuffer = 64 * 1024;

}  // namespace

bool valid_part_data(std::string_view d) {
  if (d.empty() || d.size() > kPartMax || d.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (d.back() == '=') pad = d[d.size() - 2] == '=' ? 2 : 1;
  // No early exit: a part is almost always valid, and a branch-free sum
  // checks a 96 KiB part in a fraction of its cipher's time.
  std::size_t bad = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  for (std::size_t i = 0, n = d.size() - pad; i < n; ++i) bad += !kBase64[p[i]];
  return bad == 0;
}

void hold_message_memory() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // Messages past 128 KiB would each be mapped apart, and freed memory
    // past 128 KiB at the heap's top goes back to the system: every part and
    // member core would then fault in fresh zeroed pages, which on a virtual
    // machine costs many times the cipher. Keep the largest message (4 MiB)
    // on the heap and a few of them resident.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  });
#endif
}

void set_message_options(Link::Socket& ws) {
  ws.binary(true);
  ws.read_message_max(kEnvelopeMax);
  ws.write_buffer_bytes(kWriteBuffer);
}

std::int64_t now_ns() {
  // Monotonic: a clock stepped forward must not make a link look silent.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Link::Link(Socket ws, NestTimes times)
    : ws_(std::move(ws)),
      times_(times),
      out_(ws_.get_executor(), kQueueMessages),
      closed_signal_(ws_.get_executor()),
      write_idle_(ws_.get_executor()) {
  closed_signal_.expires_at(asio::steady_timer::time_point::max());
  hold_message_memory();
  set_message_options(ws_);
}

Link::~Link() = default;

asio::awaitable<bool> Link::timed_write(std::string_view bytes, Millis limit) {
  auto self = shared_from_this();
  asio::steady_timer deadline(ws_.get_executor());
  deadline.expires_after(limit);
  deadline.async_wait([self](boost::system::error_code ec) {
    if (!ec) beast::get_lowest_layer(self->ws_).cancel();
  });
  writing_ = true;
  auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
  writing_ = false;
  write_idle_.cancel();
  deadline.cancel();
  co_return !ec;
}

asio::awaitable<Result<Envelope>> Link::read_clear(std::string_view kind) {
  auto got = co_await read_sealed_or_clear(false, times_.clear_read);
  if (!got) co_return std::move(got).error();
  if (got->envelope.kind != kind) co_return Error(std::string(kNotNestMessage));
  co_return std::move(got->envelope);
}

asio::awaitable<bool> Link::write_clear(std::string_view kind, const Json& body) {
  auto bytes = encode(kind, "", body);
  if (!bytes || closed()) co_return false;
  co_return co_await timed_write(*bytes, times_.clear_write);
}

void Link::set_keys(const SecretBytes& send_key, const SecretBytes& receive_key) {
  send_ = SealedStream(send_key);
  receive_ = SealedStream(receive_key);
  keyed_ = true;
}

asio::awaitable<bool> Link::write_sealed_now(std::string_view kind, const Json& body) {
  auto bytes = encode(kind, "", body);
  if (!bytes || !keyed_ || closed() || writing_) co_return false;
  auto sealed = send_.seal(as_bytes(*bytes));
  if (!sealed) co_return false;
  co_return co_await timed_write(as_text(*sealed), times_.clear_write);
}

asio::awaitable<Result<Received>> Link::read_sealed(Millis timeout) {
  co_return co_await read_sealed_or_clear(true, timeout);
}

asio::awaitable<Result<Received>> Link::read_sealed_or_clear(bool sealed, Millis timeout) {
  auto self = shared_from_this();
  const Error fault{std::string(kNotNestMessage)};
  if (closed()) co_return fault;
  std::optional<asio::steady_timer> deadline;
  if (timeout.count() > 0) {
    deadline.emplace(ws_.get_executor());
    deadline->expires_after(timeout);
    deadline->async_wait([self](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).cancel();
    });
  }
  // One buffer for the link's reads (one at a time), so that a part does not
  // grow a fresh one by doubling; one grown by a member core is let go.
  read_buffer_.clear();
  if (read_buffer_.capacity() > kReadBufferKept) read_buffer_.shrink_to_fit();
  auto [ec, n] = co_await ws_.async_read(read_buffer_, kTuple);
  if (deadline) deadline->cancel();
  if (ec || !ws_.got_binary()) co_return fault;
  auto data = read_buffer_.cdata();
  ByteView raw(static_cast<const std::uint8_t*>(data.data()), data.size());
  Received got;
  if (sealed) {
    if (!keyed_) co_return fault;
    auto opened = receive_.open(raw);
    if (!opened) co_return fault;
    got.text.assign(reinterpret_cast<const char*>(opened->data()), opened->size());
  } else {
    got.text.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  auto env = decode(got.text);
  if (!env) co_return fault;
  got.envelope = std::move(*env);
  co_return got;
}

void Link::push(Result<std::string> encoded) {
  if (!encoded) {
    close();
    return;
  }
  auto size = encoded->size();
  if (queued_.fetch_add(size) + size > kQueueBytes) {
    close("overflow");
    return;
  }
  if (!out_.try_send(boost::system::error_code{}, std::move(*encoded))) close("overflow");
}

void Link::enqueue(std::string_view kind, const Json& body) { push(encode(kind, "", body)); }

void Link::enqueue_text(std::string_view kind, std::string_view body_json) {
  push(encode_text(kind, "", body_json));
}

void Link::start_writer() {
  asio::co_spawn(ws_.get_executor(), [self = shared_from_this()] { return self->run_writer(); },
                 asio::detached);
}

asio::awaitable<void> Link::run_writer() {
  for (;;) {
    auto [ec, message] = co_await out_.async_receive(kTuple);
    if (ec || closed()) co_return;
    queued_.fetch_sub(message.size());
    auto sealed = send_.seal(as_bytes(message));
    if (!sealed || !co_await timed_write(as_text(*sealed), times_.clear_write)) {
      close();
      co_return;
    }
  }
}

void Link::start_beat(std::uint64_t first_seq) {
  asio::co_spawn(ws_.get_executor(),
                 [self = shared_from_this(), first_seq] { return self->run_beat(first_seq); },
                 asio::detached);
}

asio::awaitable<void> Link::run_beat(std::uint64_t seq) {
  asio::steady_timer tick(ws_.get_executor());
  for (;;) {
    tick.expires_after(times_.beat);
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec || closed()) co_return;
    auto quiet = std::chrono::nanoseconds(now_ns() - heard());
    if (quiet > times_.silent) {
      close("silent");
      co_return;
    }
    enqueue("ping", Json{{"seq", seq++}});
  }
}

void Link::close(std::string reason) {
  if (closed_.exchange(true)) return;
  asio::co_spawn(ws_.get_executor(),
                 [self = shared_from_this(), r = std::move(reason)]() mutable {
                   return self->run_close(std::move(r));
                 },
                 asio::detached);
}

asio::awaitable<void> Link::run_close(std::string reason) {
  auto self = shared_from_this();
  // The write lock: a write in flight finishes before the bye (within the bye's time).
  if (!reason.empty() && keyed_ && writing_) {
    write_idle_.expires_after(times_.bye_write);
    co_await write_idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!reason.empty() && keyed_ && !writing_) {
    auto bye = encode("bye", "", Json{{"reason", reason}});
    if (bye) {
      auto sealed = send_.seal(as_bytes(*bye));
      if (sealed) co_await timed_write(as_text(*sealed), times_.bye_write);
    }
  }
  out_.close();
  closed_signal_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  if (on_close_) {
    auto f = std::move(on_close_);
    f();
  }
}

}  // namespace quorvel::nest
