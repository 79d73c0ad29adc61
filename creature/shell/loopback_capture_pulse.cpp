// The output capture against a private sound server (tools/pulse/private-pulse.sh
// starts it and exports PULSE_SERVER). Players are paplay children started
// and stopped by pid; tones are checked with numpy.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>

#include "common/core/encoding.hpp"
#include "creature/shell/loopback.hpp"
#include "creature/shell/own_sound.hpp"
#include "creature/shell/test/owned_scratch.hpp"

extern char** environ;

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
// Players started with this marker count as the creature's own, because Capture passes the same
// value to the configuration by default.
const std::string kMarker = "0123456789abcdef";

// The default is relative, so without the variable the tests depend on the working directory.
std::string tools_dir() {
  const char* d = std::getenv("QUORVEL_PULSE_TOOLS");
  return d ? d : "tools/pulse";
}

// Its minute-long tones take about 55 MB: gone at exit, and swept by the
// next run when this one was killed.
std::string temp_dir() {
  static OwnedScratch d("/tmp/quorvel-capture.");
  return d.path();
}

// Zero when the shell command succeeded.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A child process with extra environment entries; killed on destruction.
class Child {
 public:
  // `inherit_prop`: the child keeps this process's PULSE_PROP.
  Child(std::vector<std::string> argv, std::vector<std::string> env_extra, bool inherit_prop = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // Drops an inherited PULSE_PROP (11 characters with the equals sign). Otherwise a marker set
      // in this process would reach players meant to be foreign.
      if (inherit_prop || std::strncmp(*e, "PULSE_PROP=", 11) != 0) env.emplace_back(*e);
    }
    for (auto& e : env_extra) env.push_back(e);
    // posix_spawnp wants null-terminated arrays of pointers. They point into argv and env, so
    // neither may change between here and the spawn.
    std::vector<char*> a, v;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) v.push_back(s.data());
    v.push_back(nullptr);
    // The spawn's result becomes -1 on failure, and the destructor signals only a positive pid:
    // kill with -1 would reach every process this user may signal.
    if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), v.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A tone file at `rate` (a suspended sink may switch to the rate of the first
// stream it plays, so the 44.1 kHz sink gets 44.1 kHz tones).
std::string tone_file(int hz, int rate = 48000) {
  // The name holds both frequency and rate, so sox makes each tone once and later tests reuse the
  // file.
  std::string f = temp_dir() + "/tone" + std::to_string(hz) + "-" + std::to_string(rate) + ".wav";
  if (::access(f.c_str(), R_OK) != 0) {
    EXPECT_EQ(run("sox -q -n -r " + std::to_string(rate) + " -c 2 -b 16 " + f + " synth 60 sine " + std::to_string(hz) +
                  " vol 0.5"),
              0);
  }
  return f;
}

// Starts a player that stops when the returned Child is destroyed; callers have to keep the
// pointer for as long as the tone is needed.
std::unique_ptr<Child> play(int hz, bool marked, const std::string& sink = "") {
  std::vector<std::string> argv{"paplay"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.push_back(tone_file(hz, sink == "out44" ? 44100 : 48000));
  std::vector<std::string> env;
  if (marked) env.push_back("PULSE_PROP=quorvel.brindlow.own=" + kMarker);
  auto c = std::make_unique<Child>(argv, env);
  EXPECT_GT(c->pid(), 0);
  return c;
}

// The number of sink inputs the server lists (players become inputs).
int sink_inputs() {
  FILE* p = ::popen("pactl list short sink-inputs | wc -l", "r");
  int n = 0;
  if (p) {
    if (std::fscanf(p, "%d", &n) != 1) n = 0;
    ::pclose(p);
  }
  return n;
}

// Polls the server (bounded) until it lists `n` inputs, or at most `n` when `fewer`.
void wait_inputs(int n, bool fewer = false) {
  // Up to 3000 pauses of 5 ms, 15 s plus the time pactl takes. It is needed because a spawned
  // player shows up on the server only some time later, and may still be listed shortly after its
  // end.
  auto done = [&] { return fewer ? sink_inputs() <= n : sink_inputs() >= n; };
  for (int i = 0; i < 3000 && !done(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done());
}

std::string sink_input_list() {
  FILE* p = ::popen("pactl list sink-inputs", "r");
  std::string text;
  if (!p) return text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  ::pclose(p);
  return text;
}

// A capture thread of its own with its packets and log lines.
class Capture {
 public:
  explicit Capture(bool force_fallback = false, std::string marker = kMarker, std::size_t max_streams = 32) {
    LoopbackConfig c;
    c.marker = marker;
    c.max_streams = max_streams;
    c.force_fallback = force_fallback;
    c.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(l);
      cv_.notify_all();
    };
    // Started last in the constructor, since its callbacks lock m_ and write to got_ and lines_
    // through `this`.
    thread_ = std::thread(listen, shared_, c, [this] {
      std::lock_guard<std::mutex> g(m_);
      for (auto& p : shared_->packets.take_all()) got_.push_back(std::move(p));
      cv_.notify_all();
    });
  }
  // The thread has to be joined before the members its callbacks use are destroyed.
  ~Capture() {
    shared_->close();
    thread_.join();
  }
  // Waits (bounded) until `pred` holds over the packets seen.
  bool wait_for(std::function<bool(const std::vector<OutputPacket>&)> pred, std::chrono::seconds bound = 20s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return pred(got_); });
  }
  bool wait_line(const std::string& line, std::chrono::seconds bound = 20s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  bool wait_for_line(std::function<bool(const std::string&)> pred, std::chrono::seconds bound = 20s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return std::any_of(lines_.begin(), lines_.end(), pred); });
  }
  // Returns a copy, which the test can examine while the capture goes on.
  std::vector<OutputPacket> packets() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }

 private:
  std::shared_ptr<LoopbackShared> shared_ = std::make_shared<LoopbackShared>();
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<OutputPacket> got_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The packet's data is base64 over raw 32-bit floats: 9600 bytes give 2400 samples. memcpy avoids
// reading floats through a pointer that may not be aligned for them.
std::vector<float> samples_of(const OutputPacket& p) {
  auto b = base64_decode(p.data);
  EXPECT_TRUE(b.ok());
  std::vector<float> v(b->size() / 4);
  std::memcpy(v.data(), b->data(), v.size() * 4);
  return v;
}

