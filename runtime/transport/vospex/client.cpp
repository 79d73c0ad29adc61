/*
 * Carries a request frame to the stream service and returns the frames received for it.
 * submit_request checks a re-decoded copy, applies the session gates and reserves the id;
 * dispatch_request then picks HTTP, a kes stream or a datagram from the transport, the keys and
 * the encoded size. Datagram and offline requests wait in the delivery queue, which inbound text,
 * deadlines and transport loss settle, while a kes exchange reads its answer from its own stream
 * under its own deadline. Each group of shared state has its own mutex, and none is held across a
 * co_await.
 */
#include "runtime/transport/vospex/client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


#include "common/core/random.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::vospex {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char may be negative
  // for a non-ASCII byte, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 3986 5.2.4 on the encoded path; percent-encodings stay as written.
std::string remove_dot_segments(std::string_view in) {
  // Views into `in`, which must stay alive until the path is rebuilt below.
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t i = 0;
  // Skipping the first slash avoids an empty first segment: "/a/../b/./c/" splits into a, .., b,
  // ., c and an empty last one, and comes out as "/b/c/".
  if (!in.empty() && in[0] == '/') i = 1;
  // `<=` allows one more turn after a final slash; that turn pushes the empty segment which keeps
  // the slash in the result.
  while (i <= in.size()) {
    std::size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    std::string lowered = lower(seg);
    bool last = j == in.size();
    if (seg == "." || lowered == "%2e") {
      // A dot segment at the very end still names a directory, so "/a/." becomes "/a/", while
      // "/a/./b" gains no extra slash.
      trailing = last;
    } else if (seg == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
      // Going above the root is ignored: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string path;
  for (auto seg : out) {
    path.push_back('/');
    path.append(seg);
  }
  if (trailing || path.empty()) path.push_back('/');
  return path;
}

// Releases a reserved request id when it goes out of scope, whichever way the coroutine ends.
// Create it only after the id was inserted, or it would release the reservation of another call.
// It refers to the client's mutex and set, so the client must outlive it.
struct InFlight {
  std::mutex& m;
  std::unordered_set<std::string>& ids;
  std::string id;
  ~InFlight() {
    std::lock_guard l(m);
    ids.erase(id);
  }
};

// Most significant byte first, the order in which kes_exchange reads lengths back: 265 is written
// as 0, 0, 1, 9.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

// create compares this with a lower-cased host byte for byte, so the macro must hold lower-case
// text.
std::string_view builtin_stream_host() { return QUORVEL_STREAM_ENDPOINT_HOST; }
std::string builtin_stream_endpoint() { return "https://" + std::string(builtin_stream_host()) + "/"; }

Result<std::string> normalize_base_url(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Blank text selects the development address here; create refuses blank text before it calls
  // this.
  if (t.empty()) return std::string(kDevelopmentEndpoint);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return client_fail(ClientError::INVALID_STREAM_ENDPOINT);
  boost::urls::url u(*parsed);
  std::string scheme = lower(u.scheme());
  bool special = scheme == "http" || scheme == "https";
  std::string host = lower(u.encoded_host());
  // No host, or a host that would decode to something outside ASCII, is not an address we speak to.
  if (special && (!u.has_authority() || host.empty() || host.find('%') != std::string::npos))
    return client_fail(ClientError::INVALID_STREAM_ENDPOINT);
  if (!special) return client_fail(ClientError::INVALID_STREAM_ENDPOINT_SCHEME);
  if (u.has_userinfo() && !u.encoded_user().empty())
    return client_fail(ClientError::INVALID_STREAM_ENDPOINT_CREDENTIALS);
  if (u.has_password() || u.has_query() || u.has_fragment())
    return client_fail(ClientError::INVALID_STREAM_ENDPOINT_COMPONENTS);
  std::string port;
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    // Leading zeros go first, so that "0443" is recognised as the default https port; a port made
    // of zeros only becomes "0".
    std::size_t start = p.find_first_not_of('0');
    std::string digits = start == std::string_view::npos ? "0" : std::string(p.substr(start));
    // The length test must come before std::stoul, which throws on numbers too large for its type;
    // five digits always fit, and 99999 is then caught by the range test.
    if (digits.size() > 5 || std::stoul(digits) > 65535) return client_fail(ClientError::INVALID_STREAM_ENDPOINT);
    if (!((scheme == "https" && digits == "443") || (scheme == "http" && digits == "80"))) port = digits;
  }
  std::string path = remove_dot_segments(u.encoded_path());
  std::string out = scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The queue gets the same clock as the client: await_pending_reply sleeps on clock_ until
// deadlines that come from the queue, and both must count the same time.
TransportClient::TransportClient(std::string base_url, std::shared_ptr<HttpClient> http,
                                 std::shared_ptr<DeadlineClock> clock)
    : base_url_(std::move(base_url)), http_(std::move(http)), clock_(clock), queue_(clock) {}

Result<std::shared_ptr<TransportClient>> TransportClient::create(std::string_view endpoint, ClientOptions options) {
  if (trim_white_space(endpoint).empty()) return client_fail(ClientError::INVALID_STREAM_ENDPOINT);
  auto normalized = normalize_base_url(endpoint);
  if (!normalized) return normalized.error();
  if (!boost::urls::parse_absolute_uri(*normalized))
    return fail("INVALID_STREAM_ENDPOINT", "the normalised endpoint does not parse");
  auto clock = options.clock ? options.clock : system_deadline_clock();
  // Built before the address is compared with the built-in one, so an error in the HTTP settings
  // is reported first.
  auto http = HttpClient::build(options.http, clock);
  if (!http) return http.error();
  auto base = normalize_base_url(*normalized);
  if (!base) return base.error();

  auto u = boost::urls::parse_absolute_uri(*base);
  if (!u) return client_fail(ClientError::INVALID_STREAM_ENDPOINT);
  // Normalising has already dropped port 443 from an https address and the slashes at its end. An
  // upper-case scheme with ":443///" therefore passes, while "/v1" or port 8443 does not.
  bool port_ok = !u->has_port() || u->port() == "443";
  std::string_view path = u->encoded_path();
  if (u->scheme() != "https" || u->encoded_host() != builtin_stream_host() || !port_ok || !(path.empty() || path == "/"))
    return client_fail(ClientError::INVALID_PRODUCTION_STREAM_ENDPOINT);

  // The constructor is private, so std::make_shared cannot call it. The client must be owned by a
  // shared_ptr, because submit_request and dispatch_request call shared_from_this.
  return std::shared_ptr<TransportClient>(new TransportClient(*base, std::move(*http), clock));
}

void TransportClient::set_connection_state(std::uint8_t state) {
  std::lock_guard l(state_m_);
  // The client starts in 0, attach_transport sets 2 and a transport loss sets 3. dispatch_request
  // reads the value to decide whether a failed HTTP send may go on to offline_replay.
  connection_state_ = state;
}
std::uint8_t TransportClient::connection_state() const {
  std::lock_guard l(state_m_);
  return connection_state_;
}

std::pair<std::uint64_t, std::uint64_t> TransportClient::current_owner_tokens() const {
  // Both locks are held together so that the two tokens belong to the same moment. Code that needs
  // both must also take the session lock first, or two threads could block each other.
  std::lock_guard s(session_m_);
  std::lock_guard t(transport_m_);
  return {session_owner_token_, transport_owner_token_};
}
std::uint64_t TransportClient::session_owner_token() const {
  std::lock_guard l(session_m_);
  return session_owner_token_;
}

void TransportClient::attach_transport(std::shared_ptr<Transport> transport) {
  {
    // The slot is filled before the state changes, so state 2 is not announced while the slot
    // still lacks the new transport.
    std::lock_guard l(transport_m_);
    transport_ = std::move(transport);
  }
  set_connection_state(2);
}
std::shared_ptr<Transport> TransportClient::transport() const {
  std::lock_guard l(transport_m_);
  // Returns an owning copy, so a caller suspended in a send keeps the transport alive even if the
  // slot is emptied meanwhile.
  return transport_;
}
void TransportClient::set_kes_keys(std::shared_ptr<const KesKeySet> keys) {
  std::lock_guard l(kes_m_);
  // The set is const and shared: an exchange that is already running keeps the set it started
  // with, and only later requests see the new one.
  kes_keys_ = std::move(keys);
}
std::shared_ptr<const KesKeySet> TransportClient::kes_keys() const {
  std::lock_guard l(kes_m_);
  return kes_keys_;
}

bool TransportClient::ready() const {
  // Just a snapshot: the transport may close right after the call, so the send paths still handle
  // failure.
  auto t = transport();
  return t && t->is_open();
}

asio::awaitable<Result<void>> TransportClient::send_realtime(const IntentRequestFrame& frame) {
  auto t = transport();
  if (!t) co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
  co_return co_await t->send_frame(frame);
}

asio::awaitable<Result<FrameList>> TransportClient::send_http(const IntentRequestFrame& frame) {
  // The frame is taken by reference, so the caller must keep it alive until this coroutine has
  // finished.
  co_return co_await http_transport_send(*http_, base_url_, frame);
}

void TransportClient::handle_inbound_text(std::string_view text, const FrameCallback& callback) {
  queue_.handle_inbound_text(text, callback);
}

void TransportClient::settle_pending_after_transport_loss() {
  // The tokens are read and the slot emptied before the sweep, so the sweep gets the owners as
  // they were at the loss and new requests no longer pick up the lost transport.
  auto [session_token, transport_token] = current_owner_tokens();
  {
    std::lock_guard l(transport_m_);
    transport_.reset();
  }
  set_connection_state(3);
  queue_.sweep_after_transport_loss(session_token, transport_token);
  // No transport is left to carry a replayed entry's answer: settle what the
  // sweep kept instead of letting it wait out its replay time.
  if (!transport()) {
    // Reached only if no new transport was attached since the reset above; otherwise the kept
    // entries go on waiting under their own deadlines.
    for (const auto& r : queue_.replay_records()) {
      auto l = queue_.lock();
      queue_.settle_pending(r.request.id, ClientError::STREAM_OFFLINE_EXPIRED);
    }
  }
}

asio::awaitable<Result<FrameList>> TransportClient::submit_request(IntentRequestFrame frame) {
  auto self = shared_from_this();
  {
    std::lock_guard l(transport_m_);
    // An authorization already in the frame wins; the stored one only fills a gap.
    if (authorization_ && (!frame.meta || !frame.meta->authorization)) {
      if (!frame.meta) frame.meta = FrameMeta{};
      frame.meta->authorization = authorization_;
    }
  }
  // The frame is encoded and decoded again, and everything after this works on the decoded copy. A
  // frame that does not survive the round trip is refused before its id is reserved or a byte is
  // sent.
  auto bytes = encode_intent_request_frame_secret(frame);
  if (!bytes || bytes->empty()) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  auto back = decode_intent_request_frame(bytes->view());
  bytes->wipe();
  if (!back || !check_request_frame(*back)) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  IntentRequestFrame request = std::move(back).value();
  // The copies this call made may hold passwords or tokens: wiped on every way out.
  struct WipeOnExit {
    // The guard is declared after both frames, so its destructor runs while they still exist.
    IntentRequestFrame& a;
    IntentRequestFrame& b;
    ~WipeOnExit() {
      wipe_request_frame(a);
      wipe_request_frame(b);
    }
  } wipe_on_exit{frame, request};

  {
    std::lock_guard l(session_m_);
    // A blocked session lets only auth operations through, and this is tested first, so a session
    // restore is refused too. While a restore is pending, the restore itself may also pass.
    if (blocked_ && !is_auth_operation(request.intent)) co_return client_fail(ClientError::STREAM_SESSION_BLOCKED);
    if (restore_pending_ && !is_session_restore(request.intent) && !is_auth_operation(request.intent))
      co_return client_fail(ClientError::STREAM_SESSION_RESTORE_PENDING);
  }
  {
    std::lock_guard l(in_flight_m_);
    // Test and reservation are one step under the lock, so of two concurrent calls with the same
    // id only one goes on.
    if (!in_flight_ids_.insert(request.id).second) co_return client_fail(ClientError::STREAM_REQUEST_ID_IN_FLIGHT);
  }
  InFlight release{in_flight_m_, in_flight_ids_, request.id};
  auto [session_token, transport_token] = current_owner_tokens();
  if (session_owner_token() != session_token) co_return client_fail(ClientError::STREAM_SESSION_INVALIDATED);
  auto result = co_await dispatch_request(request, session_token, transport_token);
  // If the session changed owner during the wait, a successful answer belongs to the earlier
  // session and is withheld; an error is passed on as it is.
  if (result && session_owner_token() != session_token) co_return client_fail(ClientError::STREAM_SESSION_INVALIDATED);
  co_return result;
}

asio::awaitable<Result<FrameList>> TransportClient::dispatch_request(const IntentRequestFrame& frame,
                                                                     std::uint64_t session_token,
                                                                     std::uint64_t transport_token) {
  auto self = shared_from_this();
  auto t = transport();
  if (!t || !t->is_open()) {
    // Way A: no usable realtime transport.
    auto sent = co_await send_http(frame);
    if (sent) co_return sent;
    // Read after the HTTP attempt, so a change during the send counts. Outside states 1 and 3 the
    // caller gets the HTTP error itself.
    std::uint8_t state = connection_state();
    if (state != 1 && state != 3) co_return sent;
    co_return co_await offline_replay(frame, session_token, transport_token);
  }

  if (auto keys = kes_keys()) {
    auto stream = co_await t->open_frame_stream();
    // Once a stream is open its outcome is final; no other way is tried, so the request is not
    // sent a second time.
    if (stream) co_return co_await kes_exchange(frame, std::move(*stream), std::move(keys));
    if (!stream.error().is(client_error_code(ClientError::STREAM_TRANSPORT_UNAVAILABLE))) co_return stream.error();
  }

  // Encoded here only to measure it: send_realtime takes the frame itself. A size equal to the
  // room still goes as a datagram.
  auto json = encode_intent_request_frame(frame);
  if (!json) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  if (json->size() > t->datagram_room()) {
    // Way B: too large for one datagram.
    auto sent = co_await send_http(frame);
    if (sent) co_return sent;
    if (is_session_restore(frame.intent)) co_return client_fail(ClientError::STREAM_SESSION_RESTORE_ACK_UNAVAILABLE);
    co_return client_fail(missing_answer_code(frame.intent));
  }
  co_return co_await datagram_way(frame, session_token, transport_token);
}

asio::awaitable<Result<FrameList>> TransportClient::datagram_way(const IntentRequestFrame& frame,
                                                                 std::uint64_t session_token,
                                                                 std::uint64_t transport_token) {
  if (queue_.is_request_pending(frame.id)) co_return client_fail(ClientError::STREAM_REQUEST_ID_IN_FLIGHT);
  // The entry must exist before the send starts, because the answer can arrive while the send is
  // still running.
  auto reply = queue_.enqueue_pending(frame, session_token, transport_token, false, co_await asio::this_coro::executor);
  auto sent = co_await send_realtime(frame);
  if (!sent) {
    // One failed send counts as the loss of the whole transport, so other waiting requests are
    // settled too. The settle call after it matters only if the sweep has left this entry pending.
    reset_after_loss();
    auto l = queue_.lock();
    queue_.settle_pending(frame.id, ClientError::STREAM_TRANSPORT_UNAVAILABLE);
  }
  co_return co_await await_pending_reply(frame.id, std::move(reply));
}

asio::awaitable<Result<FrameList>> TransportClient::offline_replay(const IntentRequestFrame& frame,
                                                                   std::uint64_t session_token,
                                                                   std::uint64_t transport_token) {
  auto [current_session, current_transport] = current_owner_tokens();
  OperationClass cls = operation_class(frame.intent);
  // Mutations, logouts and session restores are never replayed; each gets its own code. A replayed
  // read needs an idempotency key as well.
  if (cls == OperationClass::mutation) co_return client_fail(ClientError::STREAM_MUTATION_ACK_UNAVAILABLE);
  if (cls == OperationClass::logout) co_return client_fail(ClientError::LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE);
  if (is_session_restore(frame.intent)) co_return client_fail(ClientError::STREAM_SESSION_RESTORE_ACK_UNAVAILABLE);
  if (!idempotency_key(frame)) co_return client_fail(ClientError::STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED);
  if (queue_.is_request_pending(frame.id)) co_return client_fail(ClientError::STREAM_REQUEST_ID_IN_FLIGHT);
  if (session_token != current_session) co_return client_fail(ClientError::STREAM_SESSION_INVALIDATED);
  if (transport_token != current_transport) co_return client_fail(ClientError::STREAM_CLIENT_CLOSED);
  auto reply = queue_.enqueue_pending(frame, current_session, current_transport, true,
                                      co_await asio::this_coro::executor);
  // Names the entry by id only, so it has to follow enqueue_pending.
  queue_.replay_pending_entry(frame.id, current_session, current_transport);
  if (!transport()) {
    // Nothing could carry the answer: records are never resent in this build.
    auto l = queue_.lock();
    queue_.settle_pending(frame.id, ClientError::STREAM_OFFLINE_EXPIRED);
  }
  co_return co_await await_pending_reply(frame.id, std::move(reply));
}

asio::awaitable<Result<FrameList>> TransportClient::await_pending_reply(const std::string& id,
                                                                        std::shared_ptr<ReplyChannel> reply) {
  auto to_result = [](std::optional<Reply> r) -> Result<FrameList> {
    // An empty value means that the channel ended without a reply.
    if (!r) return client_fail(ClientError::STREAM_CLIENT_CLOSED);
    if (r->error) return client_fail(*r->error);
    return std::move(r->frames);
  };
  for (;;) {
    std::optional<Monotonic> deadline;
    {
      auto l = queue_.lock();
      // Looked up anew on each turn, because a notice can move the deadline. The lock ends with
      // this block, before the coroutine suspends.
      if (PendingEntry* e = queue_.find_pending_entry(id)) deadline = DeliveryQueue::pending_deadline(*e);
    }
    // No entry means the request is already settled, so its reply only has to be collected and no
    // timer is needed.
    if (!deadline) co_return to_result(co_await reply->receive());
    // The operator waits for whichever side ends first and cancels the other; index 0 is the
    // reply.
    auto got = co_await (reply->receive() || clock_->sleep_until(*deadline));
    if (got.index() == 0) co_return to_result(std::move(std::get<0>(got)));
    auto l = queue_.lock();
    PendingEntry* e = queue_.find_pending_entry(id);
    // The entry may have been settled or given more time during the sleep. If a notice at 30 s
    // moves the deadline to 210 s, waking at 60 s just starts another wait.
    if (!e || DeliveryQueue::pending_deadline(*e) > *deadline) continue;
    if (clock_->now() < *deadline) continue;
    // Settling does not return from here: the next turn finds no entry and takes the error from
    // the channel, like any other reply.
    queue_.settle_pending(id, e->replayed ? ClientError::STREAM_OFFLINE_EXPIRED : ClientError::STREAM_REQUEST_TIMEOUT);
  }
}

asio::awaitable<Result<FrameList>> TransportClient::kes_exchange(const IntentRequestFrame& frame,
                                                                 std::shared_ptr<FrameStream> stream,
                                                                 std::shared_ptr<const KesKeySet> keys) {
  IntentRequestFrame copy = frame;
  if (!copy.meta) copy.meta = FrameMeta{};
  // A key that the request already carries is kept.
  if (!copy.meta->kem_public_key) copy.meta->kem_public_key = keys->client_public_key_hex;
  auto json = encode_intent_request_frame_secret(copy);
  wipe_request_frame(copy);
  if (!json) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  Bytes frame_id = random_bytes(kestrum::kFrameIdSize);
  auto messages = kestrum::seal_kestrum_frame(json->bytes(), kKesKid, frame_id,
                                              static_cast<std::uint8_t>(kestrum::ContentType::intent_request),
                                              kKesChunkBytes, keys->encryptor);
  // Wiped before the result is tested, so the plain request text is cleared whether or not sealing
  // worked.
  json->wipe();
  if (!messages) co_return client_fail(ClientError::STREAM_FRAME_INVALID);

  // The whole exchange has the delivery queue's deadlines: 60 s, moved by
  // pending.action frames up to 300 s after the start.
  struct Watch {
    // Shared by the two coroutines below: exchange moves the deadline while expiry sleeps on it.
    Monotonic start;
    Monotonic deadline;
  };
  auto watch = std::make_shared<Watch>();
  watch->start = clock_->now();
  watch->deadline = watch->start + kAnswerWait;

  // Both lambdas are named locals on purpose: a lambda coroutine reads its captures from the
  // closure object, which must live until the co_await below completes. The same holds for
  // `messages`, captured by reference.
  auto exchange = [this, stream, keys, watch, &messages]() -> asio::awaitable<Result<FrameList>> {
    for (const auto& m : *messages) {
      Bytes framed;
      framed.reserve(4 + m.size());
      put_u32(framed, static_cast<std::uint32_t>(m.size()));
      framed.insert(framed.end(), m.begin(), m.end());
      auto w = co_await stream->write(framed);
      if (!w) co_return w.error();
    }
    auto fin = co_await stream->finish();
    if (!fin) co_return fin.error();

    kestrum::FrameAssembler assembler;
    FrameList answer;
    std::size_t count = 0, received = 0;
    // Settled by the first message and then kept, so one answer is either sealed or plain
    // throughout.
    std::optional<bool> sealed;
    for (;;) {
      // Tested before reading, so 4096 messages may be read but not a 4097th; the parts of a
      // sealed frame count one by one.
      if (count == kKesMaxMessages) co_return client_fail(ClientError::STREAM_RESPONSE_FRAME_LIMIT);
      auto len_bytes = co_await stream->read(4);
      if (!len_bytes) co_return len_bytes.error();
      if (len_bytes->size() != 4) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
      const Bytes& lb = *len_bytes;
      // The casts come before the shifts because a promoted signed int could overflow at 24 bits.
      // The bytes 0, 0x10, 0, 1 give 1,048,577.
      std::uint32_t len = (std::uint32_t{lb[0]} << 24) | (std::uint32_t{lb[1]} << 16) | (std::uint32_t{lb[2]} << 8) | lb[3];
      if (len == 0 || len > kMaxMessageBytes) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
      // The announced length is added before the body is read, so an answer that is too long is
      // refused without reading the message that crosses the limit.
      received += len;
      if (received > kKesMaxAnswerBytes) co_return client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
      auto msg = co_await stream->read(len);
      if (!msg) co_return msg.error();
      if (msg->size() != len) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
      ++count;
      if (!sealed) {
        // The size test keeps std::equal from running past the end of a short message.
        sealed = msg->size() >= kestrum::kMagic.size() &&
                 std::equal(kestrum::kMagic.begin(), kestrum::kMagic.end(), msg->begin(),
                            [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
      }
      UnfilledBytes opened;
      if (*sealed) {
        auto part = assembler.receive_part(std::move(*msg), keys->decryptor.view());
        if (!part) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
        // An empty result means that the sealed frame needs more parts.
        if (!*part) continue;
        opened = std::move((*part)->payload);
      }
      // The sealed message was moved into the assembler, so its text must come from `opened`,
      // which is declared outside the branch to outlive this view.
      const ByteView payload = *sealed ? ByteView(opened) : ByteView(*msg);
      auto value = parse_server_json(as_text(payload));
      if (!value) co_return client_fail(ClientError::STREAM_RESPONSE_FRAME_INVALID);
      auto type = value->find("type");
      bool is_response = type != value->end() && type->is_string() && *type == "intent.response";
      auto decoded = decode_server_frame(*value);
      if (!decoded) co_return client_fail(ClientError::STREAM_RESPONSE_FRAME_INVALID);
      if (const auto* act = decoded->pending()) {
        // Measured from the notice: retry_after_ms is held to 0..240000 and 60 s are added, so
        // 100000 gives 160 s. The new deadline replaces the old one and can also be nearer: a
        // notice without the field at 10 s sets 70 s.
        std::int64_t ext = 60'000;
        if (act->retry_after_ms)
          ext = std::min<std::int64_t>(std::max<std::int64_t>(*act->retry_after_ms, 0), 240'000) + 60'000;
        watch->deadline = std::min(watch->start + kHardWait, clock_->now() + std::chrono::milliseconds(ext));
      }
      answer.push_back(std::move(*decoded));
      // The first intent.response ends the answer; whatever follows it on the stream is not read.
      if (is_response) co_return answer;
    }
  };
  auto expiry = [this, watch]() -> asio::awaitable<void> {
    for (;;) {
      Monotonic d = watch->deadline;
      co_await clock_->sleep_until(d);
      // When exchange wins, this coroutine is cancelled; the check ends it even if the sleep
      // returns normally instead of throwing.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      // If the deadline was moved during the sleep, the loop sleeps again until the new one.
      if (clock_->now() >= watch->deadline) co_return;
    }
  };

  auto outcome = co_await (exchange() || expiry());
  if (outcome.index() == 1) co_return client_fail(ClientError::STREAM_REQUEST_TIMEOUT);
  auto frames = std::move(std::get<0>(outcome));
  if (!frames) co_return frames;
  // A sealed answer must answer this request, never another one.
  auto corr = check_answer_correlation(frame, *frames);
  if (!corr) co_return corr.error();
  co_return frames;
}

}  // namespace quorvel::vospex
