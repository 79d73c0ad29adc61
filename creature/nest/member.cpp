/*
 * Keeps a member linked to its nest. run() drives io_ on the calling thread: loop() repeats
 * session() with a growing pause until a final state or stop(). A session finds the nest's
 * address, dials, does the key handshake and hands the link to linked(), which serves sealed
 * messages until the link ends. Other threads reach the live link through conn_, and stop() also
 * through opening_, both guarded by mu_. The peer_ callbacks run on the thread inside run().
 */
#include "creature/nest/member.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "common/core/encoding.hpp"
#include "creature/nest/mdns.hpp"
#include "creature/nest/nest.hpp"

namespace quorvel::nest {
namespace {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One empty result covers a missing key, a value that is no string, bad hex and a wrong length, so
// the caller has exactly n bytes or gives up.
std::optional<Bytes> unhex_field(const Json& body, const char* key, std::size_t n) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto b = hex_decode(it->get_ref<const std::string&>());  // lower case only
  if (!b || b->size() != n) return std::nullopt;
  return std::move(*b);
}

// A missing or non-string field reads as empty text, which matches none of the reasons linked()
// compares it with.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dotted(const mdns::Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

std::string member_computer_name() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so the buffer ends in a null even if a
  // long name is cut without one.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string(kMemberFallbackName);
  std::string name(buf);
  return valid_name(name) ? name : std::string(kMemberFallbackName);
}

Millis next_backoff(std::optional<Millis> previous, const NestTimes& times) {
  if (!previous) return times.backoff_first;
  // Doubles up to the cap: with a first pause of 1 s and a cap of 5 s the pauses are 1, 2, 4, 5, 5
  // s.
  return std::min(*previous * 2, times.backoff_most);
}

// An empty address makes each session browse for the nest; a given one is dialed as it stands.
Member::Member(MemberStore store, MemberPeer peer, std::string name, std::string address,
               NestTimes times)
    : store_(std::move(store)),
      peer_(std::move(peer)),
      name_(valid_name(name) ? std::move(name) : std::string(kMemberFallbackName)),
      address_(std::move(address)),
      times_(times) {}

Member::~Member() { stop(); }

void Member::run() {
  {
    std::lock_guard lock(mu_);
    // A Member runs once: after it has ended, or once stop() was called, run() returns without
    // doing anything.
    if (running_ || done_ || stopping_) return;
    running_ = true;
  }
  // Ends the loop's io once the closes it asked for have run (a beat may still wait).
  asio::co_spawn(io_, loop(), [this](std::exception_ptr) {
    asio::post(io_, [this] { io_.stop(); });
  });
  io_.run();
  {
    std::lock_guard lock(mu_);
    opening_.reset();
    conn_.reset();
    done_ = true;
  }
  done_cv_.notify_all();
}

// Waits for run() to finish, so it must not be called from a peer_ callback: that would block the
// very thread it waits for. Before run() has started it returns at once.
void Member::stop() {
  std::shared_ptr<Link> link;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // During the handshake only opening_ is set; afterwards conn_ holds the link.
    link = conn_ ? conn_ : opening_;
  }
  if (link) link->close("closed");
  // Wakes the back-off, a dial or a handshake still in progress.
  asio::post(io_, [this] {
    wait_.cancel();
    if (dialing_) dialing_->cancel();
  });
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [this] { return done_ || !running_; });
}

// Hands out a shared copy, so the link outlives the lock even if the session drops it meanwhile.
// It is null until the keys are set.
std::shared_ptr<Link> Member::current() {
  std::lock_guard lock(mu_);
  return conn_;
}

// Success means that the part was queued, not that the nest has received it.
Result<void> Member::part(std::string_view data) {
  if (!valid_part_data(data)) return Error(std::string(kPartRefused));
  auto link = current();
  if (!link || link->closed()) return Error(std::string(kNotConnected));
  link->enqueue("part", Json{{"data", data}});
  return {};
}

void Member::need_wu() {
  if (auto link = current()) link->enqueue("wu_request", Json::object());
}

// Closes the link but leaves stopping_ alone, so loop() can dial again after its pause.
void Member::cut() {
  if (auto link = current()) link->close("cut");
}

