/*
 * Listens for websocket connections on /nest, runs the nest's side of the key agreement, and
 * carries member cores and parts between the page and the devices. A connection goes from
 * accept_loop through serve and handshake to welcome_locked, then stays in read_loop until its
 * link ends; the page's answers come back through hear. Two threads run this work, and mu_ guards
 * the tables of devices, links, members, cords and requests they share. Methods ending in _locked
 * expect the caller to hold mu_. A core outlives its link for a while, so a device that returns in
 * time gets the same member again.
 */
#include "creature/nest/nest.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/log.hpp"
#include "creature/nest/printable_table.hpp"

namespace quorvel::nest {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  const auto* end = kPrintable + kPrintableCount;
  // Finds the first range that starts after c, so the one before it is the only range that can
  // hold c. With ranges 10-20 and 30-40, 25 stops at 30-40, steps back to 10-20 and fails because
  // 25 is above 20. The table must be sorted and without overlaps for this to hold.
  auto it = std::upper_bound(kPrintable, end, c,
                             [](char32_t v, const unicode::CodeRange& r) { return v < r.first; });
  return it != kPrintable && c <= (it - 1)->last;
}

// Lower-case hex of exactly n bytes.
std::optional<Bytes> unhex(const Json& v, std::size_t n) {
  if (!v.is_string()) return std::nullopt;
  auto b = hex_decode(v.get_ref<const std::string&>());  // lower case only
  // The exact length matters because the callers pass the result on as a key or commitment of
  // fixed size.
  if (!b || b->size() != n) return std::nullopt;
  return std::move(*b);
}

// Accepts IPv4 peers only: the whole 127.x.x.x loopback block, and whatever mdns counts as a home
// address. An IPv6 peer is turned away, which fits a listener that is opened on IPv4.
bool home_peer(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  return b[0] == 127 || mdns::is_home_address({b[0], b[1], b[2], b[3]});
}

