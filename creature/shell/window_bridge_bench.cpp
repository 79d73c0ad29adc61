// Page requests through the window's bridge (scheme handler, job thread,
// the reply message) against the same view answering in place; then the
// wall time, peak memory and longest main-loop stall of a 192 MiB PUT.
// Run under a display (tools/bench/run.sh starts one).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "creature/home/test_support.hpp"
#include "creature/shell/creature_window.hpp"
#include "platform/creaturewindow/window_port.hpp"

namespace {

using namespace quorvel;

// The real port, with "/bare/..." answered in place and the page's
// "bench:" texts read here.
class BenchPort : public platform::WindowPort {
 public:
  // Keeps only a reference, so the wrapped port must outlive this object.
  explicit BenchPort(platform::WindowPort& p) : p_(p) {}
  // Must be set before a page text beginning with "bench:" arrives: calling an empty std::function
  // throws.
  std::function<void(std::string_view)> on_bench;

  // Wraps two of the window's handlers before handing the events to the real port; the copies
  // taken first keep the window's own handlers callable for the rest of the traffic.
  void set_events(platform::WindowPortEvents e) override {
    auto request = e.page_request;
    e.page_request = [request](platform::PageRequestHead head, platform::BodyReader read,
                               std::unique_ptr<platform::PageResponder> r) {
      // Finished here on the calling thread, without the request queue or the reply message, which
      // gives the baseline the bridge is measured against.
      if (head.uri.starts_with("brindlow://app/bare/")) {
        r->finish(200, {{"Content-Type", "application/json"}}, "{\"status\":\"UP\"}");
        return;
      }
      request(std::move(head), std::move(read), std::move(r));
    };
    auto text = e.page_text;
    e.page_text = [this, text](std::string_view t) {
      // Strips the six characters of "bench:", so "bench:done" arrives as "done".
      if (t.starts_with("bench:")) on_bench(t.substr(6));
      else text(t);
    };
    p_.set_events(std::move(e));
  }
  void set_styles(platform::WindowForm f) override { p_.set_styles(f); }
  void place(const platform::PixelRect& r) override { p_.place(r); }
  std::optional<platform::MonitorArea> work_area() override { return p_.work_area(); }
  std::optional<platform::MonitorInfo> monitor() override { return p_.monitor(); }
  std::optional<platform::ClientArea> client_area() override { return p_.client_area(); }
  int scale() override { return p_.scale(); }
  void show(bool a) override { p_.show(a); }
  void hide() override { p_.hide(); }
  void present() override { p_.present(); }
  void show_page(bool v) override { p_.show_page(v); }
  void set_title(std::string_view t) override { p_.set_title(t); }
  void set_fullscreen(bool on) override { p_.set_fullscreen(on); }
  void see_through(bool on) override { p_.see_through(on); }
  void prefer_dark(bool d) override { p_.prefer_dark(d); }
  void run_script(const std::string& s) override { p_.run_script(s); }
  void load(const std::string& u) override { p_.load(u); }
  void end_microphone() override { p_.end_microphone(); }
  void keep_microphone() override { p_.keep_microphone(); }
  bool nobody_can_see() override { return p_.nobody_can_see(); }
  void start_timer(int id, std::chrono::milliseconds d, std::function<void()> t) override {
    p_.start_timer(id, d, std::move(t));
  }
  void stop_timer(int id) override { p_.stop_timer(id); }
  void after(std::chrono::milliseconds d, std::function<void()> a) override { p_.after(d, std::move(a)); }
  std::function<void()> waker(std::function<void()> d) override { return p_.waker(std::move(d)); }
  void destroy() override { p_.destroy(); }
  void quit(int s) override { p_.quit(s); }
  int run() override { return p_.run(); }

 private:
  platform::WindowPort& p_;
};

// Linux gives ru_maxrss in KiB, so 204800 becomes 200. It is the peak since the process began and
// never falls, so only growth between two readings tells anything.
long peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::open_creature_display(&argc, &argv)) {
    std::fprintf(stderr, "window_bridge_bench: no display\n");
    return 1;
  }
  home::testing::TestHome t;
  home::FrontFiles front{{"index.html", home::testing::slurp(QUORVEL_BENCH_DIR "/index.html")},
                         {"bench/bench.js", home::testing::slurp(QUORVEL_BENCH_DIR "/bench.js")}};
  home::Host host(*t.home, front);
  platform::CreatureWindowConfig cfg;
  auto real = platform::make_creature_window(cfg);
  if (!real.ok()) {
    std::fprintf(stderr, "window_bridge_bench: %s\n", real.error().text.c_str());
    return 1;
  }
  BenchPort port(**real);
  shell::StillCompanion companion;
  shell::CreatureWindowOptions o;
  o.routes = host.window();
  // A set but silent function: with an empty one, answer() would log through home::log_line.
  o.log = [](std::string_view) {};
  // Built on the wrapper, not on the real port, so that its events pass through
  // BenchPort::set_events.
  shell::CreatureWindow window(port, std::move(o), companion);

  // The longest gap between ticks of a 5 ms timer while the PUT runs.
  using clock = std::chrono::steady_clock;
  // The two callbacks below hold these locals by reference, which works because they live until
  // port.run() has returned.
  auto last = clock::now();
  double stall_ms = 0;
  bool watching = false;
  port.start_timer(99, std::chrono::milliseconds(5), [&] {
    auto now = clock::now();
    // Measures tick to tick, the timer's own 5 ms included: ticks at 100, 105 and 140 ms leave 35.
    if (watching) stall_ms = std::max(stall_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  long rss_before = 0;
  port.on_bench = [&](std::string_view text) {
    std::string line(text);
    if (line.starts_with("health ")) {
      double bridge = 0, bare = 0;
      // For "health 0.300 0.200" the ratio is 1.50; numbers that fail to parse stay 0, and the
      // ratio then prints 0.00 instead of dividing by zero.
      std::sscanf(line.c_str(), "health %lf %lf", &bridge, &bare);
      std::printf("window_bridge_bench GET /health p50: bridge %.3f ms, in place %.3f ms, ratio %.2f (goal <= 2)\n",
                  bridge, bare, bare > 0 ? bridge / bare : 0.0);
      rss_before = peak_rss_mb();
      watching = true;
      // Restarts the gap here, so time before the watch is not counted as stall.
      last = clock::now();
    } else if (line.starts_with("put ")) {
      watching = false;
      // The text is split at the first space after "put ": "put 850 200" gives 850 ms and status
      // 200.
      std::printf("window_bridge_bench PUT /database 192 MiB: %s ms (status %s); peak RSS %ld -> %ld MB; "
                  "longest main-loop stall %.1f ms (goal < 50)\n",
                  line.substr(4, line.find(' ', 4) - 4).c_str(), line.substr(line.find(' ', 4) + 1).c_str(),
                  rss_before, peak_rss_mb(), stall_ms);
    } else if (line == "done") {
      window.post(shell::WindowMessage::destroy);
    }
    // Shows each result at once even when stdout is a pipe, where it would be block buffered.
    std::fflush(stdout);
  };
  window.show();
  return port.run();
}
