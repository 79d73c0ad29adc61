#pragma once
// Two quic::Connection ends joined in memory on one executor, for tests of the
// HTTP/3 layer and what sits on it. Everything sent is delivered in order by
// posting to the executor; nothing is lost unless a knob says so.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/quic/connection.hpp"

namespace quorvel::webtransport::testing {

class MemoryConnection final : public quic::Connection, public std::enable_shared_from_this<MemoryConnection> {
 public:
  MemoryConnection(boost::asio::any_io_executor ex, bool client) : ex_(std::move(ex)), client_(client) {}

  // Like a QUIC stack, keeps what arrives while no handler is set.
  void set_events(quic::ConnectionEvents* events) override;
  bool is_client() const override { return client_; }
  bool is_open() const override { return open_; }
  Result<quic::StreamId> open_bidi_stream() override;
  Result<quic::StreamId> open_uni_stream() override;
  Result<void> send_stream(quic::StreamId id, ByteView data, bool fin) override;
  std::size_t unacked_bytes(quic::StreamId id) const override;
  Result<void> send_datagram(ByteView payload) override;
  std::size_t max_datagram_payload() const override { return open_ ? max_datagram : 0; }
  void reset_stream(quic::StreamId id, std::uint64_t app_error) override;
  void stop_sending(quic::StreamId id, std::uint64_t app_error) override;
  void close(std::uint64_t app_error, std::string_view reason) override;
  boost::asio::any_io_executor executor() const override { return ex_; }

  // Knobs.
  std::size_t max_datagram = 1200;
  std::size_t split = 0;  // deliver stream data in pieces of this many bytes (0: whole)

  // What happened, for assertions.
  std::uint64_t close_code = 0;        // the code this end closed with
  std::string close_reason;
  bool closed_by_me = false;
  std::map<quic::StreamId, std::uint64_t> resets_sent, stops_sent;
  std::vector<Bytes> datagrams_sent;

  quic::ConnectionEvents* events() const { return events_; }
  void attach_peer(const std::shared_ptr<MemoryConnection>& peer) { peer_ = peer; }

 private:
  // `ends`: the stream whose peer side this delivery ends (fin or reset).
  void deliver(std::function<void(quic::ConnectionEvents&)> f, std::function<void()> acked = nullptr,
               std::optional<quic::StreamId> ends = std::nullopt);
  // A stream is closed, as a QUIC stack reports it, once both sides are over.
  void side_ended(quic::StreamId id, bool local);
  void end(const Error& why);

  boost::asio::any_io_executor ex_;
  bool client_;
  bool open_ = true;
  quic::ConnectionEvents* events_ = nullptr;
  std::weak_ptr<MemoryConnection> peer_;
  std::uint64_t next_bidi_ = 0, next_uni_ = 0;
  std::map<quic::StreamId, std::size_t> in_flight_;
  std::map<quic::StreamId, std::pair<bool, bool>> ended_;  // local, remote
  std::deque<std::function<void(quic::ConnectionEvents&)>> held_;
  bool flushing_ = false;
  friend struct MemoryPairAccess;
};

struct MemoryPair {
  std::shared_ptr<MemoryConnection> client;
  std::shared_ptr<MemoryConnection> server;
};
MemoryPair make_memory_pair(boost::asio::any_io_executor ex);

}  // namespace quorvel::webtransport::testing