// The host part of "host[:port]" or "[v6]:port", lower-cased.
std::string host_part(std::string_view hp) {
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
  // "[::1]", while "Nest.local:80" gives "nest.local".
  std::string_view h = hp;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h : h.substr(0, close + 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string out(h);
  // The unsigned char parameter is needed because tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A browser's Origin must name the host the request was sent to; "null" never does.
bool origin_allowed(std::string_view origin, std::string_view host) {
  // A request without an Origin header passes, since clients other than browsers need not send
  // one.
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  auto rest = origin.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return !rest.empty() && host_part(rest) == host_part(host);
}

// Sends one short plain-text answer and shuts the socket down. The stream is held by reference, so
// callers must await this before their stream goes away; the result of the write is ignored
// because the connection ends either way.
asio::awaitable<void> respond(beast::tcp_stream& s, http::status status, std::string body,
                              Millis limit) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  s.expires_after(limit);
  co_await http::async_write(s, res, kTuple);
  error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// One device waiting for the owner's decision. The link is weak, so a pairing does not keep a
// dropped connection alive. The handshake waits on the channel, while decide and stop send into it
// from other threads.
struct Nest::Pairing {
  std::string device_id, name, code;
  std::weak_ptr<Link> link;
  asio::experimental::concurrent_channel<void(error_code, Decision)> decided;
  // Room for one decision: it can be sent before the handshake starts to wait, and a second
  // try_send fails while the first is still unread.
  explicit Pairing(asio::any_io_executor ex) : decided(std::move(ex), 1) {}
};

// A question to the page for a new member core, filed in requests_ under its token. It holds the
// link until the page answers, the timer runs out or the link closes.
struct Nest::BearRequest {
  std::shared_ptr<Link> link;
  std::shared_ptr<asio::steady_timer> timer;
};

// Counts Unicode characters, not bytes: 64 two-byte letters take 128 bytes and still fit. Empty
// names, malformed UTF-8 and unprintable characters fail.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  auto scalars = utf8_to_scalars(name);
  if (!scalars || scalars->size() > 64) return false;
  return std::all_of(scalars->begin(), scalars->end(), is_printable);
}

std::string rfc3339_local(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so the nest's threads do not share a static buffer.
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or both fields would carry a minus. An offset of -12600
  // seconds becomes '-', 12600 / 3600 = 3 and 1800 / 60 = 30, giving "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// Takes the list whole or not at all: an entry that is not an object, or a field of the wrong
// type, gives an empty list. A field that is missing or null just stays empty.
std::vector<Device> parse_devices(std::string_view text) {
  auto j = parse_json_plain(text);
  if (!j || !j->is_array()) return {};
  std::vector<Device> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    Device d;
    // Pairs each JSON key with the address of its field in d, so one loop body checks and fills
    // all of them.
    for (auto [key, field] : {std::pair{"device_id", &d.device_id}, {"static", &d.static_hex},
                              {"name", &d.name}, {"class", &d.klass},
                              {"accepted_at", &d.accepted_at}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return {};
      *field = it->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Writes the same keys that parse_devices reads; a key renamed in one must be renamed in the
// other, or stored devices lose that field.
std::string write_devices(const std::vector<Device>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) {
    Json o = Json::object();
    o["device_id"] = d.device_id;
    o["static"] = d.static_hex;
    o["name"] = d.name;
    o["class"] = d.klass;
    o["accepted_at"] = d.accepted_at;
    list.push_back(std::move(o));
  }
  auto text = write_ordered_json(list);
  return text ? *text : "[]";
}

// Checks the page's core before it goes to a device; each early return leaves ok false. The text
// is parsed twice: first by the strict parser, then by the home parser, whose values keep their
// raw text. Both fingerprint and units_sha512 must be 128 lower-case hex digits, wu an object, and
// ji anything but null.
PairCheck valid_pair(std::string_view pair) {
  PairCheck out;
  if (pair.empty() || pair.size() > kPairMax) return out;
  auto strict = parse_json(pair);
  if (!strict || !strict->is_object()) return out;
  auto doc = home::parse_json(pair);
  if (!doc) return out;
  const auto* fp = doc->find("fingerprint");
  const auto* units = doc->find("units_sha512");
  const auto* wu = doc->find("wu");
  const auto* ji = doc->find("ji");
  if (!fp || !units || !wu || !ji || !fp->is_string() || !units->is_string()) return out;
  if (!home::is_lower_hex(fp->text, 128) || !home::is_lower_hex(units->text, 128)) return out;
  if (wu->raw.size() <= 1 || wu->raw.front() != '{' || ji->is_null()) return out;
  out.fingerprint = fp->text;
  out.units = units->text;
  out.ok = true;
  return out;
}

Nest::Nest(NestStore store, Page page, std::function<void()> changed,
           std::function<bool()> residing, NestTimes times)
    : store_(std::move(store)),
      page_(std::move(page)),
      changed_(std::move(changed)),
      residing_(std::move(residing)),
      times_(times),
      work_(io_->get_executor()) {
  // work_ keeps run() from returning while there is nothing to do. With two threads, handlers can
  // run at the same time, which is why each socket gets its own strand.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
}

Nest::~Nest() {
  stop();
  // The order matters: dropping the work guard and stopping io_ lets the threads leave run(), and
  // after the joins no handler can touch the tables.
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  {
    // Links, timers and the acceptor belong to io_, so the tables let go of them before it is
    // destroyed. The lock ends with this block because destroying the remaining coroutines calls
    // release, which takes mu_ itself.
    std::lock_guard lock(mu_);
    conns_.clear();
    cords_.clear();
    requests_.clear();
    absent_.clear();
    handshaking_.clear();
    pending_.reset();
    acceptor_.reset();
  }
  // The coroutines still pending release their counts into a whole nest.
  io_.reset();
}

void Nest::set_listen(std::string address) {
  std::lock_guard lock(mu_);
  listen_ = std::move(address);
}

void Nest::set_quiet(bool quiet) {
  std::lock_guard lock(mu_);
  quiet_ = quiet;
}

bool Nest::enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

std::uint16_t Nest::port() {
  std::lock_guard lock(mu_);
  return port_;
}

// 16 random bytes give 32 hex digits, the length that hear demands of a request token.
std::string Nest::token() { return hex_encode(random_bytes(16)); }

// Posts the callback to an io_ thread, so it runs outside the caller's stack and locks.
void Nest::changed_later() {
  asio::post(*io_, [this] {
    if (changed_) changed_();
  });
}

// Does nothing when already enabled. The nest counts as enabled only once the key has loaded and
// the socket listens, so an error on the way leaves it disabled. The lock is held throughout, so
// no connection can see half-reset tables.
Result<void> Nest::start() {
  std::lock_guard lock(mu_);
  if (enabled_) return {};
  if (!residing_()) return Error(std::string("nest: residence inactive"));
  auto key = store_.nest_key();
  if (!key) return std::move(key).error();
  auto pair = crypto::x25519_from_secret(key->view());
  if (!pair) return std::move(pair).error();
  static_ = std::move(*key);
  fingerprint_ = nest_fingerprint(pair->public_key);
  devices_.clear();
  // A device list that cannot be read counts as empty, and the nest still starts.
  if (auto text = store_.nest_devices(); text)
    for (auto& d : parse_devices(*text)) devices_[d.device_id] = std::move(d);

  // IPv4 only, as discovery is: "host:port", an empty host meaning every interface.
  std::string_view hp = listen_;
  auto colon = hp.rfind(':');
  std::string host(colon == std::string_view::npos ? hp : hp.substr(0, colon));
  std::string port_text(colon == std::string_view::npos ? "0" : hp.substr(colon + 1));
  error_code ec;
  auto address = asio::ip::make_address_v4(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error("nest: listen", ec.message());
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(*io_));
  tcp::endpoint ep(address, static_cast<std::uint16_t>(std::atoi(port_text.c_str())));
  acceptor->open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the check at the end reports the first failure.
  // reuse_address is set before bind because it has no effect on a bind already made.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("nest: listen", ec.message());
  // Port 0 lets the system choose, so the real port is read back from the socket.
  port_ = acceptor->local_endpoint().port();

  // Clears what an earlier run left behind; the timers are cancelled before their entries go.
  for (auto& [_, r] : requests_) r->timer->cancel();
  requests_.clear();
  for (auto& [_, t] : absent_) t->cancel();
  absent_.clear();
  conns_.clear();
  cords_.clear();
  members_.clear();
  addresses_.clear();
  busy_hosts_.clear();
  sockets_ = 0;
  enabled_ = true;
  acceptor_ = acceptor;
  // The accept loop runs on the acceptor's strand, and stop posts its close to that same strand,
  // so the two do not touch the acceptor at once.
  asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor), asio::detached);
  if (!quiet_) announcer_ = mdns::Announcer::start(port_, fingerprint_);
  tell_state_locked();
  return {};
}

// Collects under mu_ what has to be shut and closes it after the lock is released, since
// link_closed takes mu_ too. A second call finds enabled_ false and returns.
void Nest::stop() {
  std::vector<std::shared_ptr<Link>> to_close;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<mdns::Announcer> announcer;
  std::shared_ptr<Pairing> abandoned;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return;
    // Cleared before any link closes, so link_closed starts no away timers and serve admits nobody
    // new.
    enabled_ = false;
    for (auto& [_, l] : conns_) to_close.push_back(l);
    if (pending_) {
      if (auto l = pending_->link.lock()) to_close.push_back(l);
      abandoned = std::move(pending_);
    }
    // Tells the page to revoke each core at once instead of waiting out the away time.
    for (auto& [_, m] : members_) page_(Json{{"op", "nest_revoke"}, {"fingerprint", m.fingerprint}});
    members_.clear();
    for (auto& [_, t] : absent_) t->cancel();
    absent_.clear();
    acceptor = std::move(acceptor_);
    announcer = std::move(announcer_);
    port_ = 0;
    tell_state_locked();
  }
  for (auto& l : to_close) l->close("closed");
  // Only now: the handshake closes its link silently on this decision, so the
  // link must already be closing with its "bye".
  if (abandoned) {
    std::lock_guard lock(mu_);
    abandoned->decided.try_send(error_code{}, Decision{Decision::abandoned, {}});
  }
  if (announcer) announcer->stop();
  if (acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  if (changed_) changed_();
}

void Nest::tick() {
  bool stop_now;
  {
    std::lock_guard lock(mu_);
    // Only the check is made under the lock; stop takes mu_ itself and is called after it is
    // released.
    stop_now = enabled_ && !residing_();
  }
  if (stop_now) stop();
}

std::optional<Nest::PendingInfo> Nest::pending() {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  return PendingInfo{pending_->device_id, pending_->name, pending_->code};
}

void Nest::decide(std::string_view device_id, bool accept, std::string_view klass) {
  std::lock_guard lock(mu_);
  // The id must match the waiting device, so a late answer meant for an earlier one does not
  // decide for the next.
  if (!pending_ || pending_->device_id != device_id) return;
  // Accepting needs one of the two known classes; with another class, the call is ignored and the
  // pairing keeps waiting. A refusal needs no class.
  if (accept && klass != "owner" && klass != "family") return;
  // Only hands over the decision; the waiting handshake stores the device or sends the denial.
  pending_->decided.try_send(error_code{},
                             Decision{accept ? Decision::accept : Decision::refuse,
                                      std::string(klass)});
}

std::vector<Device> Nest::devices() {
  std::lock_guard lock(mu_);
  return devices_locked();
}

std::vector<Device> Nest::devices_locked() const {
  std::vector<Device> out;
  for (const auto& [_, d] : devices_) out.push_back(d);
  return out;
}

void Nest::keep_devices_locked() {
  auto r = store_.keep_nest_devices(write_devices(devices_locked()));
  // A failed save is logged and the device stays in memory, so the current run goes on with it.
  if (!r) home::log_line("a lista de aparelhos nao ficou gravada: " + r.error().text);
}

// Removes the device from the stored list and revokes its core before closing its link, so a
// reconnecting device is unknown again and has to pair. An id that is not in the list changes
// nothing.
void Nest::forget(std::string_view device_id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(std::string(device_id));
    if (it == devices_.end()) return;
    devices_.erase(it);
    keep_devices_locked();
    revoke_locked(std::string(device_id));
    if (auto c = conns_.find(std::string(device_id)); c != conns_.end()) link = c->second;
    tell_state_locked();
  }
  if (link) link->close("forgotten");
  if (changed_) changed_();
}

// Closes the link behind a cord when the page's side reports an overflow; an unknown cord is
// ignored.
void Nest::overflow(std::string_view cord) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (auto it = cords_.find(std::string(cord)); it != cords_.end()) link = it->second;
  }
  if (link) link->close("overflow");
}

