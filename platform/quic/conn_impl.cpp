/*
 * Runs one QUIC connection, client or server, by moving bytes, timers and events between ngtcp2,
 * GnuTLS, a UDP socket and the layer above. Input enters through on_packet() and on_timer(), whose
 * ngtcp2 calls fire the Callbacks, which emit events; both normally end in flush(), which writes
 * packets and re-arms the timer. Sending methods queue their work and post a flush, so they can be
 * called from inside an event handler. An init method must succeed before anything else is used.
 * Every ending passes through finish(), after which closed_ turns later work into a no-op.
 */
#include "platform/quic/conn_impl.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quorvel::quic::detail {
namespace {

constexpr std::size_t kMaxQueuedDatagrams = 4096;
constexpr int kMaxPacketsPerFlush = 64;
// QUIC requires TLS 1.3 and rules out its middlebox compatibility mode, hence the version list and
// the first keyword.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1";

// Returns the length that belongs to the address family, not the size of the storage; the bytes
// beyond it are zero.
socklen_t to_sockaddr(const udp::endpoint& ep, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

void log_printf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// ngtcp2 gives this callback no way to report failure, which is one reason random_bytes() aborts
// instead of returning an error.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// The TLS helpers reach the connection through this reference. Its user_data is the ngtcp2_conn
// itself, unlike the user_data of the callbacks below, which is the ConnImpl.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(ref->user_data);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ngtcp2 needs timestamps that never go backwards, so this must stay on a monotonic clock. The
// same values are compared with its expiry times in arm_timer().
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Connection ids and stateless reset tokens come from here and must be unpredictable, so there is
// no fallback when the generator fails.
void random_bytes(std::uint8_t* dest, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, n) != 0) std::abort();
}

// The C callbacks; each finds its ConnImpl through user_data.
struct Callbacks {
  static ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud)->handshake_done_ = true;
    // Queued ahead of any stream data of the same packet.
    self(ud)->emit([](ConnectionEvents& e) { e.on_handshake_done(); });
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len, void* ud,
                              void*) {
    // The pointer is good for the duration of the callback, while the event may sit in
    // pending_events_ until a handler is set, so the event owns a copy.
    Bytes copy(data, data + len);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    self(ud)->emit([id, copy = std::move(copy), fin](ConnectionEvents& e) {
      e.on_stream_data(id, copy, fin);
    });
    // The layer above buffers what it is given, so the window moves on at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* ud, void*) {
    self(ud)->acked(id, offset, len);
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* ud, void*) {
    // The send state goes first: a handler that asks for unacked_bytes() of this stream in
    // on_stream_closed gets 0.
    self(ud)->send_.erase(id);
    self(ud)->emit([id](ConnectionEvents& e) { e.on_stream_closed(id); });
    // A stream the peer opened used up one of the 100 it was granted for that kind. Granting one
    // back on each close keeps a long session from running out.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (is_unidirectional(id)) {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      }
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    self(ud)->emit([id, code](ConnectionEvents& e) { e.on_stream_reset(id, code); });
    return 0;
  }
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud,
                                 void*) {
    auto* s = self(ud);
    // From here on send_stream() refuses the stream and flush() passes over it, although its
    // queued chunks stay until the stream closes.
    if (auto it = s->send_.find(id); it != s->send_.end()) it->second.write_closed = true;
    s->emit([id, code](ConnectionEvents& e) { e.on_stop_sending(id, code); });
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* ud) {
    Bytes copy(data, data + len);
    self(ud)->emit([copy = std::move(copy)](ConnectionEvents& e) { e.on_datagram(copy); });
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    return 0;  // every read is followed by a flush
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* ud) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* s = self(ud);
    auto key = cid_key(cid->data, cid->datalen);
    // cids_ and the hook must change together: own_cids() reports the ids known so far, and the
    // hooks report later changes, so that an owner can route packets by destination id.
    s->cids_.push_back(key);
    if (s->on_cid_added) s->on_cid_added(key);
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* s = self(ud);
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(s->cids_, key);
    if (s->on_cid_removed) s->on_cid_removed(key);
    return 0;
  }

  static ngtcp2_callbacks make(bool client) {
    // Starts zeroed, so an optional callback that is not named here stays null and ngtcp2 skips
    // it. The two roles differ in how the first packets are handled; the rest is shared.
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.recv_datagram = recv_datagram;
    cb.extend_max_stream_data = extend_max_stream_data;
    return cb;
  }
};

