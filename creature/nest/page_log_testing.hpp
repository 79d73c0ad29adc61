#pragma once
// Test support: what the nest tells the page, waited for by predicate.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::nest {

// What the nest tells the page, waited for by predicate.
class PageLog {
 public:
  void add(const Json& j) {
    std::lock_guard lock(mu_);
    all_.push_back(j);
    cv_.notify_all();
  }
  // The first message at or after `from` with this op (and the check), or null.
  Json wait(const std::string& op, std::function<bool(const Json&)> check = {},
            std::size_t* from = nullptr) {
    std::unique_lock lock(mu_);
    std::size_t start = from ? *from : 0;
    Json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (std::size_t i = start; i < all_.size(); ++i)
        if (all_[i]["op"] == op && (!check || check(all_[i]))) {
          found = all_[i];
          if (from) *from = i + 1;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> ops_since(std::size_t from) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < all_.size(); ++i) out.push_back(all_[i]["op"]);
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> all_;
};

// A file of a home kept in memory: read and written under a lock, writes counted.
class MemoryFile {
 public:
  explicit MemoryFile(std::string text = {}) : text_(std::move(text)) {}
  std::function<Result<std::string>()> reader() {
    return [this]() -> Result<std::string> { return get(); };
  }
  std::function<Result<void>(std::string_view)> writer() {
    return [this](std::string_view t) -> Result<void> {
      std::lock_guard lock(mu_);
      text_ = std::string(t);
      ++writes_;
      return {};
    };
  }
  std::string get() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Set by the test itself: not counted as a write.
  void set(std::string t) {
    std::lock_guard lock(mu_);
    text_ = std::move(t);
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

}  // namespace quorvel::nest