asio::awaitable<void> Member::loop() {
  std::optional<Millis> backoff;
  while (!stopping_) {
    auto outcome = co_await session();
    // A final state, such as "pinned", "refused" or "forgotten", is reported and ends the loop; an
    // empty one means try again.
    if (!outcome.final_state.empty()) {
      if (peer_.state) peer_.state(outcome.final_state, "");
      co_return;
    }
    // stop() sets the flag before it posts its cancel. A cancel that ran before the wait below is
    // thus caught here, and a later one wakes the timer.
    if (stopping_) co_return;
    // Never reset: a nest that keeps dropping the link is not hammered.
    backoff = next_backoff(backoff, times_);
    wait_.expires_after(*backoff);
    co_await wait_.async_wait(kTuple);
  }
}

asio::awaitable<Member::Outcome> Member::session() {
  // The pin is the fingerprint of the nest paired with earlier; empty means none yet, and then any
  // nest may be tried.
  auto pin_read = store_.member_nest();
  if (!pin_read) co_return Outcome{};
  const std::string pin = *pin_read;

  std::string address = address_;
  if (address.empty()) {
    if (peer_.state) peer_.state("searching", "");
    // Blocks the io_ thread for up to two seconds, so nothing posted can run meanwhile; passing
    // stopping_ is what lets stop() cut it short.
    auto found = mdns::browse(Millis(2000), &stopping_);
    for (const auto& f : found) {
      // With a pin, other nests on the network are passed over; without one, the first found is
      // taken.
      if (!pin.empty() && f.fingerprint != pin) continue;
      address = dotted(f.address) + ":" + std::to_string(f.port);
      break;
    }
    if (address.empty()) co_return Outcome{};
  }
  auto key = store_.member_key();
  if (!key) co_return Outcome{};

  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Outcome{};
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);

  // Dial with one deadline for resolving, connecting and the upgrade.
  auto stream = std::make_shared<beast::tcp_stream>(io_);
  dialing_ = stream;
  // Clears dialing_ on each way out of the session, so that stop() does not cancel a stream of an
  // earlier attempt.
  struct Undial {
    Member* m;
    ~Undial() { m->dialing_.reset(); }
  } undial{this};
  if (stopping_) co_return Outcome{};
  stream->expires_after(times_.dial);
  tcp::resolver resolver(io_);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec || stopping_) co_return Outcome{};
  auto [cec, ep] = co_await stream->async_connect(endpoints, kTuple);
  if (cec || stopping_) co_return Outcome{};
  Link::Socket ws(std::move(*stream));
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = times_.dial;
  // The websocket layer's own idle timeout and pings stay off; linked() deals with ping and pong
  // as sealed messages instead.
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  auto [hec] = co_await ws.async_handshake(address, "/nest", kTuple);
  if (hec) co_return Outcome{};
  // The stream still carries the dial deadline, which would otherwise cut the established link
  // when it ran out.
  beast::get_lowest_layer(ws).expires_never();
  auto link = std::make_shared<Link>(std::move(ws), times_);
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that stop() holds to set the flag and pick a link: either stop() sees
    // this link and closes it, or the flag is seen here.
    if (stopping_) {
      link->close();
      co_return Outcome{};
    }
    opening_ = link;
  }
  struct Unlink {
    Member* m;
    std::shared_ptr<Link> link;
    ~Unlink() {
      {
        std::lock_guard lock(m->mu_);
        // The fields are cleared only if they still hold this link. The close comes after the lock
        // is released.
        if (m->conn_ == link) m->conn_.reset();
        if (m->opening_ == link) m->opening_.reset();
      }
      link->close();
    }
  } unlink{this, link};

  if (peer_.state) peer_.state("connecting", "");
  auto hs = begin_device(kLabel, key->view());
  if (!hs) co_return Outcome{};
  Json hello = Json::object();
  hello["device_static"] = hex_encode(hs->static_public);
  // Only a commitment to the device's ephemeral key goes out here. The key follows in
  // hello_reveal, so the nest has to send its own before it sees the device's.
  hello["commit"] = hex_encode(hs->commit);
  hello["kem_key"] = hex_encode(hs->kem_key());
  hello["name"] = name_;
  if (!co_await link->write_clear("hello", hello)) co_return Outcome{};
  auto hn = co_await link->read_clear("hello_nest");
  if (!hn) co_return Outcome{};
  auto nest_static = unhex_field(hn->body, "nest_static", kKeySize);
  auto nest_ephemeral = unhex_field(hn->body, "nest_ephemeral", kKeySize);
  auto ciphertext = unhex_field(hn->body, "kem_ciphertext", kKemCiphertextSize);
  if (!nest_static || !nest_ephemeral || !ciphertext) co_return Outcome{};
  const std::string fingerprint = nest_fingerprint(*nest_static);
  // Tested before the reveal, so a nest with another fingerprint never gets the ephemeral key.
  // This also covers a configured address, where no browse has filtered by pin.
  if (!pin.empty() && fingerprint != pin) co_return Outcome{"pinned"};
  auto revealed = reveal(*hs, *nest_static, *nest_ephemeral, *ciphertext);
  if (!revealed) co_return Outcome{};
  Json reveal_body = Json::object();
  reveal_body["device_ephemeral"] = hex_encode(revealed->device_ephemeral);
  if (!co_await link->write_clear("hello_reveal", reveal_body)) co_return Outcome{};
  // Keys and writer come before conn_ is set, because from then on other threads can queue
  // messages on the link.
  link->set_keys(revealed->keys.k1, revealed->keys.k2);
  link->touch();
  link->start_writer();
  {
    std::lock_guard lock(mu_);
    conn_ = link;
  }
  auto outcome = co_await linked(link, revealed->keys.code, fingerprint, !pin.empty());
  {
    // Cleared before gone() is called, so a part() from that callback already reports that there
    // is no connection.
    std::lock_guard lock(mu_);
    if (conn_ == link) conn_.reset();
  }
  // Called for each link that got its keys, even if no welcome came.
  if (peer_.gone) peer_.gone();
  co_return outcome;
}