// The timer is built from ex_ because ex has been moved from by then, so ex_ has to be declared
// before timer_ in the class.
ConnImpl::ConnImpl(boost::asio::any_io_executor ex, bool client,
                   std::shared_ptr<udp::socket> socket, udp::endpoint local, udp::endpoint remote)
    : ex_(std::move(ex)),
      client_(client),
      socket_(std::move(socket)),
      local_ep_(local),
      remote_ep_(remote),
      timer_(ex_) {
  local_len_ = to_sockaddr(local_ep_, local_sa_);
  remote_len_ = to_sockaddr(remote_ep_, remote_sa_);
}

// Either handle may be null when an init step failed early.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// A client knows no id of the server yet, so it makes up a random destination id for its first
// packets as well as its own source id.
Result<void> ConnImpl::init_client(const std::string& server_name,
                                   const std::vector<std::string>& alpn,
                                   std::shared_ptr<Credentials> cred,
                                   const TransportLimits& limits) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  return init_common(dcid, scid, nullptr, alpn, std::move(cred), limits, server_name);
}

// Directions swap here: the client's source id becomes our destination id, and we choose a fresh
// source id. Both ids put into cids_ during init bypass on_cid_added, so an owner gets them from
// own_cids() afterwards.
Result<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const std::vector<std::string>& alpn,
                                   std::shared_ptr<Credentials> cred,
                                   const TransportLimits& limits) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  // The client's first destination id routes its Initial packets until it switches.
  cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  return init_common(hd.scid, scid, &hd, alpn, std::move(cred), limits, {});
}

