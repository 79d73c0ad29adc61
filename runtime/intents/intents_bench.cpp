// p50/p99 of resolve_intent for a local read route (the capability policy)
// and for keyring routes (the keyring file opened and its keys derived; the
// epoch write goes through the keyring file too). Build in Release for
// meaningful numbers.  Usage: intents_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/core/random.hpp"
#include "common/core/encoding.hpp"
#include "runtime/intents/dispatch.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/platform_kek.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::intents;

namespace {

// Runs f n times and times each call on the steady clock, which wall-clock changes can't bend. One
// false return ends the whole process with status 1, so a failed call never counts as a fast
// sample.
template <class F>
void measure(const char* name, int n, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "%s failed\n", name);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Percentiles are picks from the sorted samples, not interpolated: with 200 samples p50 is
  // us[100] and p99 is us[198].
  std::sort(us.begin(), us.end());
  std::printf("%-34s p50 %10.1f us   p99 %10.1f us   (n=%d)\n", name, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)], n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  fs::path dir = fs::temp_directory_path() / ("intents-bench-" + hex_encode(random_bytes(6)));
  fs::create_directories(dir);
  auto kek = std::make_shared<store::PlatformKek>(random_secret(32));
  auto ctx = std::make_shared<IntentContext>();
  std::mutex mu;
  bool enabled = false;
  std::uint32_t mode = 0;
  ctx->registry = shared_command_registry();
  ctx->store = std::make_shared<store::EncryptedStore>(dir, kek);
  ctx->data_dir = dir;
  ctx->always_armed = {&mu, &enabled, &mode};
  ctx->share = std::make_shared<ShareState>();
  // The keyring routes answer with an absent-keyring error until an identity exists in this
  // directory, so it is written before the first measurement and under the same kek the store was
  // given.
  if (!store::new_registration_identity(dir, *kek)) return 1;
  DispatchEnv env{ctx, std::make_shared<boost::asio::thread_pool>(2)};

  boost::asio::io_context io;
  // Spawns one request and drives it to its end on this thread before returning, so the
  // by-reference captures stay valid. The measured time therefore includes parsing the payload and
  // spawning the coroutine.
  auto resolve = [&](const char* payload) {
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::optional<Result<Json>>> {
          co_return co_await resolve_intent(env, parse_json(payload).value());
        },
        boost::asio::use_future);
    // run() leaves the context stopped once its work is gone. Without the restart the next run()
    // would return at once and fut.get() would wait forever.
    io.restart();
    io.run();
    auto r = std::move(*fut.get());
    // Both levels must succeed: the resolver's Result and the "ok" flag inside the answer.
    return r.ok() && (*r)["ok"].get<bool>();
  };
  measure("get:connect/policy", n, [&] { return resolve(R"({"command":"get:connect/policy"})"); });
  measure("get:vault/keyring", n, [&] { return resolve(R"({"command":"get:vault/keyring"})"); });
  // device_proof takes user_id from this record and fails without it.
  if (!store::store_local_state(*ctx->store, "auth.subject", parse_json(R"({"user_id":"bench"})").value())) return 1;
  // A store read (SQLCipher open, key, probe) then the keyring load and a signature.
  measure("run:auth/device-proof", n, [&] {
    return resolve(R"({"command":"run:auth/device-proof","params":{"purpose":"level-password","binding":")"
                   "0000000000000000000000000000000000000000000000000000000000000000\"}}");
  });
  // Each call asks for an epoch one above the last, 1 to 200 at the default count.
  int epoch = 1;
  measure("put:vault/epoch (raising)", n, [&] {
    std::string p = R"({"command":"put:vault/epoch","params":{"epoch":)" + std::to_string(epoch++) + "}}";
    return resolve(p.c_str());
  });
  fs::remove_all(dir);
  return 0;
}
