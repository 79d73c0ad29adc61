/*
 * Both sides of finding a nest on the local network over multicast DNS. Announcer::start opens the
 * socket, joins the group on the usable interfaces and launches two threads: one multicasts the
 * record set three times, the other answers queries through answer_query. Both take their records
 * from record_set, with a service description fixed at start and an address list fetched anew each
 * time. stop() joins the threads before it sends the goodbye and closes the socket. browse is the
 * asking side: it queries each interface, gathers responses until its deadline and lets found_in
 * join their records into nests.
 */
#include "creature/nest/mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace quorvel::nest::mdns {
namespace {

constexpr std::uint16_t kFlagsAnswer = dns::kFlagResponse | dns::kFlagAuthoritative;

Ipv4 ipv4_of(const sockaddr* sa) {
  Ipv4 out{};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) std::memcpy(out.data(), &in6->sin6_addr.s6_addr[12], 4);
  }
  return out;
}

bool is_ipv4(const sockaddr* sa) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) return true;
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// Addresses (network order) of up, multicast, non-loopback IPv4 interfaces.
std::vector<std::uint32_t> multicast_interfaces() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

// The port is converted to network order here; the address bytes are in that order already and are
// copied as they are.
sockaddr_in endpoint(const Ipv4& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.data(), 4);
  return sa;
}