// Builds the ngtcp2 connection first, then the TLS session, and ties them together last. hd is
// null for a client and is read in the server branch alone. A failure part way leaves the handles
// made so far to the destructor.
Result<void> ConnImpl::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                   const ngtcp2_pkt_hd* hd, const std::vector<std::string>& alpn,
                                   std::shared_ptr<Credentials> cred,
                                   const TransportLimits& limits,
                                   const std::string& server_name) {
  cred_ = std::move(cred);
  cids_.push_back(cid_key(scid.data, scid.datalen));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(limits.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // These are ceilings for window growth. The transport parameters below set the starting sizes:
  // 256 KiB a stream and 1 MiB for the whole connection.
  settings.max_window = 16 * 1024 * 1024;
  settings.max_stream_window = 8 * 1024 * 1024;
  if (std::getenv("QUORVEL_QUIC_DEBUG")) settings.log_printf = log_printf;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = limits.max_datagram_frame_size;
  params.active_connection_id_limit = 7;

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path.remote.addrlen = remote_len_;

  auto cb = Callbacks::make(client_);
  int rv;
  if (client_) {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  } else {
    // The client compares this with the destination id it first used, as part of the handshake's
    // check on connection ids, so it must be the id from its first packet.
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) return fail("QUIC_IO", ngtcp2_strerror(rv));
  if (limits.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(limits.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }

  // No 0-RTT: early data could be replayed, and nothing here needs it.
  int flags = (client_ ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls_, static_cast<unsigned>(flags)) != 0) return fail("QUIC_IO", "gnutls_init");
  rv = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
               : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv != 0) return fail("QUIC_IO", "TLS session setup");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) {
    return fail("QUIC_IO", "TLS priorities");
  }
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_->cred) != 0) {
    return fail("QUIC_IO", "TLS credentials");
  }
  // The datums point into the strings of alpn_, so the member has to be filled before the loop and
  // left unchanged afterwards.
  alpn_ = alpn;
  for (auto& a : alpn_) {
    alpn_datums_.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if (!alpn_datums_.empty() &&
      gnutls_alpn_set_protocols(tls_, alpn_datums_.data(),
                                static_cast<unsigned>(alpn_datums_.size()),
                                GNUTLS_ALPN_MANDATORY) != 0) {
    return fail("QUIC_IO", "ALPN");
  }
  if (client_) {
    if (!is_ip_literal(server_name)) {
      gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    // The leaf must name the host and, when it lists key purposes, allow TLS servers.
    verify_host_ = server_name;
    // GnuTLS keeps this array and the name it points to for use during the handshake, which is why
    // both are members and not locals.
    vdata_[0].type = GNUTLS_DT_DNS_HOSTNAME;
    vdata_[0].data = reinterpret_cast<unsigned char*>(verify_host_.data());
    vdata_[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    vdata_[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    gnutls_session_set_verify_cert2(tls_, vdata_.data(), static_cast<unsigned>(vdata_.size()), 0);
  }
  // GnuTLS stores the address of conn_ref_, so it too must live as long as the session.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = conn_;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

std::vector<std::string> ConnImpl::own_cids() const { return cids_; }

// The first call releases the backlog; later calls merely swap the handler. A null handler counts
// as set, and events are then discarded instead of queued.
void ConnImpl::set_events(ConnectionEvents* events) {
  events_ = events;
  if (!events_set_) {
    events_set_ = true;
    if (!pending_events_.empty()) {
      // Delivered from the executor, never from inside set_events itself.
      replaying_ = true;
      boost::asio::post(ex_, [self = shared_from_this()] { self->replay(); });
    }
  }
}

void ConnImpl::replay() {
  if (overflowed_) {
    // What was dropped cannot be replayed: the connection cannot go on.
    pending_events_.clear();
    replaying_ = false;
    close(0x0102 /* H3_INTERNAL_ERROR */, "too many events before the handler");
    return;
  }
  // replaying_ stays true throughout, so an event raised by a handler in this loop joins the end
  // of the queue and is delivered here, after the older ones.
  while (!pending_events_.empty()) {
    auto ev = std::move(pending_events_.front());
    pending_events_.pop_front();
    if (events_) ev(*events_);
  }
  replaying_ = false;
}

// Calls the handler directly, often from inside an ngtcp2 callback, unless older events are still
// waiting. In that case the new one queues behind them, because overtaking would break the order.
// The 4096 queued events are kept at the limit, and the next one is dropped and sets overflowed_.
void ConnImpl::emit(Event ev) {
  if (!events_set_ || replaying_) {
    // Bounded: a peer flooding a connection nobody has taken yet gets it closed.
    constexpr std::size_t kPendingEventsLimit = 4096;
    if (pending_events_.size() >= kPendingEventsLimit) {
      overflowed_ = true;
      return;
    }
    pending_events_.push_back(std::move(ev));
    return;
  }
  if (events_) ev(*events_);
}

// QUIC_STREAM_LIMIT means the peer's allowance is used up for now; the connection itself is
// unharmed.
Result<StreamId> ConnImpl::open_bidi_stream() {
  if (!is_open() || !handshake_done_) return fail("QUIC_CLOSED");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("QUIC_STREAM_LIMIT");
  if (rv != 0) return fail("QUIC_IO", ngtcp2_strerror(rv));
  // Creates an empty send state, so the stream is known to flush() before any data is queued.
  send_[id];
  return StreamId{id};
}

Result<StreamId> ConnImpl::open_uni_stream() {
  if (!is_open() || !handshake_done_) return fail("QUIC_CLOSED");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("QUIC_STREAM_LIMIT");
  if (rv != 0) return fail("QUIC_IO", ngtcp2_strerror(rv));
  send_[id];
  return StreamId{id};
}

// Queues a copy and returns before anything is sent; success does not mean delivery. For a
// bidirectional stream the peer opened, the first call here creates the send state. On a server,
// id 2 is a client's unidirectional stream, so ours is false and the call is refused. Empty data
// with fin set ends the stream without adding a chunk.
Result<void> ConnImpl::send_stream(StreamId id, ByteView data, bool fin) {
  if (!is_open()) return fail("QUIC_CLOSED");
  bool ours = is_client_initiated(id) == client_;
  if (is_unidirectional(id) && !ours) return fail("QUIC_STREAM_STATE", "receive-only stream");
  auto& s = send_[id];
  if (s.fin_queued || s.write_closed) return fail("QUIC_STREAM_STATE", "stream closed for sending");
  if (!data.empty()) {
    s.chunks.emplace_back(data.begin(), data.end());
    s.total += data.size();
  }
  if (fin) s.fin_queued = true;
  schedule_flush();
  return {};
}

std::size_t ConnImpl::unacked_bytes(StreamId id) const {
  auto it = send_.find(id);
  if (it == send_.end()) return 0;
  return static_cast<std::size_t>(it->second.total - it->second.acked);
}

// ngtcp2 refers to stream data in place until it is acknowledged, so a chunk is freed when its
// last byte is acked, not when it is sent. With chunks of 100 and 50 bytes and an ack up to 120,
// the first goes, front_offset becomes 100 and the second stays whole.
void ConnImpl::acked(StreamId id, std::uint64_t offset, std::uint64_t len) {
  auto it = send_.find(id);
  if (it == send_.end()) return;
  auto& s = it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.front_offset + s.chunks.front().size() <= s.acked &&
         s.front_offset + s.chunks.front().size() <= s.sent) {
    s.front_offset += s.chunks.front().size();
    s.chunks.pop_front();
  }
}

Result<void> ConnImpl::send_datagram(ByteView payload) {
  if (!is_open()) return fail("QUIC_CLOSED");
  auto room = max_datagram_payload();
  if (room == 0) return fail("QUIC_DATAGRAM_UNSUPPORTED");
  if (payload.size() > room) return fail("QUIC_DATAGRAM_TOO_LARGE");
  if (datagrams_.size() >= kMaxQueuedDatagrams) return fail("QUIC_DATAGRAM_QUEUE_FULL");
  datagrams_.emplace_back(payload.begin(), payload.end());
  schedule_flush();
  return {};
}

// Zero means datagrams cannot be sent, either because the handshake is not done or because the
// peer does not accept them. For a 1200-byte UDP payload and an 8-byte dcid the overhead is 1 + 8
// + 4 + 16 + 3 = 32, which leaves 1168. The result can change with the path, so it should be asked
// for again and not stored.
std::size_t ConnImpl::max_datagram_payload() const {
  if (!conn_ || !handshake_done_) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A DATAGRAM frame with length: type byte plus a length varint of up to 4 bytes
  // for the sizes that fit a packet; a short-header packet: flags, dcid, up to
  // 4 packet-number bytes and the 16-byte tag.
  std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  std::size_t packet_room = udp > 1 + dcid + 4 + 16 + 3 ? udp - (1 + dcid + 4 + 16 + 3) : 0;
  std::size_t frame_room = rp->max_datagram_frame_size > 3
                               ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                     rp->max_datagram_frame_size - 3, SIZE_MAX))
                               : 0;
  return std::min(packet_room, frame_room);
}

void ConnImpl::reset_stream(StreamId id, std::uint64_t app_error) {
  if (!is_open()) return;
  // Takes effect at once, so no more data is queued or written, while the ngtcp2 call waits for
  // the flush. The raw this in the operation holds because deferred_ belongs to this object and a
  // posted flush keeps it alive.
  if (auto it = send_.find(id); it != send_.end()) it->second.write_closed = true;
  deferred_.push_back([this, id, app_error] {
    ngtcp2_conn_shutdown_stream_write(conn_, id, app_error);
  });
  schedule_flush();
}

void ConnImpl::stop_sending(StreamId id, std::uint64_t app_error) {
  if (!is_open()) return;
  deferred_.push_back([this, id, app_error] {
    ngtcp2_conn_shutdown_stream_read(conn_, id, app_error);
  });
  schedule_flush();
}

// Refuses new work immediately, but the closing packet goes out with the next flush. That flush
// runs deferred work before it writes streams, so data still queued at this point is not sent; a
// caller that needs delivery must wait for unacked_bytes() to reach 0 first.
void ConnImpl::close(std::uint64_t app_error, std::string_view reason) {
  if (!is_open()) return;
  closing_ = true;
  deferred_.push_back([this, app_error, reason = std::string(reason)] {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(ccerr, fail("QUIC_CLOSED", "local application error " + std::to_string(app_error)));
  });
  schedule_flush();
}

void ConnImpl::shutdown_now() {
  if (closed_) return;
  // ngtcp2 must not be asked to write a packet from inside one of its own callbacks, so there the
  // close is deferred. Otherwise it happens before this returns, even when an earlier close() is
  // still queued.
  if (in_ngtcp2_) {
    close(0, "");
    return;
  }
  closing_ = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_with(ccerr, fail("QUIC_CLOSED", "local application error 0"));
}

// Any number of calls before the posted flush runs share that one flush. The flag is cleared
// before flush() starts, so that flush() can post a successor when it reaches its packet limit.
void ConnImpl::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  boost::asio::post(ex_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnImpl::run_deferred() {
  while (!deferred_.empty() && !closed_) {
    // The batch is moved to a local because operations may add to deferred_, and finish() clears
    // it. The operation that is running, along with the close reason it owns, must outlive both.
    auto ops = std::move(deferred_);
    deferred_.clear();
    for (auto& op : ops) {
      if (closed_) break;
      op();
    }
  }
}

void ConnImpl::send_packet(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  // Non-blocking: a full socket buffer drops the packet and loss recovery resends.
  socket_->send_to(boost::asio::buffer(data, len), remote_ep_, 0, ec);
}

// Fills packets from queued datagrams first, then from streams. NGTCP2_ERR_WRITE_MORE means the
// packet in buf still has room, so the loop must call again with the same buffer before anything
// is sent. The loop ends when ngtcp2 has nothing to write or may not write now, on an error, or at
// 64 packets, which is at most 96,000 bytes.
void ConnImpl::flush() {
  if (closed_) return;
  run_deferred();
  if (closed_) return;
  std::array<std::uint8_t, 1500> buf;
  std::size_t buflen = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = now_ns();
  // Holds for this flush alone. Every packet that is read successfully leads to another flush, so
  // a stream gets its next try once the peer has widened its window.
  std::vector<StreamId> blocked;
  auto is_blocked = [&](StreamId id) {
    return std::find(blocked.begin(), blocked.end(), id) != blocked.end();
  };
  int packets = 0;
  bool dgram_blocked = false;
  in_ngtcp2_ = true;
  for (;;) {
    ngtcp2_ssize nwrite;
    if (!datagrams_.empty() && !dgram_blocked && handshake_done_) {
      auto& d = datagrams_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buflen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) datagrams_.pop_front();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        if (!accepted) datagrams_.pop_front();  // cannot ever go; unreliable anyway
        continue;
      }
      if (nwrite == 0 && !accepted) dgram_blocked = true;
    } else {
      // Streams take turns, starting after the one written last.
      SendStream* s = nullptr;
      StreamId sid = -1;
      auto ready = [&](std::map<StreamId, SendStream>::iterator from,
                       std::map<StreamId, SendStream>::iterator to) {
        for (auto it = from; it != to && !s; ++it) {
          auto& st = it->second;
          if (st.write_closed || is_blocked(it->first)) continue;
          if (st.sent < st.total || (st.fin_queued && !st.fin_sent)) {
            s = &st;
            sid = it->first;
          }
        }
      };
      // With streams 0, 4 and 8 waiting and 4 written last, the search order is 8, 0, 4. One large
      // stream therefore cannot starve the others.
      auto next = send_.upper_bound(last_stream_);
      ready(next, send_.end());
      ready(send_.begin(), next);
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      // Without stream data the call completes the packet (acks, control frames).
      std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
      if (s) {
        // Skips what is already sent and collects the rest without copying. With front_offset
        // 1000, sent 1040 and chunks of 100 and 50, the first is passed from byte 40 (60 bytes)
        // and the second whole, so covered becomes 1150.
        std::uint64_t off = s->front_offset;
        std::uint64_t covered = s->sent;
        for (auto& c : s->chunks) {
          std::uint64_t end = off + c.size();
          if (end > s->sent) {
            if (nvec == vecs.size()) break;
            std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
            vecs[nvec++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
            covered = end;
          }
          off = end;
        }
        // FIN may be offered only when the vectors reach the end of the queued data; with more
        // than 16 unsent chunks it waits for a later round. A stream with nothing left but its FIN
        // gets here with covered equal to sent, and passes.
        if (s->fin_queued && covered == s->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buflen, &ndatalen,
                                         flags, sid, nvec ? vecs.data() : nullptr, nvec, ts);
      // ndatalen stays -1 when no stream frame was written, and 0 is a valid result for a lone
      // FIN. ngtcp2 may take less than was offered, in which case the FIN was not sent either and
      // sent stays below total.
      if (s && ndatalen >= 0) {
        last_stream_ = sid;
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->total) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // A stream out of flow-control credit can continue later, whereas one that is shut or
        // unknown cannot. Both are skipped for the rest of this flush so that the loop moves on.
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->write_closed = true;
        blocked.push_back(sid);
        continue;
      }
    }
    if (nwrite < 0) {
      in_ngtcp2_ = false;
      fail_with_liberr(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    send_packet(buf.data(), static_cast<std::size_t>(nwrite));
    if (++packets >= kMaxPacketsPerFlush) {
      // Let reads in; come back for the rest.
      in_ngtcp2_ = false;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      schedule_flush();
      arm_timer();
      return;
    }
  }
  in_ngtcp2_ = false;
  // Tells ngtcp2 that the burst is over so it can pace the next one. This comes before arm_timer()
  // because pacing can change the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// The handlers run inside ngtcp2_conn_read_pkt, which is why in_ngtcp2_ is raised around it. The
// packet bytes are not kept after the return, so the caller may reuse its buffer.
void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (closed_) return;
  sockaddr_storage from_sa;
  auto from_len = to_sockaddr(from, from_sa);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  in_ngtcp2_ = true;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  in_ngtcp2_ = false;
  if (rv != 0) {
    // The peer has closed, so no closing packet is sent back. The detail reads like "application
    // error 256 (bye)", and before the handshake is done the close counts as a handshake failure.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      std::string kind =
          ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
      finish(fail(handshake_done_ ? "QUIC_PEER_CLOSED" : "QUIC_HANDSHAKE",
                  kind + " error " + std::to_string(ccerr.error_code) +
                      (reason.empty() ? "" : " (" + reason + ")")));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      finish(fail("QUIC_IO", "connection dropped"));
      return;
    }
    if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DISCARD_PKT) return;
    fail_with_liberr(rv);
    return;
  }
  // Reported after the read has returned, not from the callback, so the hook is free to shut the
  // connection down. That is why closed_ is checked again.
  if (handshake_done_ && !established_reported_) {
    established_reported_ = true;
    if (on_established) on_established();
    if (closed_) return;
  }
  flush();
}

void ConnImpl::arm_timer() {
  if (closed_) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  auto now = now_ns();
  // An expiry already past gives 0 and fires at once. With nothing pending ngtcp2 reports the
  // largest 64-bit value, which would not fit the signed duration, so the wait is capped at an
  // hour; waking early is harmless, as the timer is simply armed again.
  auto delay = expiry > now ? expiry - now : 0;
  timer_.expires_after(std::chrono::nanoseconds(
      std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(3600) * NGTCP2_SECONDS)));
  // Re-arming cancels the previous wait, which then returns through ec. The weak pointer keeps a
  // pending timer from holding the connection alive.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnImpl::on_timer() {
  if (closed_) return;
  in_ngtcp2_ = true;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  in_ngtcp2_ = false;
  // Both timeouts finish without a closing packet. Otherwise the flush below sends whatever became
  // due, such as a retransmission or a keep-alive PING, and sets the next timer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(fail("QUIC_IDLE_TIMEOUT"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(fail("QUIC_TIMEOUT", "handshake"));
    return;
  }
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  flush();
}

