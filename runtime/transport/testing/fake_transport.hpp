#pragma once
// An in-process realtime transport for tests, with fault injection.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "runtime/transport/vospex/transport/transport.hpp"

namespace quorvel::vospex::testing {

// Splits the length-prefixed messages a kes client wrote.
std::vector<Bytes> split_prefixed(ByteView bytes);
Bytes prefixed(const std::vector<Bytes>& messages);

class FakeFrameStream final : public FrameStream {
 public:
  // Called once the client finished writing, with the messages it wrote; returns
  // the bytes the "service" answers with.
  using Responder = std::function<Bytes(const std::vector<Bytes>& request_messages)>;

  explicit FakeFrameStream(Responder responder) : responder_(std::move(responder)) {}

  asio::awaitable<Result<void>> write(ByteView bytes) override;
  asio::awaitable<Result<Bytes>> read(std::size_t n) override;
  asio::awaitable<Result<void>> finish() override;

  std::optional<std::string> write_error, finish_error;
  bool hang_at_end = false;  // wait (until cancelled) instead of ending the stream
  const Bytes& written() const { return written_; }
  std::size_t reads() const { return reads_; }

 private:
  Responder responder_;
  Bytes written_;
  Bytes answer_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

class FakeTransport final : public Transport {
 public:
  TransportKind kind() const override { return TransportKind::webtransport; }
  bool is_open() const override { return open; }
  std::size_t datagram_room() const override { return room; }
  asio::awaitable<Result<void>> send_frame(const IntentRequestFrame& frame) override;
  asio::awaitable<Result<std::shared_ptr<FrameStream>>> open_frame_stream() override;
  void close_session() override { open = false; }

  bool open = true;
  std::size_t room = 1100;
  std::optional<std::string> open_error;  // open_frame_stream fails with this code
  std::optional<std::string> send_error;  // send_frame fails with this code
  FakeFrameStream::Responder responder;
  std::function<void(FakeFrameStream&)> configure_stream;
  std::function<void(const IntentRequestFrame&)> on_datagram;
  std::vector<IntentRequestFrame> datagrams;
  std::vector<std::shared_ptr<FakeFrameStream>> streams;
};

}  // namespace quorvel::vospex::testing