float peak_of(const OutputPacket& p) {
  float m = 0;
  for (float x : samples_of(p)) m = std::max(m, std::fabs(x));
  return m;
}

// numpy's amplitudes at the given frequencies over the last `n` packets.
std::map<int, double> tones(const std::vector<OutputPacket>& all, std::size_t n, std::vector<int> hz) {
  // `all` must hold at least `n` packets, or the start index wraps around; the tests wait for a
  // loud tail of that length first. Twenty packets are one second of sound.
  std::string f = temp_dir() + "/captured.f32";
  std::ofstream o(f, std::ios::binary);
  for (std::size_t i = all.size() - n; i < all.size(); i++) {
    auto v = samples_of(all[i]);
    o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  }
  o.close();
  std::string cmd = "/usr/bin/python3 " + tools_dir() + "/tone_check.py " + f + " " + std::to_string(all.back().rate);
  for (int h : hz) cmd += " " + std::to_string(h);
  std::map<int, double> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512] = {};
  std::string text;
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  ::pclose(p);
  for (int h : hz) {
    // For 1000 the key `"1000": ` is 8 characters long, the four digits plus four, and the number
    // starts right after it. A frequency missing from the output stays out of the map, and
    // indexing it later gives 0.
    auto k = text.find("\"" + std::to_string(h) + "\": ");
    if (k != std::string::npos) out[h] = std::stod(text.substr(k + std::to_string(h).size() + 4));
  }
  return out;
}

// `n` loud packets in a row at the end.
auto loud_tail(std::size_t n) {
  // The whole tail must be loud, so a capture that has only just begun to hear the tone, or drops
  // out in between, does not pass yet. The tones are made at volume 0.5, well above the 0.05 asked
  // for here.
  return [n](const std::vector<OutputPacket>& v) {
    if (v.size() < n) return false;
    for (std::size_t i = v.size() - n; i < v.size(); i++)
      if (peak_of(v[i]) < 0.05f) return false;
    return true;
  };
}