// Sends the page the full state each time, not just what changed, so a page that has just loaded
// needs nothing earlier. The pending list holds one entry at most, with the pairing code under
// "sas".
void Nest::tell_state_locked() {
  Json devices = Json::array();
  for (const auto& [id, d] : devices_)
    devices.push_back(Json{{"device_id", d.device_id},
                           {"name", d.name},
                           {"class", d.klass},
                           {"connected", conns_.count(id) > 0}});
  Json pending = Json::array();
  if (pending_)
    pending.push_back(
        Json{{"device_id", pending_->device_id}, {"name", pending_->name}, {"sas", pending_->code}});
  page_(Json{{"op", "nest_state"},
             {"enabled", enabled_},
             {"devices", std::move(devices)},
             {"pending", std::move(pending)}});
}

void Nest::clear_pending(const std::shared_ptr<Pairing>& p) {
  {
    std::lock_guard lock(mu_);
    // Compares the pointer because stop may have taken this pairing away and a later run put
    // another in its place; that one must stay.
    if (pending_ == p) {
      pending_.reset();
      tell_state_locked();
    }
  }
  if (changed_) changed_();
}

// Does nothing without a core on record, so revoking twice sends the page one nest_revoke.
void Nest::revoke_locked(const std::string& device_id) {
  auto it = members_.find(device_id);
  if (it == members_.end()) return;
  page_(Json{{"op", "nest_revoke"}, {"fingerprint", it->second.fingerprint}});
  members_.erase(it);
}

