/*
 * Checks what the pump refuses, what an end cuts off and the order in which messages come out. The
 * first two cases run on one thread, so wake-ups and handled messages can be counted exactly. In
 * the last, the test thread plays the window thread while others post.
 */
#include "creature/shell/window_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace quorvel::shell {
namespace {

TEST(WindowPump, DropsBeforeReadyAndRefusesAfterEnd) {
  WindowPump pump;
  std::vector<std::uint64_t> seen;
  int wakes = 0;
  pump.attach([&](WindowMessage, std::uint64_t w) { seen.push_back(w); }, [&] { ++wakes; });
  EXPECT_FALSE(pump.post(WindowMessage::reply, 1));
  pump.set_ready();
  EXPECT_TRUE(pump.post(WindowMessage::reply, 2));
  EXPECT_TRUE(pump.post(WindowMessage::reply, 3));
  EXPECT_EQ(wakes, 1);  // one wake-up per batch
  pump.drain();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 3}));
  pump.post(WindowMessage::reply, 4);
  pump.end();
  EXPECT_FALSE(pump.post(WindowMessage::reply, 5));
  // `end` emptied the queue, so message 4, though accepted, does not reach the handler.
  pump.drain();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(WindowPump, EndInsideADrainDropsTheRest) {
  WindowPump pump;
  std::vector<WindowMessage> seen;
  pump.attach(
      [&](WindowMessage m, std::uint64_t) {
        seen.push_back(m);
        // `drain` calls the handler without holding its lock, so `end` can take it here. The reply
        // is already in the batch; the check before the next message stops it.
        if (m == WindowMessage::destroy) pump.end();
      },
      [] {});
  pump.set_ready();
  pump.post(WindowMessage::destroy);
  pump.post(WindowMessage::reply, 1);
  pump.drain();
  EXPECT_EQ(seen, (std::vector<WindowMessage>{WindowMessage::destroy}));
}

// Several threads post while the window thread drains: every message arrives
// once, each thread's in its own order.
TEST(WindowPump, ManyThreadsKeepTheirOrder) {
  WindowPump pump;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::atomic<int> total{0};
  pump.attach(
      [&](WindowMessage, std::uint64_t w) {
        // The high half is the posting thread, the low half its counter: thread 2 with i = 5 sends
        // 0x200000005, so 5 goes to got[2].
        got[w >> 32].push_back(w & 0xffffffff);
        ++total;
      },
      [&] {
        std::lock_guard<std::mutex> g(mu);
        woken = true;
        cv.notify_one();
      });
  pump.set_ready();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) pump.post(WindowMessage::output, (std::uint64_t(t) << 32) | std::uint64_t(i));
    });
  while (total.load() < kThreads * kEach) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::milliseconds(50), [&] { return woken; });
    woken = false;
    // The wake callback takes this mutex while the pump's is held, so it must be free before
    // `drain` takes the pump's, or the two could deadlock.
    g.unlock();
    pump.drain();
  }
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], std::uint64_t(i));
  }
}

}  // namespace
}  // namespace quorvel::shell
