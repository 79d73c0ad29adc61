#include "creature/shell/loopback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/core/encoding.hpp"
#include "creature/shell/own_sound.hpp"

namespace quorvel::shell {
namespace {

// A window without a window: scripts and posts are recorded.
class FakeWindow : public OutputWindow {
 public:
  std::vector<std::string> scripts;
  std::atomic<int> posts{0};
  bool sound = true, hide = false, suspend = false;
  void run_script(const std::string& s) override { scripts.push_back(s); }
  void post_output_ready() override { posts++; }
  bool sound_on() const override { return sound; }
  bool hidden() const override { return hide; }
  bool suspended() const override { return suspend; }
};

std::vector<float> decode(const std::string& b64) {
  auto bytes = base64_decode(b64);
  EXPECT_TRUE(bytes.ok());
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

TEST(OutputGate, ReleasesOnlyTheExactAcknowledgement) {
  OutputGate g{7, 42, true};
  const char* refused[] = {
      "output:received:7:41",      "output:received:6:42",  "output:received:+7:42", "output:received: 7:42",
      "output:received::42",       "output:received:7:",    "output:received:7:42:1", "output:receive:7:42",
      "input:received:7:42",       "output:received:7",     "output:received:18446744073709551616:42",
      "output:received:7:42 ",     "output:received:7:4a2", "output:received:-7:42",
  };
  for (const char* t : refused) {
    EXPECT_FALSE(g.acknowledge(t)) << t;
    EXPECT_TRUE(g.waiting) << t;
  }
  EXPECT_TRUE(g.acknowledge("output:received:7:42"));
  EXPECT_FALSE(g.waiting);
  EXPECT_FALSE(g.acknowledge("output:received:7:42"));  // not waiting any more

  OutputGate top{std::numeric_limits<std::uint64_t>::max(), 0, true};
  EXPECT_TRUE(top.acknowledge("output:received:18446744073709551615:0"));
}

TEST(OutputPacketFormat, MixesToMonoAndEncodesLittleEndianFloats) {
  // Two float channels, one NaN, one infinity; then 16-bit stereo.
  float f[] = {0.5f, -0.25f, NAN, 1.0f, INFINITY, 0.0f, 1.0f, 1.0f};
  std::vector<float> mono;
  mix_to_mono(reinterpret_cast<const std::uint8_t*>(f), 4, 2, 32, 8, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.125f, 0.0f, 0.0f, 1.0f}));
  std::int16_t s[] = {16384, -16384, -32768, -32768};
  mono.clear();
  mix_to_mono(reinterpret_cast<const std::uint8_t*>(s), 2, 2, 16, 4, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, -1.0f}));

  EXPECT_EQ(encode_samples({1.0f}), "AACAPw==");  // 0x3f800000, little-endian
  EXPECT_EQ(decode(encode_samples({0.25f, -2.0f})), (std::vector<float>{0.25f, -2.0f}));
  EXPECT_EQ(output_origin("out"),
            "windows-output:762069bc07a6e1b5df123a5ae7bd91c10daa04694fbaa17fba0cd6a8dcce8f22");
}

TEST(OutputPacketFormat, ScriptCallsTheEarThenAcknowledges) {
  OutputPacket p{"AACAPw==", 48000, 12, "windows-output:ab", true};
  EXPECT_EQ(output_script(p, 3),
            "Promise.resolve().then(()=>globalThis.brindlow_output && "
            "globalThis.brindlow_output('AACAPw==',48000,12,'windows-output:ab',true)).catch(()=>{})"
            ".then(()=>chrome.webview.postMessage('output:received:3:12'))");
}

// Stands in for the capture thread: the test queues packets by hand.
struct Capture {
  std::mutex m;
  std::shared_ptr<LoopbackShared> shared;
  std::function<void()> ready;
  int runs = 0;

  LoopbackConfig config() {
    LoopbackConfig c;
    c.log = [](std::string_view) {};
    c.body = [this](std::shared_ptr<LoopbackShared> s, std::function<void()> r) {
      {
        std::lock_guard<std::mutex> l(m);
        shared = s;
        ready = r;
        runs++;
      }
      s->wait_closed(std::chrono::hours(1));
    };
    return c;
  }
  // Waits until the body of the newest capture runs.
  std::shared_ptr<LoopbackShared> current(int run) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m);
        if (runs >= run) return shared;
      }
      std::this_thread::yield();
    }
  }
  void push(std::uint64_t seq, std::shared_ptr<LoopbackShared> s) {
    ASSERT_TRUE(s->packets.offer(OutputPacket{"AAAAAA==", 48000, seq, "windows-output:ab", false}));
  }
};