// Asks the page for a new core under a fresh token. The answer arrives in hear as nest_wu or
// nest_refused; if neither comes within times_.bear, the link is closed as "unavailable".
void Nest::bear_locked(const std::shared_ptr<Link>& link) {
  auto tok = token();
  auto timer = std::make_shared<asio::steady_timer>(*io_);
  timer->expires_after(times_.bear);
  requests_[tok] = std::make_shared<BearRequest>(BearRequest{link, timer});
  timer->async_wait([this, tok](error_code ec) {
    if (ec) return;
    std::shared_ptr<Link> l;
    {
      std::lock_guard lock(mu_);
      // Cancelling cannot call back a handler that is already queued, so the token is looked up
      // again; if it is gone, the request was settled first.
      auto it = requests_.find(tok);
      if (it == requests_.end()) return;
      l = it->second->link;
      requests_.erase(it);
    }
    l->close("unavailable");
  });
  page_(Json{{"op", "nest_bear"}, {"request", tok}, {"device_id", link->device_id},
             {"class", link->klass}});
}

// Gives the link a token by which the page names it in nest_part and nest_close. link->cord and
// cords_ must change together, because read_loop ends a link whose two sides disagree.
void Nest::open_cord_locked(const std::shared_ptr<Link>& link, const Member& member) {
  auto tok = token();
  link->cord = tok;
  cords_[tok] = link;
  page_(Json{{"op", "nest_cord"},
             {"cord", tok},
             {"device_id", link->device_id},
             {"class", link->klass},
             {"member", Json{{"fingerprint", member.fingerprint}, {"units_sha512", member.units}}}});
}

