/*
 * Joins two in-process connection objects so that what one sends arrives as event callbacks on the
 * other. Sends copy their bytes and post a closure to the executor, so the peer's handler does not
 * run inside the sender's call. Messages that arrive while no handler is set, or while a backlog
 * is being replayed, wait in a queue that set_events drains. Both ends record which halves of a
 * stream are finished and report the stream closed once both are. Ordering rests on the executor
 * running posted work in the order it was posted.
 */
#include "platform/webtransport/testing/memory_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <boost/asio/post.hpp>

namespace quorvel::webtransport::testing {

namespace asio = boost::asio;

// The ends refer to each other weakly, so the returned pair must be kept for both to stay alive.
MemoryPair make_memory_pair(asio::any_io_executor ex) {
  MemoryPair p{std::make_shared<MemoryConnection>(ex, true), std::make_shared<MemoryConnection>(ex, false)};
  p.client->attach_peer(p.server);
  p.server->attach_peer(p.client);
  return p;
}

Result<quic::StreamId> MemoryConnection::open_bidi_stream() {
  if (!open_) return fail("QUIC_CLOSED");
  // The low two bits carry initiator and direction: counter value 3 gives 12 on the client and 13
  // on the server.
  return static_cast<quic::StreamId>((next_bidi_++ << 2) | (client_ ? 0 : 1));
}

Result<quic::StreamId> MemoryConnection::open_uni_stream() {
  if (!open_) return fail("QUIC_CLOSED");
  return static_cast<quic::StreamId>((next_uni_++ << 2) | (client_ ? 2 : 3));
}

void MemoryConnection::set_events(quic::ConnectionEvents* events) {
  events_ = events;
  if (!events_ || held_.empty() || flushing_) return;
  flushing_ = true;
  asio::post(ex_, [self = shared_from_this()]() {
    // A handler may detach or close midway; the loop then stops and leaves the remaining messages
    // queued.
    while (self->open_ && self->events_ && !self->held_.empty()) {
      auto f = std::move(self->held_.front());
      self->held_.pop_front();
      f(*self->events_);
    }
    self->flushing_ = false;
  });
}

// Marks one half of a stream finished, from this end's point of view; local means our sending
// half. On a client, its own one-way stream 2 has the remote half marked at once, so a local fin
// completes it.
void MemoryConnection::side_ended(quic::StreamId id, bool local) {
  const bool mine = quic::is_client_initiated(id) == client_;
  auto& [l, r] = ended_[id];
  (local ? l : r) = true;
  if (quic::is_unidirectional(id)) (mine ? r : l) = true;  // a one-way stream has no other side
  if (!l || !r) return;
  ended_.erase(id);
  // Never from inside the call that ended it.
  asio::post(ex_, [self = weak_from_this(), id]() {
    auto s = self.lock();
    if (s && s->open_ && s->events_) s->events_->on_stream_closed(id);
  });
}

void MemoryConnection::deliver(std::function<void(quic::ConnectionEvents&)> f, std::function<void()> acked,
                               std::optional<quic::StreamId> ends) {
  asio::post(ex_, [peer = peer_, f = std::move(f), acked = std::move(acked), ends]() mutable {
    if (acked) acked();  // a closed peer acknowledges nothing, but nothing is waiting either
    auto p = peer.lock();
    if (!p || !p->open_) return;
    if (ends) {
      // The remote half is marked only after the handler has seen the final message, even if that
      // message was held first. The weak pointer matters because this closure may sit in the
      // peer's own queue, where a shared one would form a cycle.
      f = [f = std::move(f), weak = std::weak_ptr<MemoryConnection>(p), id = *ends](quic::ConnectionEvents& ev) {
        f(ev);
        if (auto q = weak.lock()) q->side_ended(id, false);
      };
    }
    // Messages arriving during a replay join the queue too, otherwise they would overtake older
    // ones.
    if (!p->events_ || p->flushing_) {
      p->held_.push_back(f);
      return;
    }
    f(*p->events_);
  });
}

Result<void> MemoryConnection::send_stream(quic::StreamId id, ByteView data, bool fin) {
  if (!open_) return fail("QUIC_CLOSED");
  Bytes copy(data.begin(), data.end());
  in_flight_[id] += copy.size();
  auto self = weak_from_this();
  auto ack = [self, id](std::size_t n) {
    if (auto s = self.lock()) {
      auto it = s->in_flight_.find(id);
      if (it == s->in_flight_.end()) return;
      it->second -= std::min(it->second, n);
      if (it->second == 0) s->in_flight_.erase(it);
    }
  };
  const std::size_t piece = split == 0 ? std::max<std::size_t>(copy.size(), 1) : split;
  std::size_t at = 0;
  // Runs at least once, so an empty send with fin still reaches the peer. With split 4, ten bytes
  // go as 4, 4 and 2, and only the last piece carries fin.
  do {
    const std::size_t n = std::min(piece, copy.size() - at);
    Bytes part(copy.begin() + static_cast<std::ptrdiff_t>(at), copy.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    const bool last = at == copy.size();
    const std::size_t n_part = part.size();
    deliver([id, part = std::move(part), fin, last](quic::ConnectionEvents& ev) { ev.on_stream_data(id, part, fin && last); },
            [ack, n_part]() { ack(n_part); }, fin && last ? std::optional<quic::StreamId>(id) : std::nullopt);
  } while (at < copy.size());
  if (fin) side_ended(id, true);
  return {};
}

std::size_t MemoryConnection::unacked_bytes(quic::StreamId id) const {
  auto it = in_flight_.find(id);
  return it == in_flight_.end() ? 0 : it->second;
}

Result<void> MemoryConnection::send_datagram(ByteView payload) {
  if (!open_) return fail("QUIC_CLOSED");
  if (payload.size() > max_datagram) return fail("QUIC_DATAGRAM_TOO_LARGE");
  Bytes copy(payload.begin(), payload.end());
  datagrams_sent.push_back(copy);
  deliver([copy = std::move(copy)](quic::ConnectionEvents& ev) { ev.on_datagram(copy); });
  return {};
}

void MemoryConnection::reset_stream(quic::StreamId id, std::uint64_t app_error) {
  if (!open_) return;
  resets_sent[id] = app_error;
  deliver([id, app_error](quic::ConnectionEvents& ev) { ev.on_stream_reset(id, app_error); }, nullptr, id);
  side_ended(id, true);
}

void MemoryConnection::stop_sending(quic::StreamId id, std::uint64_t app_error) {
  if (!open_) return;
  stops_sent[id] = app_error;
  deliver([id, app_error](quic::ConnectionEvents& ev) { ev.on_stop_sending(id, app_error); });
}

void MemoryConnection::end(const Error& why) {
  if (!open_) return;
  open_ = false;
  asio::post(ex_, [self = shared_from_this(), why]() {
    if (self->events_) self->events_->on_closed(why);
  });
}

void MemoryConnection::close(std::uint64_t app_error, std::string_view reason) {
  if (!open_) return;
  close_code = app_error;
  close_reason = std::string(reason);
  closed_by_me = true;
  auto peer = peer_.lock();
  end(fail("QUIC_CLOSED_LOCALLY"));
  // Ending the peer directly would clear its open flag, and deliveries still pending would be
  // dropped.
  if (peer) {
    // The peer learns after what was already sent to it.
    asio::post(ex_, [peer, app_error, r = std::string(reason)]() {
      // Code 26 with reason "bye" yields the text "0x1a bye".
      peer->end(fail("QUIC_PEER_CLOSED", "0x" + [&] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(app_error));
        return std::string(buf);
      }() + (r.empty() ? "" : " " + r)));
    });
  }
}

}  // namespace quorvel::webtransport::testing
