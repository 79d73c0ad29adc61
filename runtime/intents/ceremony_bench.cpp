// Benchmark (not a test): "auth.recover" with two cards through dispatch and
// the ceremony driver, against an in-process service; how long the whole
// call takes, how long it holds the exchange lock, and the share of the two
// card proofs (Argon2id 64 MiB x 3 and ML-DSA-87 each), which run on the CPU
// pool as in the runtime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/ceremony.hpp"
#include "runtime/intents/dispatch.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

using namespace quorvel;
using namespace quorvel::intents;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

RemoteOutcome answer(const std::string& op, Json data) {
  RemoteOutcome o;
  o.frames = {Json::object({{"type", "intent.response"}, {"intent", op}})};
  o.data = std::move(data);
  o.source = "stream_vospex";
  return o;
}

class BenchHost final : public CeremonyHost {
 public:
  BenchHost(testing::TestDevice& d, asio::thread_pool& pool) : device_(d), pool_(pool) {}
  const store::EncryptedStore& store() override { return *device_.ctx.store; }
  std::int64_t now_ms() override { return quorvel::now_ms(); }
  std::uint64_t session_epoch() override { return 1; }
  asio::awaitable<Result<RemoteOutcome>> exchange(std::string op, Json, std::uint64_t) override {
    if (op == "auth.handshake")
      co_return answer(op, Json::object({{"session_id", "yys-bench"}, {"ga_pub", ga_}, {"om_pub", "om"}}));
    if (op == "auth.recover_letter")
      co_return answer(op, Json::object({{"recovery_id", "rec-bench"}, {"effective_at", "2026-12-19T00:00:00Z"}}));
    co_return answer(op, Json::object({{"exchanged", true}}));
  }
  Result<RemoteOutcome> persist_session_subject(std::vector<Json> frames, Json data, std::optional<std::string> error,
                                                const std::string&) override {
    return RemoteOutcome{std::move(frames), std::move(error), std::move(data), std::nullopt, "yin_yang_ceremony"};
  }
  Error purge_identity_state(std::string_view code) override { return fail(code); }
  void defer_frames(const std::vector<Json>&) override {}
  asio::awaitable<void> run_heavy(std::function<void()> work) override {
    const auto t0 = Steady::now();
    auto task = std::make_shared<std::function<void()>>(std::move(work));
    auto body = [task]() -> asio::awaitable<void> {
      (*task)();
      co_return;
    };
    auto spawned = asio::co_spawn(pool_.get_executor(), std::move(body), asio::use_awaitable);
    co_await std::move(spawned);
    heavy = Steady::now() - t0;
  }
  Steady::duration heavy{};

 private:
  testing::TestDevice& device_;
  asio::thread_pool& pool_;
  std::string ga_ = base64url_encode(crypto::x25519_generate().public_key);
};

class BenchRemote final : public RemoteServices {
 public:
  explicit BenchRemote(BenchHost& host) : host_(host) {}
  AsyncLock lock;
  Steady::time_point acquired{};
  std::uint64_t session_epoch() override { return 1; }
  bool session_blocked() override { return false; }
  asio::awaitable<AsyncLockGuard> acquire_runtime_lock() override {
    auto g = co_await lock.acquire();
    acquired = Steady::now();
    co_return g;
  }
  asio::awaitable<Result<ReplayOutcome>> replay_emission_debts() override { co_return ReplayOutcome{}; }
  asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(std::string, std::optional<Json>,
                                                                 std::uint64_t) override {
    co_return fail("UNUSED");
  }
  asio::awaitable<Result<void>> emit_stream_frames(const std::vector<Json>&, EmissionSummary&, bool, std::uint64_t,
                                                   const std::vector<Json>&) override {
    co_return Result<void>{};
  }
  Result<void> schedule_retry_wakeup() override { return {}; }
  asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(std::string command, std::optional<Json> params,
                                                           const AsyncLockGuard&) override {
    co_return co_await intents::run_auth_ceremony(host_, std::move(command), std::move(params));
  }

 private:
  BenchHost& host_;
};

}  // namespace

int main() {
  testing::TestDevice device;
  asio::thread_pool pool(2);
  BenchHost host(device, pool);
  auto remote = std::make_shared<BenchRemote>(host);
  std::shared_ptr<IntentContext> ctx(&device.ctx, [](IntentContext*) {});
  const Json payload = Json::object(
      {{"command", "auth.recover"},
       {"params", Json::object({{"cards", Json::array({std::string(64, 'a'), std::string(64, 'b')})},
                                {"phrase", "a carta e a frase pedem a volta"},
                                {"password", "Senha nova 2"}})}});
  std::vector<double> totals, holds, proofs;
  for (int i = 0; i < 5; ++i) {
    asio::io_context io;
    Steady::time_point start = Steady::now(), answered{}, probe{};
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      DispatchEnv env{ctx, nullptr, remote};  // named: g++ 12 mishandles braced temporaries under co_await
      auto r = co_await resolve_intent(std::move(env), payload);
      answered = Steady::now();
      ok = r && (*r)["ok"] == true;
    }, asio::detached);
    // Waits behind the ceremony: it gets the lock when the ceremony lets go.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto g = co_await remote->lock.acquire();
      probe = Steady::now();
    }, asio::detached);
    io.run();
    if (!ok) std::fprintf(stderr, "auth.recover did not succeed\n");
    totals.push_back(ms(answered - start));
    holds.push_back(ms(probe - remote->acquired));
    proofs.push_back(ms(host.heavy));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("auth.recover, two cards: %.1f ms in all, exchange lock held %.1f ms, card proofs %.1f ms (median of 5)\n",
              median(totals), median(holds), median(proofs));
  return 0;
}