void Nest::welcome_locked(const std::shared_ptr<Link>& link) {
  const std::string& id = link->device_id;
  // The newest connection of a device wins. conns_ is then pointed at the new link, so when the
  // old one closes, link_closed sees that it is no longer current and leaves the new entry alone.
  if (auto it = conns_.find(id); it != conns_.end() && it->second != link)
    it->second->close("replaced");
  conns_[id] = link;
  link->welcomed = true;
  // The device is back in time, so the timer that would have revoked its core is dropped.
  if (auto a = absent_.find(id); a != absent_.end()) {
    a->second->cancel();
    absent_.erase(a);
  }
  auto m = members_.find(id);
  // The welcome is queued before anything else. It names the core the device still has, or "" when
  // a new one must be asked for.
  link->enqueue("pair_welcome", Json{{"device_id", id},
                                     {"nest", fingerprint_},
                                     {"member", m == members_.end() ? "" : m->second.fingerprint}});
  if (m != members_.end())
    open_cord_locked(link, m->second);
  else
    bear_locked(link);
  tell_state_locked();
}

// Answers a device's request for a new core: revokes the old one, ends its cord and asks the page
// again. A link that has since been replaced is ignored, so it cannot revoke the core of its
// successor.
void Nest::rebear(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  auto c = conns_.find(link->device_id);
  if (c == conns_.end() || c->second != link) return;
  revoke_locked(link->device_id);
  if (!link->cord.empty()) {
    cords_.erase(link->cord);
    page_(Json{{"op", "nest_gone"}, {"cord", link->cord}});
    link->cord.clear();
  }
  // One open request per link is enough; repeated asks while the page is still working do not pile
  // up.
  for (const auto& [_, r] : requests_)
    if (r->link == link) return;
  bear_locked(link);
}

// The close hook of each link: removes its requests and its cord, and, if it was the device's
// current link, starts the away timer. A link that was replaced or not welcomed leaves conns_ and
// the core untouched.
void Nest::link_closed(const std::shared_ptr<Link>& link) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->second->link == link) {
        it->second->timer->cancel();
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
    if (!link->cord.empty()) {
      auto it = cords_.find(link->cord);
      if (it != cords_.end() && it->second == link) {
        cords_.erase(it);
        page_(Json{{"op", "nest_gone"}, {"cord", link->cord}});
      }
      link->cord.clear();
    }
    if (link->welcomed) {
      auto it = conns_.find(link->device_id);
      if (it != conns_.end() && it->second == link) {
        conns_.erase(it);
        // When the nest is stopping, the cores have already been revoked, so no timer is needed.
        if (enabled_) {
          auto id = link->device_id;
          auto timer = std::make_shared<asio::steady_timer>(*io_);
          timer->expires_after(times_.away);
          absent_[id] = timer;
          timer->async_wait([this, id, timer](error_code ec) {
            if (ec) return;
            std::lock_guard inner(mu_);
            auto a = absent_.find(id);
            // Compares the timer itself, not just the id: the device may have returned and left
            // again, and only the latest timer may revoke.
            if (a == absent_.end() || a->second != timer) return;
            absent_.erase(a);
            if (!conns_.count(id)) revoke_locked(id);
          });
        }
        tell_state_locked();
        notify = true;
      }
    }
  }
  // Sent after the lock is released, and through io_ because this runs inside a link's closing.
  if (notify) changed_later();
}

// Gives back the slot that serve took. The checks stop the counts from falling below zero when
// start has reset them while an older connection was still finishing.
void Nest::release(const std::string& host) {
  std::lock_guard lock(mu_);
  if (sockets_ > 0) --sockets_;
  auto it = addresses_.find(host);
  if (it != addresses_.end() && --it->second == 0) addresses_.erase(it);
}