// Gaps are allowed, since holes and refused packets use up numbers; a repeat or a step back is
// not.
void expect_rising(const std::vector<OutputPacket>& v) {
  for (std::size_t i = 1; i < v.size(); i++) EXPECT_GT(v[i].sequence, v[i - 1].sequence);
}

TEST(LoopbackCapture, HearsAnUnmarkedToneButNotTheCreaturesOwn) {
  auto foreign = play(1000, false);
  auto own = play(440, true);
  // Both players must be listed first, or the marked tone could be missing simply because it had
  // not started.
  wait_inputs(2);
  Capture cap;
  ASSERT_TRUE(cap.wait_for(loud_tail(20)));
  auto v = cap.packets();
  for (auto& p : v) {
    EXPECT_EQ(p.rate, 48000u);
    EXPECT_FALSE(p.own);
    EXPECT_EQ(samples_of(p).size(), 2400u);
    EXPECT_EQ(p.origin, output_origin("out"));
  }
  expect_rising(v);
  auto a = tones(v, 20, {1000, 440});
  EXPECT_GT(a[1000], 0.1);
  // The marked tone may reach at most a hundredth of the other one's amplitude.
  EXPECT_LT(a[440], 0.01 * a[1000]);
}

TEST(LoopbackCapture, MonitorsABoundedNumberOfStreams) {
  auto a = play(500, false);
  auto b = play(1000, false);
  auto c = play(1500, false);
  wait_inputs(3);
  Capture cap(false, kMarker, 2);
  ASSERT_TRUE(cap.wait_for(loud_tail(20)));
  auto t = tones(cap.packets(), 20, {500, 1000, 1500});
  // Counts the tones without naming them, because the players reach the server in no fixed order
  // and any two may be taken.
  int heard = 0;
  for (auto& [hz, amp] : t) heard += amp > 0.1 ? 1 : 0;
  EXPECT_EQ(heard, 2) << t[500] << " " << t[1000] << " " << t[1500];
}

TEST(LoopbackCapture, SilenceGivesSteadyZeroPackets) {
  // Players of an earlier test may still be listed and would be heard.
  wait_inputs(0, true);
  Capture cap;
  ASSERT_TRUE(cap.wait_for([](const std::vector<OutputPacket>& v) { return v.size() >= 10; }));
  auto v = cap.packets();
  // Exact comparison is right here: with no stream to mix, the samples are the zeros the mix was
  // filled with.
  for (auto& p : v) EXPECT_EQ(peak_of(p), 0.0f);
  for (std::size_t i = 1; i < v.size(); i++) EXPECT_EQ(v[i].sequence, v[i - 1].sequence + 1);
}

TEST(LoopbackCapture, FallbackTakesTheWholeMonitorAtTheSinksRate) {
  // Set before the capture starts, because a run reads the default sink's name and format at its
  // beginning.
  ASSERT_EQ(run("pactl set-default-sink out44"), 0);
  auto foreign = play(1000, false, "out44");
  Capture cap(true);
  ASSERT_TRUE(cap.wait_for(loud_tail(10)));
  auto v = cap.packets();
  for (auto& p : v) {
    EXPECT_TRUE(p.own);
    EXPECT_EQ(p.rate, 44100u);
    EXPECT_EQ(samples_of(p).size(), 2205u);
    EXPECT_EQ(p.origin, output_origin("out44"));
  }
  auto lines = cap.lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 is a prefix test; the reason after the colon is left open.
  EXPECT_EQ(lines[0].rfind("a saida do PC vem com a voz dele: ", 0), 0u);
  EXPECT_GT(tones(v, 10, {1000})[1000], 0.1);
  // The later tests expect `out` as the default again.
  ASSERT_EQ(run("pactl set-default-sink out"), 0);
}

