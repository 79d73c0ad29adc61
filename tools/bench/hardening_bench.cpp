// Figures of the paths users meet, each beside its reference measured in the
// same run: AEAD and kes against an EVP loop over preallocated buffers, JSON
// against nlohmann::json, and pooled HTTPS against a new connection per
// exchange (the stream double on loopback, its TLS handshakes counted).
// Prints one "ROW|what|ours|reference|ratio|goal|met" line per figure for
// tools/bench/run.sh. Build it in a Release tree for real figures.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/core/allocator.hpp"
#include "common/core/json.hpp"
#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"
#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/client.hpp"

using namespace quorvel;
using Steady = std::chrono::steady_clock;

namespace {

std::size_t g_sink = 0;

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  f();  // warm
  for (int i = 0; i < runs; ++i) {
    auto a = Steady::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Rounds that take each of `fs` in turn, so the machine's load weighs on each
// alike: every function's median time, and the median of each round's own
// ratio of every function to the first (the reference).
struct Alternated {
  std::vector<double> median_ms;
  std::vector<double> ratio;
};
Alternated alternated(int rounds, const std::vector<std::function<void()>>& fs) {
  std::vector<std::vector<double>> t(fs.size());
  for (const auto& f : fs) f();  // warm
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < fs.size(); ++i) {
      auto a = Steady::now();
      fs[i]();
      t[i].push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
    }
  auto median = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  Alternated out;
  for (std::size_t i = 0; i < fs.size(); ++i) {
    out.median_ms.push_back(median(t[i]));
    std::vector<double> own;
    for (int r = 0; r < rounds; ++r) own.push_back(t[i][r] / t[0][r]);
    out.ratio.push_back(median(own));
  }
  return out;
}

// ratio = ours / reference; the goal is met when ratio <= goal (or >= goal for "at least").
void row(const char* what, double ours, double reference, double goal, bool at_least = false, const char* unit = "ms",
         double ratio = 0) {
  if (ratio == 0) ratio = ours / reference;
  const bool met = at_least ? ratio >= goal : ratio <= goal;
  std::printf("ROW|%s|%.3f %s|%.3f %s|%.2fx|%s%.1fx|%s\n", what, ours, unit, reference, unit, ratio,
              at_least ? ">=" : "<=", goal, met ? "yes" : "NO");
}

// Seal then open 1 MiB with EVP straight into buffers allocated once.
struct EvpLoop {
  Bytes key = random_bytes(32), nonce = random_bytes(12), pt = random_bytes(1 << 20);
  Bytes ct = Bytes(pt.size() + 16), back = Bytes(pt.size());
  void run() {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, ct.data(), &l, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(c, ct.data() + l, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + pt.size());
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + pt.size());
    EVP_DecryptUpdate(c, back.data(), &l, ct.data(), static_cast<int>(pt.size()));
    if (EVP_DecryptFinal_ex(c, back.data() + l, &l) == 1) g_sink += back[0];
    EVP_CIPHER_CTX_free(c);
  }
};

double exchanges_ms(std::size_t idle, int n) {
  vospex::ClientOptions options;
  options.http.max_idle_per_endpoint = idle;
  auto client = *vospex::TransportClient::create(vospex::builtin_stream_endpoint(), options);
  boost::asio::io_context io;
  auto a = Steady::now();
  for (int i = 0; i < n; ++i) {
    vospex::IntentRequestFrame f;
    f.id = vospex::new_prefixed_id("intent");
    f.ts = 1'700'000'000'000;
    f.intent = "get:bench/x";
    f.command = f.intent;
    auto r = vospex::testing::run(io, client->submit_request(std::move(f)));
    if (!r) {
      std::fprintf(stderr, "exchange %d failed: %s\n", i, r.error().text.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Steady::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  // As the programs run (QUORVEL_BENCH_DEFAULT_MALLOC=1: glibc as it comes).
  if (!std::getenv("QUORVEL_BENCH_DEFAULT_MALLOC")) tune_allocator_for_large_buffers();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;

  // The EVP loop, the one-shot AEAD calls and a kes frame, in alternated rounds.
  EvpLoop evp;
  auto kp = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, Bytes(64, 1));
  Bytes frame_id(16, 9);
  const auto aead = alternated(runs, {
      [&] { evp.run(); },
      [&] {
        auto sealed = crypto::aes256gcm_seal(evp.key, evp.nonce, {}, evp.pt);
        auto opened = crypto::aes256gcm_open(evp.key, evp.nonce, {}, *sealed);
        g_sink += (*opened)[0];
      },
      [&] {
        auto msgs = kestrum::seal_kestrum_frame(evp.pt, "stream", frame_id, 1, 32768, kp->encapsulation_key);
        kestrum::FrameAssembler a;
        for (auto& m : *msgs) {
          auto got = a.receive_part(std::move(m), kp->decapsulation_key.view());
          if (got.ok() && *got) g_sink += (*got)->payload.size();
        }
      },
  });
  row("AES-256-GCM seal+open 1 MiB vs EVP loop (median of alternated rounds)", aead.median_ms[1],
      aead.median_ms[0], 1.3, false, "ms", aead.ratio[1]);
  row("kes seal+open 1 MiB vs EVP loop (median of alternated rounds)", aead.median_ms[2], aead.median_ms[0],
      1.5, false, "ms", aead.ratio[2]);
  // QUORVEL_BENCH_AEAD_ONLY=1: these two rows alone, when working on them.
  if (std::getenv("QUORVEL_BENCH_AEAD_ONLY")) return 0;

  // One object with a 1 MiB text member, mixed ASCII with some escapes and UTF-8.
  std::string text;
  while (text.size() < (1 << 20)) text += "plain words of a long note, \"quoted\" and caf\xC3\xA9\n";
  Json doc = Json::object();
  doc["t"] = text;
  nlohmann::json ndoc = nlohmann::json::object();
  ndoc["t"] = text;
  const std::string written = *write_canonical_json(doc);
  const double ours_w = median_ms(runs, [&] { g_sink += write_canonical_json(doc)->size(); });
  const double ref_w = median_ms(runs, [&] { g_sink += ndoc.dump().size(); });
  row("JSON write, 1 MiB text member vs nlohmann", ours_w, ref_w, 3.0);
  const double ours_r = median_ms(runs, [&] { g_sink += parse_json(written)->size(); });
  const double ref_r = median_ms(runs, [&] { g_sink += nlohmann::json::parse(written).size(); });
  row("JSON read, 1 MiB text member vs nlohmann", ours_r, ref_r, 3.0);

  // 200 exchanges with the double: pooled, and with no idle connection kept.
  if (std::getenv("QUORVEL_TEST_CA_DIR")) {
    vospex::testing::StreamDouble service("127.0.0.117");
    const double fresh = exchanges_ms(0, 200);
    const int fresh_handshakes = service.tls_handshakes();
    service.reset();
    const double pooled = exchanges_ms(4, 200);
    const int pooled_handshakes = service.tls_handshakes();
    row("200 HTTPS exchanges: new connection each / pooled", fresh, pooled, 3.0, true);
    std::printf("NOTE|TLS handshakes seen by the double: %d pooled, %d with a new connection each\n",
                pooled_handshakes, fresh_handshakes);
  } else {
    std::printf("NOTE|pooled exchanges skipped: QUORVEL_TEST_CA_DIR is not set\n");
  }
  std::fprintf(stderr, "(%zu)\n", g_sink % 7);
  return 0;
}
