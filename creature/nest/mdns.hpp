#pragma once
// Multicast DNS service discovery for the nest: the announcer a started nest
// runs, and the one-shot browse of a member that has no nest address.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "creature/nest/dns.hpp"

namespace quorvel::nest::mdns {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::string_view kService = "_quorvel-brindlow._tcp.local.";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr Ipv4 kGroup{224, 0, 0, 251};
inline constexpr std::uint32_t kAnnounceTtl = 120;
inline constexpr std::uint32_t kUnicastTtl = 10;
inline constexpr std::size_t kReceiveBuffer = 9000;

struct Names {
  std::string service, instance, host;
};
Names names_of(std::string_view fingerprint);

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16).
bool is_home_address(const Ipv4& a);
// The computer's home addresses, in the order the system lists them (read each time).
std::vector<Ipv4> home_addresses();

struct Service {
  Names names;
  std::uint16_t port = 0;
  std::string fingerprint;
};

// PTR, SRV, TXT and one A per address, as one response with ID 0 (QR, AA).
dns::Message record_set(const Service& s, const std::vector<Ipv4>& addresses, std::uint32_t ttl);

struct Answer {
  dns::Message message;
  bool multicast = false;  // else unicast to the asker
};
// What a query from `from_port` gets: nothing unless a question names the
// service, the instance or the host exactly (letter case included).
std::optional<Answer> answer_query(ByteView datagram, const Service& s,
                                   const std::vector<Ipv4>& addresses, std::uint16_t from_port);

struct FoundNest {
  Ipv4 address{};
  std::uint16_t port = 0;
  std::string fingerprint;
  bool operator==(const FoundNest&) const = default;
};
// The nests named by the responses a browse collected.
std::vector<FoundNest> found_in(const std::vector<dns::Message>& responses);
// The browse query: ID 0, no flags, one question (service, PTR, IN).
dns::Message browse_query();

class Announcer {
 public:
  using AddressSource = std::function<std::vector<Ipv4>()>;
  // None when port 5353 cannot be bound or no interface joins the group.
  static std::unique_ptr<Announcer> start(std::uint16_t port, std::string fingerprint,
                                          AddressSource addresses = home_addresses);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  // Once only: ends the tasks, sends the goodbye (TTL 0), closes the socket.
  void stop();

 private:
  Announcer() = default;
  void send_multicast(std::uint32_t ttl);
  void listen();
  void announce();

  Service service_;
  AddressSource addresses_;
  std::vector<std::uint32_t> joined_;  // interface addresses, network order
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::once_flag stop_once_;
  std::thread listener_, announcer_;
};

// Sends one query on every up, multicast, non-loopback IPv4 interface and
// collects answers until `timeout` has passed or `cancel` turns true.
std::vector<FoundNest> browse(std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancel = nullptr);

}  // namespace quorvel::nest::mdns
