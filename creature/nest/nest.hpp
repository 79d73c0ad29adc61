#pragma once
// The nest: the creature window's server side of pairing. It listens for
// websocket links on /nest, announces itself, runs the key agreement, asks the
// user about new devices, keeps the paired ones in nest-devices.json, and
// relays member cores and cord parts between the page and the members.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "creature/nest/link.hpp"
#include "creature/nest/mdns.hpp"
#include "creature/nest/times.hpp"

namespace quorvel::nest {

inline constexpr std::size_t kMaxSockets = 20;
inline constexpr std::size_t kMaxSocketsPerHost = 4;
inline constexpr std::size_t kMaxWelcomedForPairing = 16;
inline constexpr std::size_t kHeaderMax = 8192;
inline constexpr std::size_t kPageRequestMax = 4198400;
inline constexpr std::size_t kPairMax = 4190208;

// The nest store of the home: the static key and the device list.
struct NestStore {
  std::function<Result<SecretBytes>()> nest_key;
  std::function<Result<std::string>()> nest_devices;  // "[]" when missing
  std::function<Result<void>(std::string_view)> keep_nest_devices;
};

struct Device {
  std::string device_id;
  std::string static_hex;
  std::string name;
  std::string klass;  // "owner" or "family"
  std::string accepted_at;
};

// Not empty, UTF-8, at most 64 code points, each a letter, mark, number,
// punctuation, symbol or the ASCII space.
bool valid_name(std::string_view name);
// "2026-12-16T09:30:00-03:00", or "Z" when the local offset is zero.
std::string rfc3339_local(std::int64_t unix_seconds);
// The device list read leniently: anything but an array of devices is empty.
std::vector<Device> parse_devices(std::string_view text);
std::string write_devices(const std::vector<Device>& devices);

struct PairCheck {
  std::string fingerprint, units;
  bool ok = false;
};
PairCheck valid_pair(std::string_view pair);

class Nest {
 public:
  using Page = std::function<void(const Json&)>;
  Nest(NestStore store, Page page, std::function<void()> changed,
       std::function<bool()> residing, NestTimes times = default_nest_times());
  ~Nest();
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;

  // Before Start: the listen address ("0.0.0.0:0" by default) and no announcer.
  void set_listen(std::string address);
  void set_quiet(bool quiet);

  Result<void> start();
  void stop();
  void tick();
  bool enabled();
  // The listener's port while started (0 otherwise).
  std::uint16_t port();

  struct PendingInfo {
    std::string device_id, name, code;
  };
  std::optional<PendingInfo> pending();
  void decide(std::string_view device_id, bool accept, std::string_view klass);
  std::vector<Device> devices();
  void forget(std::string_view device_id);
  // True when the text was a nest operation of the page.
  bool hear(std::string_view text);
  void overflow(std::string_view cord);

 private:
  struct Decision {
    enum Kind { accept, refuse, abandoned } kind = refuse;
    std::string klass;
  };
  struct Pairing;
  struct BearRequest;
  struct Member {
    std::string fingerprint, units;
  };

  asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<bool> handshake(std::shared_ptr<Link> link);
  asio::awaitable<void> read_loop(std::shared_ptr<Link> link);
  void release(const std::string& host);
  void link_closed(const std::shared_ptr<Link>& link);
  void welcome_locked(const std::shared_ptr<Link>& link);
  void bear_locked(const std::shared_ptr<Link>& link);
  void open_cord_locked(const std::shared_ptr<Link>& link, const Member& member);
  void revoke_locked(const std::string& device_id);
  void rebear(const std::shared_ptr<Link>& link);
  void tell_state_locked();
  void clear_pending(const std::shared_ptr<Pairing>& p);
  void keep_devices_locked();
  std::vector<Device> devices_locked() const;
  void changed_later();
  std::string token();

  NestStore store_;
  Page page_;
  std::function<void()> changed_;
  std::function<bool()> residing_;
  NestTimes times_;

  // Destroyed first, by hand: pending coroutines hold links and counts of this nest.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  bool enabled_ = false;
  bool quiet_ = false;
  std::string listen_ = "0.0.0.0:0";
  SecretBytes static_;
  std::string fingerprint_;
  std::map<std::string, Device> devices_;
  std::shared_ptr<Pairing> pending_;
  std::map<std::string, std::shared_ptr<Link>> conns_;
  std::map<std::string, std::shared_ptr<Link>> cords_;
  std::map<std::string, std::shared_ptr<BearRequest>> requests_;
  std::map<std::string, Member> members_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> absent_;
  std::map<std::string, std::size_t> addresses_;
  std::map<std::string, std::chrono::steady_clock::time_point> busy_hosts_;
  std::set<std::shared_ptr<Link>> handshaking_;
  std::size_t sockets_ = 0;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::unique_ptr<mdns::Announcer> announcer_;
};

}  // namespace quorvel::nest
