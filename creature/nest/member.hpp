#pragma once
// The member client: finds the nest (or takes the address it was given),
// runs the member's side of the key agreement, pins the nest on the first
// welcome and carries the member core and the cord's parts between the nest
// and the member page. It retries with a back-off until it is stopped or
// reaches a final state ("refused", "forgotten", "pinned").
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "creature/nest/link.hpp"
#include "creature/nest/times.hpp"

namespace quorvel::nest {

inline constexpr std::string_view kMemberFallbackName = "membro";
inline constexpr std::string_view kPartRefused = "nest: part refused";
inline constexpr std::string_view kNotConnected = "nest: not connected";

// The member store of the home: the static key and the pinned nest fingerprint.
struct MemberStore {
  std::function<Result<SecretBytes>()> member_key;
  std::function<Result<std::string>()> member_nest;              // "" when none
  std::function<Result<void>(std::string_view)> keep_member_nest;  // "" removes it
};

// What the member tells its page; every call is made on the Run thread.
struct MemberPeer {
  std::function<void(const std::string& state, const std::string& detail)> state;
  std::function<void(const std::string& pair_json)> wu;
  std::function<void(const std::string& fingerprint)> member;
  std::function<void(const std::string& data)> part;
  std::function<void()> gone;
};

// The computer's host name, or "membro" when it cannot be read or is not a valid name.
std::string member_computer_name();

// The back-off wait after `previous` (none: the first wait).
Millis next_backoff(std::optional<Millis> previous, const NestTimes& times);

class Member {
 public:
  // An empty address browses for the nest; a name failing valid_name becomes "membro".
  Member(MemberStore store, MemberPeer peer, std::string name, std::string address,
         NestTimes times = default_nest_times());
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  const std::string& name() const { return name_; }

  // The session loop on the calling thread; returns when stopped or after a final state.
  void run();
  // Closes the current link with "closed" and waits until run has ended.
  void stop();

  // Queues one part for the nest: kPartRefused or kNotConnected.
  Result<void> part(std::string_view data);
  // When linked: asks the nest for a new member core.
  void need_wu();
  // When linked: closes the link with "cut".
  void cut();

 private:
  struct Outcome {
    std::string final_state;  // empty: the session just ended
  };
  asio::awaitable<void> loop();
  asio::awaitable<Outcome> session();
  asio::awaitable<Outcome> linked(std::shared_ptr<Link> link, std::string code,
                                  std::string fingerprint, bool pinned);
  std::shared_ptr<Link> current();

  MemberStore store_;
  MemberPeer peer_;
  std::string name_;
  std::string address_;
  NestTimes times_;

  asio::io_context io_;
  std::atomic<bool> stopping_{false};
  asio::steady_timer wait_{io_};  // the back-off; cancelled by stop
  std::shared_ptr<beast::tcp_stream> dialing_;  // only on the run thread

  std::mutex mu_;  // guards conn_ and the run flags
  std::shared_ptr<Link> conn_;     // from the keys on: parts and the page's requests
  std::shared_ptr<Link> opening_;  // any stage of a session, for stop
  bool running_ = false, done_ = false;
  std::condition_variable done_cv_;
};

}  // namespace quorvel::nest
