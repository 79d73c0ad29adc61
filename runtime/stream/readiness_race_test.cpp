// Readiness changes racing the wake-up scheduling: whatever the interleaving,
// the retry timer ends armed exactly when the page is ready and work is due.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/stream/emission.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/testing/stream_testing.hpp"

namespace quorvel::stream {
namespace {

// Keeps the timer's current state (armed or not) instead of a record.
class StateRetry final : public RetryHooks {
 public:
  Result<void> arm(std::int64_t) override {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = true;
    return {};
  }
  void disarm() override {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = false;
  }
  bool armed() const {
    std::lock_guard<std::mutex> g(mu_);
    return armed_;
  }

 private:
  mutable std::mutex mu_;
  bool armed_ = false;
};

TEST(ReadinessRace, TimerFollowsTheLastReadinessWhateverTheInterleaving) {
  testing::CoreFixture f;
  auto timer = std::make_shared<StateRetry>();
  f.core->retry = timer;
  Json frame = Json::object({{"type", "pending.action"}, {"id", "p1"}, {"reason", "wait"}, {"n", 1}});
  ASSERT_TRUE(record_emission_debt(*f.store, frame, kAckPending, f.clock).ok());
  const int rounds = std::getenv("QUORVEL_STRESS") ? 2000 : 300;
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    std::atomic<int> go{0};
    auto start = [&] {
      go.fetch_add(1);
      while (go.load() < 3) {
      }
    };
    std::thread off([&] {
      start();
      (void)set_stream_delivery_ready(*f.core, false);
    });
    std::thread on([&] {
      start();
      (void)set_stream_delivery_ready(*f.core, true);
    });
    std::thread schedule([&] {
      start();
      (void)schedule_retry_wakeup(*f.core);
    });
    off.join();
    on.join();
    schedule.join();
    if (timer->armed() != f.core->page_ready().load()) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << rounds << " rounds";
}

}  // namespace
}  // namespace quorvel::stream