TEST(LoopbackCapture, FollowsANewDefaultSink) {
  // Both sinks play the tone, so loud packets are to be had before and after the switch.
  auto a = play(1000, false, "out");
  auto b = play(1000, false, "out44");
  wait_inputs(2);
  Capture cap;
  ASSERT_TRUE(cap.wait_for(loud_tail(3)));
  ASSERT_EQ(run("pactl set-default-sink out44"), 0);
  EXPECT_TRUE(cap.wait_line("referencia de saida interrompida: default render endpoint changed"));
  const auto there = output_origin("out44");
  ASSERT_TRUE(cap.wait_for([&](const std::vector<OutputPacket>& v) {
    return !v.empty() && v.back().origin == there && peak_of(v.back()) > 0.05f;
  }));
  auto v = cap.packets();
  std::size_t k = 0;
  while (v[k].origin != there) k++;
  ASSERT_GT(k, 0u);
  // If the old run ended on packet 41, its failure uses up 42 and the new run starts at 43 or
  // later.
  EXPECT_GT(v[k].sequence, v[k - 1].sequence + 1);  // the failed run left a gap
  EXPECT_EQ(v[k - 1].origin, output_origin("out"));
  ASSERT_EQ(run("pactl set-default-sink out"), 0);
}

TEST(LoopbackCapture, TheMarkerReachesChildrenOfTheProcessTree) {
  // As the client's main does first; this test has no other thread now.
  ::setenv("PULSE_PROP", "media.role=test", 1);
  ASSERT_EQ(install_own_sound_marker(), "");
  const std::string marker = own_sound_marker();
  ASSERT_EQ(marker.size(), 16u);
  EXPECT_EQ(std::string(std::getenv("PULSE_PROP")), "media.role=test quorvel.brindlow.own=" + marker);
  // Started with inherit_prop, so the marker comes from this process's environment, as for a real
  // child. The foreign player goes through play, which strips it.
  Child own({"paplay", tone_file(440)}, {}, true);
  auto foreign = play(1000, false);
  wait_inputs(2);
  auto listed = sink_input_list();
  EXPECT_NE(listed.find("quorvel.brindlow.own = \"" + marker + "\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("media.role = \"test\""), std::string::npos);
  // The capture must be given the marker just installed; kMarker would not match the child's.
  Capture cap(false, marker);
  ASSERT_TRUE(cap.wait_for(loud_tail(20)));
  auto a = tones(cap.packets(), 20, {1000, 440});
  EXPECT_GT(a[1000], 0.1);
  EXPECT_LT(a[440], 0.01 * a[1000]);
  ::unsetenv("PULSE_PROP");
}

TEST(LoopbackCapture, AVanishingSinkEndsTheRun) {
  // A sink made for this test and set as default, so that the capture is recording it when it
  // disappears.
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=gone rate=48000 channels=2 format=float32le >/dev/null"), 0);
  ASSERT_EQ(run("pactl set-default-sink gone"), 0);
  Capture cap;
  ASSERT_TRUE(cap.wait_for([](const std::vector<OutputPacket>& v) { return v.size() >= 2; }));
  ASSERT_EQ(run("pactl unload-module module-null-sink"), 0);  // every null sink
  std::string ended;
  ASSERT_TRUE(cap.wait_for_line([&](const std::string& l) {
    // Any reason is accepted for the first failure, because the lost stream, the event and the
    // default's change can be noticed in different orders.
    if (l.rfind("referencia de saida interrompida: ", 0) != 0) return false;
    ended = l;
    return true;
  }));
  // Retried after 1 s without sinks: each run ends the same way.
  ASSERT_TRUE(cap.wait_for_line([&](const std::string& l) { return l == "referencia de saida interrompida: missing audio endpoint"; }));
  // The unload above took `out` and `out44` too, so both are rebuilt with their rates and the
  // default is put back for the tests that follow.
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=out rate=48000 channels=2 format=float32le >/dev/null"), 0);
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=out44 rate=44100 channels=2 format=s16le >/dev/null"), 0);
  ASSERT_EQ(run("pactl set-default-sink out"), 0);
}

// The window half on a fake window whose thread is this test's loop.
class PostedWindow : public OutputWindow {
 public:
  std::vector<std::string> scripts;
  std::mutex m;
  std::condition_variable cv;
  int posted = 0;
  void run_script(const std::string& s) override { scripts.push_back(s); }
  void post_output_ready() override {
    std::lock_guard<std::mutex> l(m);
    posted++;
    cv.notify_all();
  }
  bool sound_on() const override { return true; }
  bool hidden() const override { return false; }
  bool suspended() const override { return false; }
};

