#include "creature/desk/eye.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::desk;

namespace {

// A still grey screen; each capture and reading is counted, and captures can be held.
struct FakeScreen {
  std::mutex mu;
  std::condition_variable cv;
  int captures = 0, reads = 0, seen = 0;
  bool hold = false;
  std::optional<std::string> read_fails;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 36 * 4, 100);
  EyeTools tools(bool reader) {
    return {.capture =
                [this](const Glance&) -> Result<Capture> {
                  std::unique_lock<std::mutex> l(mu);
                  ++captures;
                  cv.notify_all();
                  cv.wait(l, [&] { return !hold; });
                  return Capture{pixels.data(), 64, 36, 0, {}};
                },
            .read =
                [this](const Capture&, int) -> Result<std::vector<Word>> {
                  std::lock_guard<std::mutex> l(mu);
                  ++reads;
                  if (read_fails) return fail(*read_fails);
                  return std::vector<Word>{{"hello", 1, 1}};
                },
            .can_read = reader};
  }
  void wait_seen(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return seen >= n; });
  }
  void wait_captures(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return captures >= n; });
  }
};

struct Fixture {
  FakeScreen screen;
  bool hidden = false, spread = false, choice = false, store_fails = false;
  std::chrono::milliseconds idle{10'000};
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> scripts, logs;
  std::function<void()> tick;
  bool timer_stopped = false;
  std::unique_ptr<Absorbing> a;

  explicit Fixture(bool reader = true) {
    AbsorbingHost h;
    h.chosen = [this](std::string_view) { return choice; };
    h.choose = [this](std::string_view, bool on) -> Result<void> {
      if (store_fails) return fail("disk full");
      choice = on;
      return {};
    };
    h.run_script = [this](const std::string& s) { scripts.push_back(s); };
    h.start_timer = [this](std::function<void()> t) { tick = std::move(t); };
    h.stop_timer = [this] { timer_stopped = true; };
    h.hidden = [this] { return hidden; };
    h.spread = [this] { return spread; };
    h.where = [] { return std::optional<Glance>(Glance{{0, 0, 64, 36}, {10, 10, 20, 20}, 1}); };
    h.idle_for = [this] { return idle; };
    h.post_seen = [this] {
      std::lock_guard<std::mutex> l(screen.mu);
      ++screen.seen;
      screen.cv.notify_all();
    };
    h.make_eye = [this, reader](std::function<void()> seen) {
      return std::make_unique<EyeThread>([this, reader] { return screen.tools(reader); }, std::move(seen),
                                         [this](std::string_view l) { logs.emplace_back(l); });
    };
    h.now = [this] { return now; };
    h.log = [this](std::string_view l) { logs.emplace_back(l); };
    a = std::make_unique<Absorbing>(std::move(h));
  }
  void later(std::chrono::seconds s) { now += s; }
};

TEST(AbsorbingTest, GlancesOnlyWhenAllowedIdleAndPaced) {
  Fixture f;
  f.a->start();
  EXPECT_FALSE(f.a->eye_open());
  f.a->set_absorbing(true);
  ASSERT_TRUE(f.a->eye_open());
  EXPECT_TRUE(f.choice);
  // The user types without pause, the page is hidden, or the companion spreads over the screen.
  f.idle = std::chrono::milliseconds(500);
  f.tick();
  f.idle = std::chrono::seconds(10);
  f.hidden = true;
  f.tick();
  f.hidden = false;
  f.spread = true;
  f.tick();
  f.spread = false;
  f.tick();
  f.screen.wait_seen(1);
  f.tick();  // within 5 s of the last
  f.later(std::chrono::seconds(5));
  f.tick();
  f.screen.wait_seen(2);
  EXPECT_EQ(f.screen.captures, 2);
  f.a->deliver_seen();
  ASSERT_EQ(f.scripts.size(), 1u);
  EXPECT_EQ(f.scripts[0].rfind("globalThis.brindlow_sight && globalThis.brindlow_sight({\"light\":", 0), 0u);
  // The first look read words at once; a still screen is never read again.
  EXPECT_EQ(f.screen.reads, 1);
  f.a->close_eye();
  EXPECT_TRUE(f.timer_stopped);
}

TEST(AbsorbingTest, AGlanceWaitingInTheQueueDropsTheNextAndKeepsItsTime) {
  Fixture f(false);
  f.choice = true;
  f.a->start();
  ASSERT_TRUE(f.a->eye_open());
  {
    std::lock_guard<std::mutex> l(f.screen.mu);
    f.screen.hold = true;
  }
  f.tick();
  f.screen.wait_captures(1);  // in hand
  f.later(std::chrono::seconds(5));
  f.tick();  // queued
  f.later(std::chrono::seconds(1));
  f.tick();  // dropped: the queue is full, the time of the last stays
  f.later(std::chrono::seconds(4));
  f.tick();  // 5 s after the queued one, still full: dropped
  {
    std::lock_guard<std::mutex> l(f.screen.mu);
    f.screen.hold = false;
    f.screen.cv.notify_all();
  }
  f.screen.wait_seen(2);
  f.a->close_eye();
  EXPECT_EQ(f.screen.captures, 2);
  EXPECT_EQ(f.screen.reads, 0);
}

TEST(AbsorbingTest, TurningOffSendsNullOnceAndDropsLaterRecords) {
  Fixture f;
  f.a->set_absorbing(true);
  f.tick();
  f.screen.wait_seen(1);
  f.store_fails = true;
  f.a->set_absorbing(false);
  ASSERT_EQ(f.scripts.size(), 1u);
  EXPECT_EQ(f.scripts[0], "globalThis.brindlow_sight && globalThis.brindlow_sight(null)");
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "a escolha de absorver a tela nao ficou guardada: disk full");
  f.a->deliver_seen();
  EXPECT_EQ(f.scripts.size(), 1u);
  EXPECT_TRUE(f.a->eye_open());  // the eye stays, idle, until the window ends
  f.later(std::chrono::seconds(10));
  f.tick();
  f.a->close_eye();
  EXPECT_EQ(f.screen.captures, 1);
}

TEST(AbsorbingTest, AReadingPastItsDeadlineIsLoggedAndTheLookGoesOn) {
  Fixture f;
  f.screen.read_fails = "the OCR did not finish";
  f.a->set_absorbing(true);
  f.tick();
  f.screen.wait_seen(1);
  f.a->deliver_seen();
  ASSERT_EQ(f.scripts.size(), 1u);
  EXPECT_NE(f.scripts[0].find("\"reading\":0.0,"), std::string::npos) << f.scripts[0];
  // A still screen is not read again, the failed reading counting as one.
  f.later(std::chrono::seconds(20));
  f.tick();
  f.screen.wait_seen(2);
  f.a->close_eye();
  EXPECT_EQ(f.screen.reads, 1);
  EXPECT_EQ(f.logs, std::vector<std::string>{"o bicho nao leu a tela: the OCR did not finish"});
}

}  // namespace
