/*
 * Tests the module address rules, the bounded download and the cache against a real HTTPS server
 * run on loopback inside the process. The server uses a certificate made for the run, which the
 * default fetch options trust alone. A test fills the server's bodies by path, fetches, then looks
 * at the result code, the cache folder and the hit counts, which show whether a request was sent
 * at all. The last test goes through the intent dispatcher, from a signed policy to the cached
 * file.
 */
#include "runtime/intents/module_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/dispatch.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

struct Pem {
  std::string cert, key;
};

// A self-signed certificate for "localhost": the test's only trusted root.
Pem self_signed_localhost() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Valid from an hour ago to an hour ahead, so a small clock change during a run does no harm.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // Host name verification reads the alternative name, and CA:TRUE lets the certificate stand as
  // the trusted root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, pkey, EVP_sha256());
  auto to_string = [](BIO* b) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied out before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  Pem out{to_string(cb), to_string(kb)};
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

// Returns exactly n bytes, starting with the WebAssembly magic when there is room. The explicit
// length 4 is needed because the literal starts with a NUL, where a plain C string would end.
std::string module_bytes(std::size_t n, char fill = 'm') {
  std::string s(n, fill);
  if (n >= 4) s.replace(0, 4, std::string("\0asm", 4));
  return s;
}

// A loopback HTTPS server answering fixed paths; counts what it was asked.
class ModuleServer {
 public:
  // Port 0 lets the system choose a free port, which origin() reads back. The thread starts last,
  // after the certificate and key are loaded.
  explicit ModuleServer(const Pem& pem) : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(pem.cert));
    tls_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    thread_ = std::thread([this] { loop(); });
  }
  // The accept thread may be blocked, so after stop_ is set a throwaway connection wakes it.
  // thread_ is joined before workers_ is walked, because loop() is what adds to that vector.
  ~ModuleServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  // Uses the name and not the loopback number, since the certificate covers localhost.
  std::string origin() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()); }
  int hits(const std::string& path) {
    std::lock_guard g(mu_);
    return hits_[path];
  }
  int total_hits() {
    std::lock_guard g(mu_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }
  // Workers read this without the lock, so a test must add a body before it requests the path.
  std::map<std::string, std::string> bodies;  // path -> body of a 200 with Content-Length

 private:
  // Starts one worker thread per accepted connection. stop_ is read again after accept, so the
  // destructor's wake-up connection is not served.
  void loop() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate ends here, so no hit is counted.
    if (ec) return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    std::string path(req.target());
    {
      std::lock_guard g(mu_);
      // Counted before the answer is written, so the count is in place once the client has its
      // result.
      ++hits_[path];
      last_user_agent = std::string(req[http::field::user_agent]);
    }
    std::string raw;
    if (auto it = bodies.find(path); it != bodies.end()) {
      raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
    } else if (path == "/wasm/redirect") {
      raw = "HTTP/1.1 301 Moved\r\nLocation: /wasm/target\r\nContent-Length: 0\r\n\r\n";
    } else if (path == "/wasm/declared-over") {
      raw = "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n";  // and no body follows
    } else if (path.starts_with("/wasm/chunked")) {
      std::size_t total = path == "/wasm/chunked-over" ? kModuleMaxBytes + 1 : 5000;
      raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      std::string chunk(65536, 'c');
      // For 5000 bytes this writes one chunk headed 1388 in hex. For 8388609, one over the limit,
      // it writes 128 chunks of 65536 and a last one of 1.
      for (std::size_t sent = 0; sent < total;) {
        std::size_t n = std::min(chunk.size(), total - sent);
        char hexlen[16];
        std::snprintf(hexlen, sizeof hexlen, "%zx\r\n", n);
        raw += hexlen + chunk.substr(0, n) + "\r\n";
        sent += n;
      }
      raw += "0\r\n\r\n";
    } else {
      raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    // A write error is ignored, as a client that refuses the size hangs up before reading
    // everything.
    asio::write(stream, asio::buffer(raw), ec);
    stream.shutdown(ec);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> hits_;

 public:
  std::string last_user_agent;
};

// Runs one download to its end on a private io_context. io.run() has to come before fut.get(),
// since nothing else drives the coroutine, and the captures by reference hold because both finish
// inside this call. The optional gives co_spawn a result type that can be default-constructed.
Result<fs::path> fetch(const ModuleFetchOptions& opts, const fs::path& dir, std::string url, std::string sha) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<Result<fs::path>>> { co_return co_await fetch_module(opts, dir, url, sha); },
      asio::use_future);
  io.run();
  return std::move(*fut.get());
}

