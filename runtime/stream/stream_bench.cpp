// Benchmark (not a test): one forced replay pass over 256 debts, and the
// acknowledgement latency while replay passes run on another thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "runtime/stream/emission.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/testing/stream_testing.hpp"

using namespace quorvel;
using namespace quorvel::stream;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Json frame(int n) { return Json::object({{"type", "system.event"}, {"event", "bench"}, {"n", n}}); }

void fill(testing::CoreFixture& f, int count) {
  auto r = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    for (int i = 0; i < count; ++i)
      if (auto w = write_emission_debt(c, mk, *new_emission_debt(frame(i), kAckPending, f.clock.now_ms())); !w) return w;
    return tx->commit();
  });
  if (!r) std::fprintf(stderr, "fill failed: %s\n", r.error().text.c_str());
}

}  // namespace

int main() {
  testing::CoreFixture f;
  fill(f, 256);
  (void)set_stream_delivery_ready(*f.core, true);
  std::vector<double> passes;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Steady::now();
    auto r = replay_emission_debts(*f.core, true);
    passes.push_back(ms(Steady::now() - t0));
    if (!r || r->frames.size() != 256) std::fprintf(stderr, "replay pass incomplete\n");
    (void)f.emitter->taken();
  }
  std::sort(passes.begin(), passes.end());
  std::printf("replay pass over 256 debts: median %.1f ms, min %.1f ms, max %.1f ms\n", passes[2], passes[0], passes[4]);

  std::atomic<bool> stop{false};
  std::atomic<int> background{0};
  std::thread replayer([&] {
    while (!stop) {
      (void)replay_emission_debts(*f.core, true);
      ++background;
    }
  });
  std::vector<double> acks;
  for (int i = 0; i < 64; ++i) {
    auto t0 = Steady::now();
    auto r = acknowledge_stream_frame(*f.core, frame(i));
    acks.push_back(ms(Steady::now() - t0));
    if (!r || !*r) std::fprintf(stderr, "ack %d failed\n", i);
  }
  stop = true;
  replayer.join();
  std::sort(acks.begin(), acks.end());
  std::printf("acknowledgement while passes run (64, %d passes): p50 %.1f ms, p90 %.1f ms, max %.1f ms\n",
              background.load(), acks[32], acks[57], acks.back());
  return 0;
}
