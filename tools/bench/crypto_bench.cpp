// Times the post-quantum operations and AES-256-GCM with a plain clock loop.
// Usage: crypto_bench [--json] [--min-seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::crypto;
using Clock = std::chrono::steady_clock;

bool g_json = false;
double g_min_seconds = 1.0;
// Writes to a volatile cannot be optimised away, so storing one byte of each result keeps the
// timed work in the program.
volatile std::uint8_t g_sink;

// Runs `op` in growing batches until at least g_min_seconds have passed.
void measure(const char* name, const std::function<void()>& op) {
  op();  // warm-up
  std::size_t iterations = 0, batch = 1;
  const auto start = Clock::now();
  double elapsed = 0;
  // The clock is read only between batches, and doubling keeps that cost small for fast
  // operations. With a 1 s minimum, a 300 ms operation runs 1, then 2, then 4 times and stops at 7
  // runs after about 2.1 s.
  while (elapsed < g_min_seconds) {
    for (std::size_t i = 0; i < batch; ++i) op();
    iterations += batch;
    batch *= 2;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double us = elapsed * 1e6 / static_cast<double>(iterations);
  if (g_json)
    std::printf("{\"name\":\"%s\",\"us_per_op\":%.3f,\"iterations\":%zu}\n", name, us, iterations);
  else
    std::printf("%-28s %12.1f us/op  (%zu runs)\n", name, us, iterations);
  // Shows each figure as soon as it is known, even when stdout is a pipe and would otherwise be
  // block-buffered.
  std::fflush(stdout);
}

// Unwraps a result or ends the program with status 1, so an operation that reports an error never
// yields a figure.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "crypto_bench: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      g_json = true;
    } else if (std::strcmp(argv[i], "--min-seconds") == 0 && i + 1 < argc) {
      // The value is consumed by the increment. As the last argument the switch has no value,
      // fails the test above and ends in the usage text.
      g_min_seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: crypto_bench [--json] [--min-seconds S]\n");
      return 2;
    }
  }

  for (MlKem kind : {MlKem::k768, MlKem::k1024}) {
    const std::string p = kind == MlKem::k768 ? "mlkem768_" : "mlkem1024_";
    const auto keys = mlkem_generate(kind);
    // Made once, outside the timing, so that the decaps figure covers decapsulation alone.
    const auto enc = must(mlkem_encapsulate(kind, keys.encapsulation_key));
    // The temporary string behind c_str() lives until the end of the full expression, which covers
    // the whole measure call.
    measure((p + "keygen").c_str(), [&] { g_sink = mlkem_generate(kind).encapsulation_key[0]; });
    measure((p + "encaps").c_str(),
            [&] { g_sink = must(mlkem_encapsulate(kind, keys.encapsulation_key)).ciphertext[0]; });
    measure((p + "decaps").c_str(), [&] {
      g_sink = must(mlkem_decapsulate(kind, keys.decapsulation_key.view(), enc.ciphertext))[0];
    });
  }

  const auto dsa = mldsa87_generate();
  const Bytes msg = random_bytes(64);
  const Bytes sig = must(mldsa87_sign(dsa.secret_key.view(), msg));
  measure("mldsa87_keygen", [&] { g_sink = mldsa87_generate().public_key[0]; });
  measure("mldsa87_sign", [&] { g_sink = must(mldsa87_sign(dsa.secret_key.view(), msg))[0]; });
  measure("mldsa87_verify", [&] { g_sink = mldsa87_verify(dsa.public_key, msg, sig); });

  const Bytes key = random_bytes(32), nonce = random_bytes(12), mib = random_bytes(1 << 20);
  // One operation is a seal followed by an open of the same 1,048,576 bytes, so the figure is the
  // sum of both, including the buffers they return.
  measure("aes256gcm_seal_open_1mib", [&] {
    const Bytes sealed = must(aes256gcm_seal(key, nonce, {}, mib));
    g_sink = must(aes256gcm_open(key, nonce, {}, sealed))[0];
  });
  return 0;
}
