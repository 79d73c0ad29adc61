#include "creature/shell/resource_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <thread>

#include "creature/home/test_support.hpp"
#include "creature/shell/dead_space_timer.hpp"

namespace quorvel::shell {
namespace {

using home::testing::TestHome;

// Stands in for the window thread: notifications are queued and completed here.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint64_t> posted;
  // Declared after `mu`, `cv` and `posted` and therefore destroyed before them: its destructor
  // waits for threads whose notify still uses all three.
  ResourceQueue queue;
  std::vector<std::optional<home::HttpReply>> answers;

  // Runs on the job's thread, hence the lock around `posted`.
  ResourceQueue::Notify notify() {
    return [this](std::uint64_t n) {
      std::lock_guard<std::mutex> g(mu);
      posted.push_back(n);
      cv.notify_all();
    };
  }
  // Runs on whichever thread calls complete() or close(), here the test's own, so `answers` needs
  // no lock.
  ResourceQueue::Finish finish() {
    return [this](std::optional<home::HttpReply> r) { answers.push_back(std::move(r)); };
  }
  void pump_one() {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return !posted.empty(); }));
    auto n = posted.front();
    posted.pop_front();
    // Released before completing, so job threads can go on posting meanwhile.
    g.unlock();
    queue.complete(n);
  }
};

// The order of the members matters: the host is built from the home and the front files, and
// `window` comes from the host.
struct Routes {
  TestHome t;
  home::FrontFiles front{{"index.html", "<html>"}};
  home::Host host{*t.home, front};
  std::shared_ptr<const home::Routes> window = host.window();
};

home::HttpRequest get(std::string path) { return home::HttpRequest{"GET", std::move(path), {}, {}}; }

TEST(ResourceQueue, SixtyFiveJobsAndClose) {
  Routes r;
  Window w;
  // The home's lock holds every ground request in its handler.
  r.t.home->mutex().lock();
  // Takes all 64 places; the next start must fail even though it asks for a different route.
  for (std::size_t i = 0; i < kResourceJobs; ++i)
    ASSERT_TRUE(w.queue.start(r.window, get("/ground"), w.finish(), w.notify()));
  EXPECT_FALSE(w.queue.start(r.window, get("/health"), w.finish(), w.notify()));
  r.t.home->mutex().unlock();
  // A job keeps its place until it is completed, even after its handler has ended. Completing one
  // leaves 63 open, so exactly one more start succeeds below.
  w.pump_one();
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0]->status, 200);
  EXPECT_TRUE(w.queue.start(r.window, get("/health"), w.finish(), w.notify()));
  EXPECT_FALSE(w.queue.start(r.window, get("/health"), w.finish(), w.notify()));

  // Closing answers the open jobs with no reply; late results are dropped.
  std::size_t open = w.queue.open_jobs();
  w.queue.close();
  // The one reply pumped earlier plus an empty answer for each of the 64 jobs open at the close.
  EXPECT_EQ(w.answers.size(), 1 + open);
  for (std::size_t i = 1; i < w.answers.size(); ++i) EXPECT_FALSE(w.answers[i].has_value());
  EXPECT_FALSE(w.queue.start(r.window, get("/health"), w.finish(), w.notify()));
  // Gives the remaining handlers time to end, so that their late results meet a closed queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(w.mu);
  // These numbers belong to jobs that close() already answered, so completing them must add no
  // answer.
  for (auto n : w.posted) w.queue.complete(n);
  EXPECT_EQ(w.answers.size(), 1 + open);
}

TEST(ResourceQueue, ReplyWriterAndBridgeRules) {
  home::HttpReply a;
  a.write("x");
  EXPECT_EQ(a.status, 200);
  home::HttpReply b;
  b.write_header(404);
  b.write_header(404);
  b.write_header(500);
  // The first status written stays; the later 500 does not replace it.
  EXPECT_EQ(b.status, 404);
  home::HttpReply c;
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(c.body.empty());

  // 192 * 1024 * 1024 is 201326592. The scheme and host are left out when the path is matched.
  EXPECT_EQ(bridge_body_limit("PUT", "brindlow://app/database/x"), 201326592u);
  EXPECT_EQ(bridge_body_limit("put", "/database/x"), 16777216u);
  EXPECT_EQ(bridge_body_limit("POST", "/database/x"), 16777216u);
  EXPECT_EQ(bridge_body_limit("PUT", "/memory"), 16777216u);
  EXPECT_EQ(canonical_header_name("x-brindlow-key"), "X-Brindlow-Key");
  EXPECT_EQ(canonical_header_name("CONTENT-type"), "Content-Type");
  auto e = bridge_error(503, "window closed");
  EXPECT_EQ(e.body, "window closed\n");
  EXPECT_EQ(*e.header("X-Content-Type-Options"), "nosniff");
}

TEST(ResourceQueue, ReadContentUntilAZeroRead) {
  // A source that gives short pieces: the body ends only at a read of 0.
  auto source = [](std::string data, std::size_t piece, bool fail_at_end) {
    // The position sits behind a shared pointer because the returned function holds its captures
    // as constants, and copies of it must advance together.
    auto pos = std::make_shared<std::size_t>(0);
    return [=](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min({n, piece, data.size() - *pos});
      if (k == 0 && fail_at_end) return fail("READ_FAILED");
      std::memcpy(buf, data.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  std::string big(200000, 'b');
  // Puts a different letter at every thousandth byte, so a lost or swapped piece would change the
  // body and not only its length.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  // The sizes lie at the limit and one byte over it. 65536 bytes fill one read exactly, and only
  // the following read of 0 ends the body.
  struct Case {
    std::size_t size, piece, limit;
    bool ok;
  } cases[] = {{0, 10, 100, true},          {200000, 1000, 200000, true}, {200000, 65536, 200000, true},
               {200000, 7, 199999, false}, {65536, 65536, 65536, true},  {65537, 65536, 65536, false}};
  for (auto& c : cases) {
    auto r = read_content(source(big.substr(0, c.size), c.piece, false), c.limit);
    ASSERT_EQ(r.ok(), c.ok) << c.size << "/" << c.piece;
    if (c.ok) EXPECT_EQ(*r, big.substr(0, c.size));
    else EXPECT_EQ(r.error().text, "request body over the limit");
  }
  // Three bytes arrive in two reads before the failure; the error is returned and the bytes are
  // discarded.
  EXPECT_EQ(read_content(source("abc", 2, true), 100).error().text, "READ_FAILED");
}

TEST(DelayedAction, RunsOnceOrNotAtAll) {
  std::atomic<int> runs{0};
  { DelayedAction early(std::chrono::seconds(60), [&] { ++runs; }); }
  // The action was destroyed long before its 60 seconds were up, which must cancel it.
  EXPECT_EQ(runs.load(), 0);
  {
    DelayedAction soon(std::chrono::milliseconds(10), [&] { ++runs; });
    // Left once it ran (bounded), so its end does not cancel it on a slow
    // machine, and not before 200 ms, in which a second run would show.
    auto begun = std::chrono::steady_clock::now();
    auto until = begun + std::chrono::seconds(30);
    while ((runs.load() == 0 || std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(200)) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly one: 0 would mean it never fired within the bound, 2 that it repeated.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace quorvel::shell