asio::awaitable<Member::Outcome> Member::linked(std::shared_ptr<Link> link, std::string code,
                                                std::string fingerprint, bool pinned) {
  bool welcomed = false;
  for (;;) {
    // The welcome_read limit applies until the nest has welcomed this member; after that 0 is
    // passed.
    auto got = co_await link->read_sealed(welcomed ? Millis(0) : times_.welcome_read);
    if (!got) co_return Outcome{};
    const auto& env = got->envelope;
    if (env.kind.starts_with("hello")) co_return Outcome{};
    link->touch();
    const Json& body = env.body;
    if (env.kind == "pair_pending") {
      if (peer_.state) peer_.state("pairing", code);
    } else if (env.kind == "pair_welcome") {
      auto nest = body.find("nest");
      auto member = body.find("member");
      // The welcome must name the fingerprint computed from the handshake key; otherwise the
      // session ends before anything is stored.
      if (nest == body.end() || !nest->is_string() || *nest != fingerprint ||
          member == body.end() || !member->is_string() || !body.contains("device_id") ||
          !body["device_id"].is_string())
        co_return Outcome{};
      // Only a first pairing writes the pin. If it cannot be stored the session ends, so no
      // welcome is reported for a nest that would not be remembered.
      if (!pinned) {
        if (!store_.keep_member_nest(fingerprint)) co_return Outcome{};
        pinned = true;
      }
      if (peer_.state) peer_.state("welcome", "");
      const std::string core = member->get<std::string>();
      if (!core.empty() && peer_.member) peer_.member(core);
      // A nest may send the welcome again; the callbacks then run again, but the beat is started
      // just once.
      if (!welcomed) link->start_beat();
      welcomed = true;
    } else if (env.kind == "pair_denied") {
      // Only a refusal is final: "busy" passes, and the next attempt may pair.
      if (text_field(body, "reason") == "busy") co_return Outcome{};
      co_return Outcome{"refused"};
    } else if (env.kind == "bye") {
      // Only "forgotten" drops the pin and ends the loop; after any other goodbye loop() tries
      // again with the pin kept.
      if (text_field(body, "reason") != "forgotten") co_return Outcome{};
      (void)store_.keep_member_nest("");
      co_return Outcome{"forgotten"};
    } else if (env.kind == "wu") {
      // Work and parts count only after the welcome; one that comes earlier ends the session.
      if (!welcomed) co_return Outcome{};
      // The body is taken from the message text as received, not written out again from the parsed
      // JSON.
      auto pair = body_text(got->text);
      if (!pair) co_return Outcome{};
      if (peer_.wu) peer_.wu(*pair);
    } else if (env.kind == "part") {
      auto d = body.find("data");
      if (!welcomed || d == body.end() || !d->is_string() ||
          !valid_part_data(d->get_ref<const std::string&>()))
        co_return Outcome{};
      if (peer_.part) peer_.part(d->get<std::string>());
    } else if (env.kind == "ping") {
      const Json& seq = body["seq"];
      if (!seq.is_number_unsigned()) co_return Outcome{};
      link->enqueue("pong", Json{{"seq", seq}});
    } else if (env.kind == "pong") {
    } else {
      co_return Outcome{};
    }
  }
}

}  // namespace quorvel::nest