Error ConnImpl::handshake_error() const {
  if (client_ && tls_ && gnutls_session_get_verify_cert_status(tls_) != 0) {
    gnutls_datum_t out{};
    std::string detail = "server certificate refused";
    if (gnutls_certificate_verification_status_print(
            gnutls_session_get_verify_cert_status(tls_), GNUTLS_CRT_X509, &out, 0) == 0) {
      // A successful print hands over the buffer, so its text is copied before it is freed.
      detail.assign(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return fail("QUIC_CERTIFICATE", detail);
  }
  return fail("QUIC_HANDSHAKE", "TLS handshake failed");
}

// Produces two descriptions of one failure: a transport error for the peer, carrying the TLS alert
// when the handshake code failed, and an Error for the local side that depends on whether the
// handshake was done.
void ConnImpl::fail_with_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  Error why = !handshake_done_ ? handshake_error() : fail("QUIC_PROTOCOL", ngtcp2_strerror(liberr));
  close_with(ccerr, std::move(why));
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& ccerr, Error why) {
  if (closed_) return;
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                              now_ns());
  // If no closing packet can be written, the connection still ends locally and the peer is left to
  // its own timeout.
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
  finish(std::move(why));
}

// closed_ is set before anything is called, so a handler that closes again from on_closed returns
// at once, and the first reason stands. The ngtcp2 and TLS handles are left for the destructor,
// because callers further up the stack may still be using this object.
void ConnImpl::finish(Error why) {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  timer_.cancel();
  datagrams_.clear();
  deferred_.clear();
  emit([why](ConnectionEvents& e) { e.on_closed(why); });
  if (on_gone) {
    // The owner may drop its last reference; finish the call stack first.
    boost::asio::post(ex_, [self = shared_from_this(), why] {
      // Moved out before the call, so the hook runs at most once and everything it captured, such
      // as the client's socket, is released afterwards.
      auto gone = std::move(self->on_gone);
      self->on_gone = nullptr;
      if (gone) gone(why);
    });
  }
}

}  // namespace quorvel::quic::detail