TEST(WindowOutput, OneNewestPacketInFlightUntilAcknowledged) {
  FakeWindow w;
  Capture cap;
  WindowOutput out(w, cap.config());
  out.page_started();
  out.deliver_output();  // no capture: nothing
  EXPECT_TRUE(out.on_page_text("output:received:1:1"));  // ours, releases nothing
  EXPECT_FALSE(out.on_page_text("state:active:BRINDLOW_OK"));
  EXPECT_TRUE(w.scripts.empty());

  EXPECT_TRUE(out.on_page_text("sound"));
  ASSERT_TRUE(out.capturing());
  EXPECT_EQ(out.output_generation(), 1u);
  out.open_output();  // already open
  EXPECT_EQ(out.output_generation(), 1u);
  auto s = cap.current(1);

  cap.push(1, s);
  cap.push(2, s);
  cap.push(3, s);
  out.deliver_output();
  ASSERT_EQ(w.scripts.size(), 1u);  // only the newest
  EXPECT_NE(w.scripts[0].find("brindlow_output('AAAAAA==',48000,3,'windows-output:ab',false)"), std::string::npos);
  EXPECT_NE(w.scripts[0].find("output:received:1:3"), std::string::npos);

  cap.push(4, s);
  out.deliver_output();  // still waiting
  EXPECT_EQ(w.scripts.size(), 1u);
  EXPECT_TRUE(out.on_page_text("output:received:1:2"));  // handled, releases nothing
  EXPECT_EQ(w.scripts.size(), 1u);
  EXPECT_TRUE(out.on_page_text("output:received:1:3"));
  ASSERT_EQ(w.scripts.size(), 2u);  // delivered at once
  EXPECT_NE(w.scripts[1].find("output:received:1:4"), std::string::npos);

  // Hidden: taken packets are dropped, nothing waits.
  EXPECT_TRUE(out.on_page_text("output:received:1:4"));
  w.hide = true;
  cap.push(5, s);
  out.deliver_output();
  EXPECT_EQ(w.scripts.size(), 2u);
  EXPECT_FALSE(out.gate()->waiting);

  // A new capture has a new generation; the old acknowledgement means nothing.
  out.close_output();
  EXPECT_TRUE(s->stopped());
  EXPECT_FALSE(out.capturing());
  out.open_output();  // hidden: no capture
  EXPECT_FALSE(out.capturing());
  w.hide = false;
  w.suspend = true;
  out.open_output();
  EXPECT_FALSE(out.capturing());
  w.suspend = false;
  w.sound = false;
  out.open_output();
  EXPECT_FALSE(out.capturing());
  w.sound = true;
  out.open_output();
  ASSERT_TRUE(out.capturing());
  EXPECT_EQ(out.output_generation(), 2u);
  auto s2 = cap.current(2);
  cap.push(1, s2);
  out.deliver_output();
  ASSERT_EQ(w.scripts.size(), 3u);
  EXPECT_NE(w.scripts[2].find("output:received:2:1"), std::string::npos);
  EXPECT_TRUE(out.on_page_text("output:received:1:1"));
  EXPECT_TRUE(out.gate()->waiting);
}

// The window opens its capture as it shows, before its page has loaded: a
// packet sent then would go to no page and hold the gate for good.
TEST(WindowOutput, WaitsForThePageAndReleasesAPacketSentToAReplacedDocument) {
  FakeWindow w;
  Capture cap;
  WindowOutput out(w, cap.config());
  out.open_output();
  auto s = cap.current(1);
  cap.push(1, s);
  cap.push(2, s);
  out.deliver_output();
  EXPECT_TRUE(w.scripts.empty());  // no page yet: the packets stay queued
  EXPECT_FALSE(out.gate()->waiting);

  out.page_started();  // the newest goes at once
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_NE(w.scripts[0].find("output:received:1:2"), std::string::npos);
  EXPECT_TRUE(out.gate()->waiting);

  // The document is replaced before it acknowledged: the next packet goes to
  // the new one, and the old acknowledgement releases nothing.
  cap.push(3, s);
  out.page_started();
  ASSERT_EQ(w.scripts.size(), 2u);
  EXPECT_NE(w.scripts[1].find("output:received:1:3"), std::string::npos);
  EXPECT_TRUE(out.on_page_text("output:received:1:2"));
  EXPECT_TRUE(out.gate()->waiting);
  EXPECT_TRUE(out.on_page_text("output:received:1:3"));
  EXPECT_FALSE(out.gate()->waiting);

  // Started again with nothing queued and nothing in flight: nothing is sent.
  out.page_started();
  EXPECT_EQ(w.scripts.size(), 2u);
  EXPECT_FALSE(out.gate()->waiting);
}

TEST(PacketQueue, HoldsEightAndNeverWaits) {
  PacketQueue q;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(q.offer(OutputPacket{}));
  EXPECT_FALSE(q.offer(OutputPacket{}));
  EXPECT_EQ(q.take_all().size(), 8u);
  EXPECT_TRUE(q.take_all().empty());
}

TEST(ListenConformance, RetriesWithoutAServerLoggingOnceAndEndsWhenClosed) {
  // No server: every run fails with the enumerator error, logged only once.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvel-test/pa.sock", 1);
  auto shared = std::make_shared<LoopbackShared>();
  std::mutex m;
  std::vector<std::string> lines;
  int runs = 0;
  std::condition_variable cv;
  LoopbackConfig c;
  c.retry = std::chrono::milliseconds(20);
  c.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(l);
    cv.notify_all();
  };
  c.ran = [&] {
    std::lock_guard<std::mutex> g(m);
    ++runs;
    cv.notify_all();
  };
  std::thread t(listen, shared, c, [] {});
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return runs >= 5; });
    EXPECT_EQ(lines, std::vector<std::string>{"referencia de saida interrompida: no audio enumerator"});
  }
  shared->close();
  t.join();
  EXPECT_TRUE(shared->ended());
  ::unsetenv("PULSE_SERVER");
}

TEST(OwnSound, AppendsToAGoodInheritedValueAndReplacesABadOne) {
  EXPECT_EQ(own_sound_prop(nullptr, "00ff").prop, "quorvel.brindlow.own=00ff");
  EXPECT_EQ(own_sound_prop("", "00ff").prop, "quorvel.brindlow.own=00ff");
  auto kept = own_sound_prop("media.role=music application.name='A b'", "00ff");
  EXPECT_EQ(kept.prop, "media.role=music application.name='A b' quorvel.brindlow.own=00ff");
  EXPECT_FALSE(kept.replaced);
  auto bad = own_sound_prop("media.role='unterminated", "00ff");
  EXPECT_EQ(bad.prop, "quorvel.brindlow.own=00ff");
  EXPECT_TRUE(bad.replaced);
}

}  // namespace
}  // namespace quorvel::shell