asio::awaitable<void> Nest::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    // Gives each connection its own strand, so its handlers do not overlap even with two threads
    // running io_.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(*io_), kTuple);
    if (ec) {
      // Closing the acceptor in stop ends the loop; other errors concern a single attempt, and the
      // loop goes on.
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    error_code rec;
    auto remote = socket.remote_endpoint(rec);
    // Only this computer and home networks may reach the nest.
    if (rec || !home_peer(remote.address())) {
      socket.close(rec);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

// Takes one connection from its HTTP request to its end. The cheap checks come first: a bounded
// header within a time limit, the path, then the limits on sockets and hosts. The websocket
// upgrade and the key agreement follow only for admitted connections.
asio::awaitable<void> Nest::serve(tcp::socket socket) {
  error_code ec;
  std::string host = socket.remote_endpoint(ec).address().to_string();
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderMax);
  parser.body_limit(0);
  stream.expires_after(times_.header_read);
  auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return;
  auto req = parser.release();
  if (req.target() != "/nest") {
    co_await respond(stream, http::status::not_found, "not found", times_.clear_write);
    co_return;
  }
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    // A host is cooling off for a while after a refused pairing and gets "busy" until then.
    auto busy = busy_hosts_.find(host);
    bool cooling = busy != busy_hosts_.end() && busy->second > std::chrono::steady_clock::now();
    admitted = enabled_ && residing_() && sockets_ < kMaxSockets &&
               addresses_[host] < kMaxSocketsPerHost && !cooling;
    // Counted under the same lock as the check, so two connections cannot both take the last slot.
    if (admitted) {
      ++sockets_;
      ++addresses_[host];
    } else if (addresses_[host] == 0) {
      // Looking up addresses_[host] creates a zero entry; erasing it keeps rejected hosts from
      // filling the table.
      addresses_.erase(host);
    }
  }
  if (!admitted) {
    co_await respond(stream, http::status::service_unavailable, "busy", times_.clear_write);
    co_return;
  }
  // Releases the slot on each way out of this coroutine, including when the frame is destroyed
  // with io_. It has to be declared right after the slot is counted.
  struct Counted {
    Nest* nest;
    std::string host;
    ~Counted() { nest->release(host); }
  } counted{this, host};

  if (!websocket::is_upgrade(req)) co_return;
  if (!origin_allowed(req[http::field::origin], req[http::field::host])) {
    co_await respond(stream, http::status::forbidden, "forbidden", times_.clear_write);
    co_return;
  }
  // The websocket stream has timeouts of its own, and the earlier TCP deadline would otherwise cut
  // a long session.
  stream.expires_never();
  Link::Socket ws(std::move(stream));
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = times_.clear_write;
  // The websocket's idle limit and pings are off, since the link runs its own beat.
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  // The request has already been read from the socket, so it is passed in instead of being read
  // again.
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;

  auto link = std::make_shared<Link>(std::move(ws), times_);
  link->address = host;
  // The hook is stored in the link itself; a strong pointer here would keep the link alive
  // forever.
  std::weak_ptr<Link> weak = link;
  link->set_on_close([this, weak] {
    if (auto l = weak.lock()) link_closed(l);
  });
  {
    std::lock_guard lock(mu_);
    handshaking_.insert(link);
  }
  bool ok = co_await handshake(link);
  {
    std::lock_guard lock(mu_);
    handshaking_.erase(link);
  }
  if (ok) {
    link->touch();
    link->start_writer();
    link->start_beat(2);  // the key confirmation was beat 1
    {
      std::lock_guard lock(mu_);
      welcome_locked(link);
    }
    changed_later();
    co_await read_loop(link);
  }
  // Reached after a failed handshake as well as at the end of read_loop, so both paths close the
  // link.
  link->close();
}

