#include "creature/desk/effect_output.hpp"

#include <stdlib.h>

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace quorvel::desk;

namespace {

TEST(EffectOutputTest, ClosingAsleepNeverConnects) {
  VoiceMixer mixer;
  std::vector<std::string> lines;
  EffectOutput out(mixer, {.log = [&](std::string_view l) { lines.emplace_back(l); }});
  out.close();
  EXPECT_EQ(out.streams_opened(), 0u);
  EXPECT_TRUE(lines.empty());
}

TEST(EffectOutputTest, WithoutAServerTheVoicesWaitAndTheFailureIsLogged) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/brindlow-effects-test", 1);
  VoiceMixer mixer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  EffectOutput out(mixer, {.log =
                               [&](std::string_view l) {
                                 std::lock_guard<std::mutex> g(mu);
                                 lines.emplace_back(l);
                                 cv.notify_all();
                               },
                           .retry = std::chrono::milliseconds(20)});
  ASSERT_TRUE(mixer.play(effect_voice("pop", 1, 1, 0)));
  out.wake();
  out.wake();
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return lines.size() >= 2; });  // retried
    EXPECT_EQ(lines[0].rfind("o som dos efeitos parou: ", 0), 0u) << lines[0];
  }
  EXPECT_TRUE(mixer.busy());  // the voice waits for a stream
  out.close();
  EXPECT_EQ(out.streams_opened(), 0u);
}

}  // namespace
