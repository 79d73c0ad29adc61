#pragma once
// Test helpers: a member computer in the test's process, its store in memory,
// and everything it tells its page, waited for by predicate.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/random.hpp"
#include "creature/nest/member.hpp"
#include "creature/nest/page_log_testing.hpp"

namespace quorvel::nest {

// Everything the member tells its page, in order, waited for by predicate.
class Seen {
 public:
  MemberPeer peer() {
    return MemberPeer{
        [this](const std::string& s, const std::string& d) { add({"state", s, d}); },
        [this](const std::string& pair) { add({"wu", pair, ""}); },
        [this](const std::string& fp) { add({"member", fp, ""}); },
        [this](const std::string& data) { add({"part", data, ""}); },
        [this] { add({"gone", "", ""}); }};
  }
  struct Event {
    std::string what, a, b;
  };
  // Index of the first event at or after `from` matching, or -1 after a minute.
  int wait(const std::string& what, const std::string& a = "", std::size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (std::size_t i = from; i < all_.size(); ++i)
        if (all_[i].what == what && (a.empty() || all_[i].a == a)) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  Event at(int i) {
    std::lock_guard lock(mu_);
    return all_.at(static_cast<std::size_t>(i));
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  std::size_t count(const std::string& what, const std::string& a) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& e : all_) n += e.what == what && e.a == a;
    return n;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
};

// One member computer: its store in memory, its peer log and its Run thread.
struct Computer {
  SecretBytes key = random_secret(32);
  MemoryFile pin;
  Seen seen;
  std::unique_ptr<Member> member;
  std::thread thread;
  std::atomic<bool> ran{false};

  void make(std::string address, std::string name, NestTimes times) {
    MemberStore store{[this]() -> Result<SecretBytes> { return key.clone(); }, pin.reader(),
                      pin.writer()};
    member = std::make_unique<Member>(store, seen.peer(), std::move(name), std::move(address), times);
  }
  void start() {
    thread = std::thread([this] {
      member->run();
      ran = true;
    });
  }
  std::string pinned() { return pin.get(); }
  ~Computer() {
    if (member) member->stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace quorvel::nest