// Returns true once the link may be welcomed, with device_id and klass set on it. The order is
// hello, hello_nest, hello_reveal, a sealed ping and pong, and then either the stored device or a
// pairing decision. On false, serve closes the link. No lock spans a co_await, because the
// coroutine can resume on another thread.
asio::awaitable<bool> Nest::handshake(std::shared_ptr<Link> link) {
  using namespace asio::experimental::awaitable_operators;
  auto hello = co_await link->read_clear("hello");
  if (!hello) co_return false;
  const Json& b = hello->body;
  auto name_it = b.find("name");
  if (name_it == b.end() || !name_it->is_string()) co_return false;
  std::string name = name_it->get<std::string>();
  // The same rule the member applies to its own name; it is checked again because the name is
  // shown to the owner and stored.
  if (!valid_name(name)) co_return false;
  auto device_static = unhex(b["device_static"], 32);
  auto commit = unhex(b["commit"], 32);
  auto ek = unhex(b["kem_key"], kKemKeySize);
  if (!device_static || !commit || !ek) co_return false;

  SecretBytes key;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, since start can replace static_ while this handshake is waiting.
    key = static_.clone();
  }
  auto hs = begin_nest(kLabel, key.view(), std::nullopt, *device_static, encapsulate_768, *commit,
                       *ek);
  if (!hs) co_return false;
  // Bodies are built before each co_await: GCC 12 mishandles braced temporaries there.
  Json hello_nest = Json::object();
  hello_nest["nest_static"] = hex_encode(hs->static_public);
  hello_nest["nest_ephemeral"] = hex_encode(hs->ephemeral_public);
  hello_nest["kem_ciphertext"] = hex_encode(hs->kem_ciphertext);
  if (!co_await link->write_clear("hello_nest", hello_nest)) co_return false;
  // The device sent its commitment before it saw the nest's ephemeral key and reveals its own only
  // now, so it could not pick that key to suit the answer.
  auto reveal = co_await link->read_clear("hello_reveal");
  if (!reveal) co_return false;
  auto device_ephemeral = unhex(reveal->body["device_ephemeral"], 32);
  if (!device_ephemeral) co_return false;
  auto keys = finish(*hs, *device_ephemeral);
  if (!keys) co_return false;
  // The nest seals with k2 and opens with k1.
  link->set_keys(keys->k2, keys->k1);

  // The device's static key travels in clear: only a pong sealed with K1 proves
  // the peer holds its private key.
  Json first_beat = Json::object();
  first_beat["seq"] = 1;
  if (!co_await link->write_sealed_now("ping", first_beat)) co_return false;
  auto pong = co_await link->read_sealed(times_.clear_read);
  if (!pong || pong->envelope.kind != "pong") co_return false;
  const Json& seq = pong->envelope.body["seq"];
  if (!seq.is_number_unsigned() || seq.get<std::uint64_t>() != 1) co_return false;
  link->touch();

  // The id is derived from the static key, so a device that keeps its key has the same id on each
  // visit.
  const std::string device_id = device_id_of(kLabel, *device_static);
  const std::string static_hex = hex_encode(*device_static);
  link->device_id = device_id;
  std::shared_ptr<Pairing> pairing;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    // The nest may have stopped during the key agreement, before this link was in any table that
    // stop closes.
    if (!enabled_) {
      link->close("closed");
      co_return false;
    }
    auto known = devices_.find(device_id);
    // A known device skips the owner's decision, so the full key is compared and not just the id.
    if (known != devices_.end() && known->second.static_hex == static_hex) {
      link->klass = known->second.klass;
      co_return true;
    }
    // One pairing waits at a time. "busy" records no cool-off, so the device may try again soon.
    if (pending_ || conns_.size() >= kMaxWelcomedForPairing) {
      busy = true;
    } else {
      pairing = std::make_shared<Pairing>(link->executor());
      pairing->device_id = device_id;
      pairing->name = name;
      pairing->code = keys->code;
      pairing->link = link;
      pending_ = pairing;
      tell_state_locked();
    }
  }
  if (busy) {
    Json denied = Json::object();
    denied["reason"] = "busy";
    co_await link->write_sealed_now("pair_denied", denied);
    co_return false;
  }
  if (changed_) changed_();
  const Json empty = Json::object();
  if (!co_await link->write_sealed_now("pair_pending", empty)) {
    // Without this, the pairing slot would stay taken and later devices would get "busy".
    clear_pending(pairing);
    co_return false;
  }

  // Refusal is the default, so running out of time or losing the link counts as a refusal.
  Decision decision{Decision::refuse, {}};
  if (!link->closed()) {
    asio::steady_timer limit(link->executor());
    limit.expires_after(times_.pairing);
    // The first of the three to finish cancels the others; index 0 is the decision, 1 the time
    // limit and 2 the link's closing.
    auto first = co_await (pairing->decided.async_receive(kTuple) || limit.async_wait(kTuple) ||
                           link->closed_signal().async_wait(kTuple));
    if (first.index() == 0) {
      auto& [ec, d] = std::get<0>(first);
      if (!ec) decision = d;
    }
  }
  // Frees the slot before the denial is written, so the next device need not wait for that write.
  clear_pending(pairing);
  if (decision.kind == Decision::abandoned) co_return false;
  {
    // Stop closed the link before its decision arrived: no refusal either.
    std::lock_guard lock(mu_);
    if (!enabled_ && link->closed()) co_return false;
  }
  if (decision.kind != Decision::accept) {
    {
      std::lock_guard lock(mu_);
      // Recorded by address, so other devices on the same host wait as well.
      busy_hosts_[link->address] = std::chrono::steady_clock::now() + times_.busy_after_refusal;
    }
    Json denied = Json::object();
    denied["reason"] = "refused";
    co_await link->write_sealed_now("pair_denied", denied);
    co_return false;
  }
  std::lock_guard lock(mu_);
  // The nest may have stopped after the owner accepted; the device is then not stored.
  if (!enabled_) co_return false;
  devices_[device_id] =
      Device{device_id, static_hex, name, decision.klass,
             rfc3339_local(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count())};
  keep_devices_locked();
  link->klass = decision.klass;
  co_return true;
}