std::string code(const Result<fs::path>& r) { return r ? "ok" : r.error().text; }

TEST(ModuleUrl, Rules) {
  const std::string o = "https://cdn.example";
  EXPECT_TRUE(check_module_url(o + "/wasm/a/b-c_d~e", o));
  struct Case {
    std::string url;
    const char* code;
  };
  // The prefix up to and including /wasm/ is 25 characters, so 513 - 25 letters make a URL of 513,
  // one too long; it shares the origin code. The CR LF row would add a header line if it reached
  // the request.
  const Case cases[] = {
      {"https://cdn.example.evil/wasm/a", "RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN"},
      {"http://cdn.example/wasm/a", "RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN"},
      {o + "/wasmx/a", "RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN"},
      {o + "/wasm/" + std::string(513 - 25, 'a'), "RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN"},
      {o + "/wasm/", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a.wasm", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a@b", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a\\b", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a b", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a\r\nHost: x", "RUNNER_TASK_MODULE_URL_INVALID"},
      {o + "/wasm/a?x=1", "RUNNER_TASK_MODULE_URL_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = check_module_url(c.url, o);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text, c.code) << c.url;
  }
  EXPECT_TRUE(check_module_url(o + "/wasm/" + std::string(512 - 25, 'a'), o));
  EXPECT_TRUE(check_module_sha256(std::string(64, 'f')));
  for (std::string bad : {std::string(64, 'F'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')})
    EXPECT_FALSE(check_module_sha256(bad));
  EXPECT_EQ(module_cache_path("/data", "ab"), fs::path("/data/wasm-modules/ab.wasm"));
  // FIPS 180-2 vector.
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Members are built in order: the certificate, the server that uses it, then options that need the
// server's port. The leading :: selects GoogleTest, because quorvel::intents has a testing
// namespace of its own.
class ModuleFetch : public ::testing::Test {
 protected:
  Pem pem = self_signed_localhost();
  ModuleServer server{pem};
  store::testing::TempDir dir;
  ModuleFetchOptions opts{.content_origin = server.origin(), .ca_pem = pem.cert};
  std::string url(std::string_view path) { return server.origin() + std::string(path); }
};

TEST_F(ModuleFetch, StoresVerifiedModules) {
  for (std::size_t size : {std::size_t(1000), kModuleMaxBytes}) {
    std::string body = module_bytes(size);
    std::string path = "/wasm/ok" + std::to_string(size);
    server.bodies[path] = body;
    std::string sha = sha256_hex(as_bytes(body));
    auto r = fetch(opts, dir.path, url(path), sha);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, module_cache_path(dir.path, sha));
    EXPECT_EQ(store::testing::read_file(*r), Bytes(body.begin(), body.end()));
  }
  EXPECT_EQ(server.last_user_agent, "quorvel-runtime/3");
  // Unknown length: read, then measured.
  std::string chunked(5000, 'c');
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/chunked-ok"), sha256_hex(as_bytes(chunked)))), "ok");
  EXPECT_EQ(store::testing::list_folder(dir.path / "wasm-modules").size(), 3u);  // no temporaries left
}

TEST_F(ModuleFetch, Refusals) {
  server.bodies["/wasm/empty"] = "";
  server.bodies["/wasm/other"] = module_bytes(100);
  const std::string any_sha(64, 'a');
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/declared-over"), any_sha)), "RUNNER_TASK_MODULE_SIZE_INVALID");
  // No length is declared here, so the refusal comes from the limit on the streamed body.
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/chunked-over"), any_sha)), "RUNNER_TASK_MODULE_SIZE_INVALID");
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/redirect"), any_sha)), "RUNNER_TASK_MODULE_FETCH_REJECTED");
  EXPECT_EQ(server.hits("/wasm/target"), 0);
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/missing"), any_sha)), "RUNNER_TASK_MODULE_FETCH_REJECTED");
  // The digest is right for zero bytes, so the refusal has to come from the size rule.
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/empty"), sha256_hex({}))), "RUNNER_TASK_MODULE_SIZE_INVALID");
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/other"), any_sha)), "RUNNER_TASK_MODULE_HASH_MISMATCH");
  EXPECT_FALSE(fs::exists(dir.path / "wasm-modules"));  // nothing written before the digest matched

  const int before = server.total_hits();
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/other"), std::string(64, 'A'))), "RUNNER_TASK_MODULE_SHA256_INVALID");
  EXPECT_EQ(code(fetch(opts, dir.path, "https://elsewhere/wasm/x", any_sha)), "RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN");
  EXPECT_EQ(server.total_hits(), before);  // refused before any request

  ModuleFetchOptions system_roots = opts;
  // Without the test root the handshake fails, as the system's roots do not include this
  // certificate.
  system_roots.ca_pem.reset();
  EXPECT_EQ(code(fetch(system_roots, dir.path, url("/wasm/other"), any_sha)), "RUNNER_TASK_MODULE_FETCH_FAILED");
  ModuleFetchOptions closed = opts;
  // The origin moves with the URL; otherwise the address check would refuse it before a connection
  // is tried.
  closed.content_origin = "https://localhost:1";
  EXPECT_EQ(code(fetch(closed, dir.path, "https://localhost:1/wasm/x", any_sha)), "RUNNER_TASK_MODULE_FETCH_FAILED");
}

TEST_F(ModuleFetch, CacheWriteFailure) {
  std::string body = module_bytes(64);
  server.bodies["/wasm/m"] = body;
  // A plain file takes the folder's name, so download and digest succeed and creating the folder
  // fails.
  store::testing::write_file(dir.path / "wasm-modules", as_bytes("a file where the folder goes"));
  EXPECT_EQ(code(fetch(opts, dir.path, url("/wasm/m"), sha256_hex(as_bytes(body)))), "RUNNER_TASK_CACHE_DIR_FAILED");
}

// The whole branch with a test anchor: the runner asks for the module, it is
// fetched and cached, and the second call refuses for want of an interpreter.
TEST_F(ModuleFetch, RunnerBranchWithTestAnchor) {
  testing::TestDevice d;
  Bytes seed(32, 0x21);
  TaskTrustAnchor anchor{*crypto::ed25519_public_key(seed)};
  std::string body = module_bytes(2048);
  server.bodies["/wasm/task"] = body;
  const std::string sha = sha256_hex(as_bytes(body));
  Json policy = Json::object({{"module_url", url("/wasm/task")}, {"module_sha256", sha}, {"name", "t"}});
  // The signature covers the canonical JSON of the policy without its signature member, which is
  // added afterwards.
  auto sig = crypto::ed25519_sign(seed, as_bytes(*write_canonical_json(policy)));
  policy["signature"] = hex_encode(*sig);
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, task_policy_key("task.1"), policy));
  Json bad = policy;
  // Changed after signing, so the old signature no longer fits.
  bad["name"] = "changed";
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, task_policy_key("task.bad"), bad));

  // The context belongs to d on the stack, so the deleter does nothing and d must outlive the
  // pointer.
  std::shared_ptr<IntentContext> ctx(&d.ctx, [](IntentContext*) {});
  DispatchEnv env{ctx, std::make_shared<asio::thread_pool>(2)};
  auto run = [&](std::string_view id) {
    asio::io_context io;
    Json payload = Json::object({{"command", "run:runner/task"}, {"params", {{"policy_id", id}, {"input", nullptr}}}});
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<std::optional<Result<Json>>> { co_return co_await resolve_intent(env, payload); },
        asio::use_future);
    io.run();
    // A refused task is still a successful result here: its code sits in the answer's error
    // member.
    Json r = fut.get()->value();
    EXPECT_EQ(r["source"], "wasm_runner");
    return r["error"].is_string() ? r["error"].get<std::string>() : std::string("no error");
  };
  // The product: no anchor, nothing fetched.
  EXPECT_EQ(run("task.1"), "RUNNER_TASK_TRUST_ANCHOR_MISSING");
  EXPECT_EQ(server.hits("/wasm/task"), 0);

  d.ctx.task_anchor = &anchor;
  d.ctx.module_fetch = opts;
  // task.bad names the same module URL, so the single hit counted below also shows that a bad
  // signature fetches nothing.
  EXPECT_EQ(run("task.bad"), "RUNNER_TASK_POLICY_SIGNATURE_INVALID");
  EXPECT_EQ(run("task.1"), "RUNNER_TASK_INTERPRETER_UNAVAILABLE");
  EXPECT_EQ(server.hits("/wasm/task"), 1);
  EXPECT_TRUE(fs::exists(module_cache_path(d.dir.path, sha)));
  EXPECT_EQ(run("task.1"), "RUNNER_TASK_INTERPRETER_UNAVAILABLE");  // from the cache
  EXPECT_EQ(server.hits("/wasm/task"), 1);
  // A cached file is hashed again before use.
  store::testing::write_file(module_cache_path(d.dir.path, sha), as_bytes("tampered"));
  EXPECT_EQ(run("task.1"), "RUNNER_TASK_MODULE_HASH_MISMATCH");
}

}  // namespace
}  // namespace quorvel::intents
