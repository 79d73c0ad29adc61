/*
 * Stands in for a realtime transport inside the process: sent datagrams are recorded, and each
 * opened stream stores what the client writes. Finishing a stream cuts those bytes into
 * length-prefixed messages and hands them to the responder, whose answer later reads consume. A
 * preset error makes its call fail before anything is recorded.
 */
#include "runtime/transport/testing/fake_transport.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/transport/vospex/client_error.hpp"

namespace quorvel::vospex::testing {

std::vector<Bytes> split_prefixed(ByteView b) {
  std::vector<Bytes> out;
  std::size_t p = 0;
  while (p + 4 <= b.size()) {
    std::size_t len = (std::size_t{b[p]} << 24) | (std::size_t{b[p + 1]} << 16) | (std::size_t{b[p + 2]} << 8) | b[p + 3];
    p += 4;
    // A message cut short is dropped along with its prefix, and the complete ones before it are
    // still returned.
    if (p + len > b.size()) break;
    out.emplace_back(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + len));
    p += len;
  }
  return out;
}

Bytes prefixed(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const auto& m : messages) {
    auto n = static_cast<std::uint32_t>(m.size());
    // The length goes out high byte first, so 258 becomes 00 00 01 02.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

asio::awaitable<Result<void>> FakeFrameStream::write(ByteView bytes) {
  if (write_error) co_return fail(*write_error);
  written_.insert(written_.end(), bytes.begin(), bytes.end());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FakeFrameStream::finish() {
  if (finish_error) co_return fail(*finish_error);
  if (responder_) answer_ = responder_(split_prefixed(written_));
  co_return Result<void>{};
}

asio::awaitable<Result<Bytes>> FakeFrameStream::read(std::size_t n) {
  ++reads_;
  // A read gets all n bytes or none: asking for 10 with 4 left fails and also skips those 4.
  if (answer_.size() - pos_ < n) {
    if (hang_at_end) {
      // This timer never expires by itself, so only cancellation ends the wait; ec takes the abort
      // as a code instead of an exception.
      asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pos_ = answer_.size();
    co_return client_fail(ClientError::STREAM_TRANSPORT_FAILED);
  }
  Bytes out(answer_.begin() + static_cast<long>(pos_), answer_.begin() + static_cast<long>(pos_ + n));
  pos_ += n;
  co_return out;
}

asio::awaitable<Result<void>> FakeTransport::send_frame(const IntentRequestFrame& frame) {
  if (send_error) co_return fail(*send_error);
  datagrams.push_back(frame);
  if (on_datagram) on_datagram(frame);
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<FrameStream>>> FakeTransport::open_frame_stream() {
  if (open_error) co_return fail(*open_error);
  auto s = std::make_shared<FakeFrameStream>(responder);
  // Runs before the client gets the stream, so faults set here already apply to its first write.
  if (configure_stream) configure_stream(*s);
  streams.push_back(s);
  co_return std::shared_ptr<FrameStream>(s);
}

}  // namespace quorvel::vospex::testing