TEST(LoopbackCapture, APageThatNeverAcknowledgesGetsOnePacket) {
  PostedWindow w;
  LoopbackConfig c;
  c.marker = kMarker;
  c.log = [](std::string_view) {};
  // Declared after the window, so it is destroyed first and joins its thread while the window
  // still exists.
  WindowOutput out(w, c);
  out.page_started();
  out.open_output();
  // One packet goes to the page; then the queue fills (8) and takes no more.
  int seen = 0;
  // Each accepted packet posts once. The first delivery empties the queue and closes the gate; if
  // it took 2 packets, 8 more still fit, so at least 9 posts always arrive.
  while (seen < 1 + static_cast<int>(PacketQueue::kRoom)) {
    {
      std::unique_lock<std::mutex> l(w.m);
      ASSERT_TRUE(w.cv.wait_for(l, 20s, [&] { return w.posted > seen; }));
      seen = w.posted;
    }
    out.deliver_output();
  }
  EXPECT_EQ(w.scripts.size(), 1u);
  // The gate never opened, so the further call below finds it closed and sends nothing, although
  // the queue is full.
  EXPECT_TRUE(out.gate()->waiting);
  out.deliver_output();
  EXPECT_EQ(w.scripts.size(), 1u);
  out.close_output();
}

// The sound server goes away and comes back: one line for each, however many
// runs failed between.
TEST(LoopbackCaptureConformance, OneLineWhenTheServerGoesAndOneWhenItComesBack) {
  const char* start = std::getenv("QUORVEL_PA_START");
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(start && dir);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int runs = 0, packets = 0;
  // Every callback of the capture thread changes the shared counters through this, under the lock
  // and with a notification, so that `wait` cannot miss a change.
  auto seen = [&](auto fn) {
    std::lock_guard<std::mutex> g(m);
    fn();
    cv.notify_all();
  };
  LoopbackConfig c;
  c.marker = kMarker;
  // A short pause lets ten failed runs fit easily into the 20 s bound.
  c.retry = 50ms;
  c.log = [&](std::string_view l) { seen([&] { lines.emplace_back(l); }); };
  c.ran = [&] { seen([&] { ++runs; }); };
  auto shared = std::make_shared<LoopbackShared>();
  // The packets are counted but never taken, so `packets` stops growing once the queue is full;
  // one is enough to show that the capture listens.
  std::thread t(listen, shared, c, [&] { seen([&] { ++packets; }); });
  auto wait = [&](auto pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 20s, pred);
  };
  EXPECT_TRUE(wait([&] { return packets > 0; }));  // listening
  int pid = 0;
  // The server's pid comes from its runtime folder. It stays 0 when the file cannot be read, and
  // the check below then stops the test before kill could signal its own process group.
  if (FILE* f = std::fopen((std::string(dir) + "/pulse/pid").c_str(), "r")) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int down_at = 0;
  // The assignment inside the predicate notes the run count under the lock, at the moment the
  // first failure line is seen; the comparison itself is always true.
  EXPECT_TRUE(wait([&] { return !lines.empty() && (down_at = runs) >= 0; }));
  EXPECT_TRUE(wait([&] { return runs >= down_at + 10; }));  // many failed runs
  std::size_t down_lines = 0;
  {
    std::lock_guard<std::mutex> g(m);
    down_lines = lines.size();
    for (const auto& l : lines) EXPECT_EQ(l.rfind("referencia de saida interrompida: ", 0), 0u) << l;
  }
  // The run the server ended, then the connection refused: never one per run.
  EXPECT_LE(down_lines, 2u);
  ASSERT_EQ(run(start), 0);
  EXPECT_TRUE(wait([&] { return lines.size() > down_lines; }));
  {
    std::lock_guard<std::mutex> g(m);
    // Everything logged since the outage must be this single line, so a repeated failure message
    // would show up here too.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(down_lines), lines.end()),
              std::vector<std::string>{"referencia de saida voltou"});
  }
  // The callbacks refer to local variables, so the thread must end before the test returns.
  shared->close();
  t.join();
}

}  // namespace
}  // namespace quorvel::shell