// Handles sealed messages until one breaks the rules or the link ends; returning is how it has
// serve close the link.
asio::awaitable<void> Nest::read_loop(std::shared_ptr<Link> link) {
  for (;;) {
    auto got = co_await link->read_sealed(Millis(0));
    if (!got) co_return;
    const auto& env = got->envelope;
    if (env.kind.starts_with("hello")) co_return;
    link->touch();
    if (env.kind == "part") {
      auto d = env.body.find("data");
      if (d == env.body.end() || !d->is_string() || !valid_part_data(d->get_ref<const std::string&>()))
        co_return;
      std::lock_guard lock(mu_);
      auto c = cords_.find(link->cord);
      // link->cord is changed by other threads under mu_, so it is read under the lock. A part
      // without an open cord ends the link.
      if (link->cord.empty() || c == cords_.end() || c->second != link) co_return;
      page_(Json{{"op", "nest_part"}, {"cord", link->cord}, {"data", *d}});
    } else if (env.kind == "ping") {
      const Json& seq = env.body["seq"];
      if (!seq.is_number_unsigned()) co_return;
      link->enqueue("pong", Json{{"seq", seq}});
    } else if (env.kind == "pong") {
    } else if (env.kind == "wu_request") {
      rebear(link);
    } else {
      co_return;
    }
  }
}

// Returns false for text that is not for the nest and true for text it has taken, even if
// malformed or out of date. The prefix is matched byte for byte, so "op" must come first and
// without spaces.
bool Nest::hear(std::string_view text) {
  if (text.size() > kPageRequestMax || !text.starts_with(R"({"op":"nest_)")) return false;
  auto doc = home::parse_json(text);
  if (!doc || !doc->is_object()) return true;
  auto field = [&](std::string_view key) -> std::string {
    // A missing or non-string field gives "", which matches no token in the tables.
    const auto* v = doc->find(key);
    return v && v->is_string() ? v->text : std::string();
  };
  const std::string op = field("op");
  std::lock_guard lock(mu_);
  if (!enabled_) {
    if (op == "nest_probe") tell_state_locked();
    return true;
  }
  if (op == "nest_wu") {
    const std::string request = field("request");
    if (!home::is_lower_hex(request, 32)) return true;
    auto it = requests_.find(request);
    if (it == requests_.end()) return true;
    auto req = it->second;
    // The request is used up before the core is checked, so a token works once, whether the core
    // is good or not.
    requests_.erase(it);
    req->timer->cancel();
    const auto* pair = doc->find("pair");
    auto check = pair ? valid_pair(pair->raw) : PairCheck{};
    auto current = conns_.find(req->link->device_id);
    // The device may have reconnected while the page was working, so the core goes out only if
    // this link is still the current one.
    if (check.ok && current != conns_.end() && current->second == req->link && residing_()) {
      // Sends the page's own text unchanged, so numbers such as 1.50 reach the device as written.
      // It is queued before the cord opens, so the core goes ahead of any part.
      req->link->enqueue_text("wu", pair->raw);
      Member m{check.fingerprint, check.units};
      members_[req->link->device_id] = m;
      open_cord_locked(req->link, m);
    } else {
      req->link->close("unavailable");
    }
  } else if (op == "nest_refused") {
    auto it = requests_.find(field("request"));
    if (it != requests_.end()) {
      auto req = it->second;
      requests_.erase(it);
      req->timer->cancel();
      req->link->close("unavailable");
    }
  } else if (op == "nest_part") {
    auto it = cords_.find(field("cord"));
    const std::string data = field("data");
    // A bad part from the page is dropped and the link stays, whereas one from the device ends it
    // in read_loop.
    if (it != cords_.end() && valid_part_data(data)) it->second->enqueue("part", Json{{"data", data}});
  } else if (op == "nest_close") {
    auto it = cords_.find(field("cord"));
    if (it != cords_.end()) it->second->close("cut");
  } else if (op == "nest_probe") {
    tell_state_locked();
  }
  return true;
}

}  // namespace quorvel::nest