// Best effort: the result is dropped, so a failed send on one interface does not keep a loop from
// going on to the next.
void send_to(int fd, const Bytes& b, const sockaddr_in& to) {
  (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A socket has one outgoing multicast interface at a time, so this is called before each multicast
// send in a loop over interfaces.
void set_multicast_if(int fd, std::uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

void set_multicast_basics(int fd) {
  // With loopback on, programs on this same computer hear the packets too, the sending announcer
  // included; answer_query drops those because they are responses.
  unsigned char ttl = 255, loop = 1;
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

}  // namespace

Names names_of(std::string_view fingerprint) {
  // Only the first eight characters go into the label, so fingerprints that share them share their
  // names; the whole fingerprint travels in the TXT record. A shorter fingerprint is used as it
  // is.
  std::string label = "brindlow-" + std::string(fingerprint.substr(0, 8));
  return {std::string(kService), label + "." + std::string(kService), label + ".local."};
}

bool is_home_address(const Ipv4& a) {
  // The mask keeps the upper four bits of the second byte: 31 & 0xF0 is 16, so 172.31.x.x passes,
  // while 32 & 0xF0 is 32 and 172.32.x.x does not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

std::vector<Ipv4> home_addresses() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!is_ipv4(i->ifa_addr)) continue;
    Ipv4 a = ipv4_of(i->ifa_addr);
    if (is_home_address(a)) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

dns::Message record_set(const Service& s, const std::vector<Ipv4>& addresses, std::uint32_t ttl) {
  dns::Message m;
  m.flags = kFlagsAnswer;
  // The flush bit tells caches to replace what they hold for a name. It goes on the records this
  // nest alone owns; the PTR name is shared by all nests, and flushing it would push the others
  // out of caches.
  const std::uint16_t flush = dns::kClassIn | dns::kCacheFlush;
  // The records form a chain that found_in follows: PTR leads from service to instance, SRV from
  // instance to host and port, and the A records from host to addresses.
  dns::Record ptr{.name = s.names.service, .type = dns::kTypePtr, .klass = dns::kClassIn,
                  .ttl = ttl, .target = s.names.instance};
  dns::Record srv{.name = s.names.instance, .type = dns::kTypeSrv, .klass = flush, .ttl = ttl,
                  .target = s.names.host, .port = s.port};
  dns::Record txt{.name = s.names.instance, .type = dns::kTypeTxt, .klass = flush, .ttl = ttl,
                  .texts = {"v=1", "fp=" + s.fingerprint}};
  m.answers = {ptr, srv, txt};
  for (const auto& a : addresses) {
    // Addresses outside the home ranges are left out, so the result can hold just PTR, SRV and
    // TXT.
    if (!is_home_address(a)) continue;
    m.answers.push_back(dns::Record{.name = s.names.host, .type = dns::kTypeA, .klass = flush,
                                    .ttl = ttl, .address = a});
  }
  return m;
}

std::optional<Answer> answer_query(ByteView datagram, const Service& s,
                                   const std::vector<Ipv4>& addresses, std::uint16_t from_port) {
  auto q = dns::decode_query(datagram);
  // Undecodable datagrams and responses get no answer; without the second test announcers would
  // react to each other's packets.
  if (!q || q->response()) return std::nullopt;
  bool asked = false;
  for (const auto& question : q->questions) {
    // One matching question is enough, and its type and class are not looked at: the asker gets
    // the whole record set either way.
    if (question.name == s.names.service || question.name == s.names.instance ||
        question.name == s.names.host) {
      asked = true;
      break;
    }
  }
  if (!asked) return std::nullopt;
  // A query sent from port 5353 comes from a full multicast DNS participant, so the answer goes to
  // the group with ID 0 and the long TTL.
  if (from_port == kPort) return Answer{record_set(s, addresses, kAnnounceTtl), true};
  Answer a{record_set(s, addresses, kUnicastTtl), false};
  // Any other source port marks a plain DNS client, which matches a reply by its ID and question,
  // so both are copied from the query.
  a.message.id = q->id;
  a.message.questions = q->questions;
  // Plain clients would take the flush bit as part of the class, so it is cleared: 0x8001 becomes
  // 0x0001.
  for (auto& r : a.message.answers) r.klass &= static_cast<std::uint16_t>(~dns::kCacheFlush);
  return a;
}

std::vector<FoundNest> found_in(const std::vector<dns::Message>& responses) {
  struct Filed {
    std::optional<std::pair<std::uint16_t, std::string>> srv;  // port, target
    std::vector<Ipv4> addresses;
    std::string fingerprint;
  };
  // Records are filed by owner name over all messages first, so SRV, TXT and A may arrive in any
  // order and in separate packets. The sorted map also makes the result come out in name order.
  std::map<std::string, Filed> by_name;
  for (const auto& m : responses) {
    if (!m.response()) continue;
    for (const auto* list : {&m.answers, &m.additionals}) {
      for (const auto& r : *list) {
        auto& f = by_name[r.name];
        if (r.type == dns::kTypeSrv) {
          // A later SRV for the same name replaces the earlier one.
          f.srv = {r.port, r.target};
        } else if (r.type == dns::kTypeA) {
          // The same answer comes once per interface the query went out on.
          if (is_home_address(r.address) &&
              std::find(f.addresses.begin(), f.addresses.end(), r.address) == f.addresses.end())
            f.addresses.push_back(r.address);
        } else if (r.type == dns::kTypeTxt) {
          // A fingerprint counts only at exactly 16 characters: 3 for "fp=" plus 16 makes 19.
          // Other texts, such as "v=1", are passed over.
          for (const auto& t : r.texts)
            if (t.size() == 19 && t.starts_with("fp=")) f.fingerprint = t.substr(3);
        }
      }
    }
  }
  std::vector<FoundNest> out;
  for (const auto& [name, f] : by_name) {
    // Host names have entries here too, but without an SRV record they are skipped; so is an
    // instance with port 0 or no fingerprint.
    if (!f.srv || f.srv->first == 0 || f.fingerprint.empty()) continue;
    // The addresses are filed under the SRV target, not under the instance. A nest with two
    // addresses yields two entries with equal port and fingerprint.
    auto target = by_name.find(f.srv->second);
    if (target == by_name.end()) continue;
    for (const auto& a : target->second.addresses) out.push_back({a, f.srv->first, f.fingerprint});
  }
  return out;
}

dns::Message browse_query() {
  dns::Message m;
  m.questions = {{std::string(kService), dns::kTypePtr, dns::kClassIn}};
  return m;
}

std::unique_ptr<Announcer> Announcer::start(std::uint16_t port, std::string fingerprint,
                                            AddressSource addresses) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Binding to the wildcard address lets one socket receive from all joined interfaces. The reuse
  // options above must be set before the bind, so that port 5353 can be shared with other
  // responders.
  sockaddr_in any = endpoint({0, 0, 0, 0}, kPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Announcer> a(new Announcer());
  for (auto addr : multicast_interfaces()) {
    ip_mreq mreq{};
    std::memcpy(&mreq.imr_multiaddr, kGroup.data(), 4);
    mreq.imr_interface.s_addr = addr;
    // An interface that refuses the membership is just left out; joined_ is also the list that
    // later sends go through.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0)
      a->joined_.push_back(addr);
  }
  // fd_ is still -1 on this path, so the destructor of the half-built object sends no goodbye and
  // does not close the socket a second time.
  if (a->joined_.empty() || ::pipe2(a->wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return nullptr;
  }
  set_multicast_basics(fd);
  a->fd_ = fd;
  // Braced initializers run left to right, so names_of reads the fingerprint before it is moved
  // away.
  a->service_ = {names_of(fingerprint), port, std::move(fingerprint)};
  a->addresses_ = std::move(addresses);
  // The threads start last because they use the fields set above without a lock.
  a->listener_ = std::thread([p = a.get()] { p->listen(); });
  a->announcer_ = std::thread([p = a.get()] { p->announce(); });
  return a;
}

Announcer::~Announcer() { stop(); }

void Announcer::send_multicast(std::uint32_t ttl) {
  auto wire = dns::encode(record_set(service_, addresses_(), ttl));
  if (!wire) return;
  auto to = endpoint(kGroup, kPort);
  // The packet is encoded once and the same bytes go out on each joined interface.
  for (auto addr : joined_) {
    set_multicast_if(fd_, addr);
    send_to(fd_, *wire, to);
  }
}

void Announcer::announce() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex_);
  // Each wait counts from the end of the previous send, so the rounds go out at about 0, 1 and 3
  // seconds. The lock is released while sending, so that stop() can set the flag meanwhile.
  for (auto wait : {0s, 1s, 2s}) {
    if (cv_.wait_for(lock, wait, [&] { return stopping_; })) return;
    lock.unlock();
    send_multicast(kAnnounceTtl);
    lock.lock();
  }
}

void Announcer::listen() {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    // The second descriptor is the pipe that stop() writes to; it ends a poll that otherwise has
    // no timeout.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n <= 0) continue;
    // The sender's port picks the form of the answer, and the address list is read again for this
    // datagram, so address changes show up without a restart.
    auto answer = answer_query(ByteView(buf.data(), static_cast<std::size_t>(n)), service_,
                               addresses_(), ntohs(from.sin_port));
    if (!answer) continue;
    auto wire = dns::encode(answer->message);
    if (!wire) continue;
    if (answer->multicast) {
      auto to = endpoint(kGroup, kPort);
      for (auto addr : joined_) {
        set_multicast_if(fd_, addr);
        send_to(fd_, *wire, to);
      }
    } else {
      send_to(fd_, *wire, from);
    }
  }
}

void Announcer::stop() {
  // Later calls do nothing, and a call made while the first is at work waits for it to finish, so
  // the destructor can follow an explicit stop().
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so announce() cannot test the flag, miss the notification and then
      // sleep out its wait.
      stopping_ = true;
    }
    cv_.notify_all();
    if (announcer_.joinable()) announcer_.join();
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) {
      // Sent after both threads are joined, so no announcement with a live TTL can follow the
      // goodbye and undo it. It needs fd_ still open.
      send_multicast(0);
      ::close(fd_);
      fd_ = -1;
    }
    for (int& w : wake_)
      if (w >= 0) ::close(w), w = -1;
  });
}

std::vector<FoundNest> browse(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Port 0 lets the system pick a free port. As it is not 5353, an Announcer answers straight to
  // this socket, which therefore need not join the group.
  sockaddr_in any = endpoint({0, 0, 0, 0}, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return {};
  }
  set_multicast_basics(fd);
  auto wire = dns::encode(browse_query());
  bool sent = false;
  auto to = endpoint(kGroup, kPort);
  for (auto addr : multicast_interfaces()) {
    set_multicast_if(fd, addr);
    sent |= ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0;
  }
  std::vector<dns::Message> responses;
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // If no interface took the query the loop is skipped and the result is empty at once. Otherwise
  // it runs to the deadline even after a nest has answered, so that slower ones are found as well.
  while (sent) {
    if (cancel && cancel->load()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short polls so a cancel is seen soon.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    // A timeout or an interrupted poll goes back to the top, where cancel and deadline are tested
    // again.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto m = dns::decode(ByteView(buf.data(), static_cast<std::size_t>(n)));
    if (m && m->response()) responses.push_back(std::move(*m));
  }
  ::close(fd);
  return found_in(responses);
}

}  // namespace quorvel::nest::mdns
