#include "runtime/shell/pipe_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quorvel::runtime {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json js(std::string_view text) { return *parse_json(text); }
std::string text_of(const Json& j) { return *write_ordered_json(j); }

std::string le32(std::uint32_t n) {
  auto h = pipe::encode_frame_length(n);
  return std::string(h.begin(), h.end());
}
std::string frame(std::string_view body) { return le32(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// The stream exchange as the server sees it: scripted outcomes, recorded calls and debts.
struct FakeRemote {
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;  // command, params text
  std::vector<std::pair<std::string, std::string>> debts;                // frame text, code
  std::optional<std::string> key = "p|device";
  bool blocked = false;
  std::optional<std::string> key_after_exchange;  // set by the exchange itself
  std::function<Result<PipeRemoteOutcome>(const std::string& command)> outcome;
  std::atomic<int> key_reads{0};
  std::atomic<bool> hold{false};
  std::chrono::milliseconds delay{0};
  std::atomic<int> done{0};
  int fail_debt_at = -1;

  FakeRemote() {
    outcome = [](const std::string& command) -> Result<PipeRemoteOutcome> {
      if (command == "auth.me") return PipeRemoteOutcome{{}, std::nullopt, js(R"({"data":{"session":{"identity_id":"id-1","email":"x"}}})")};
      return PipeRemoteOutcome{{}, std::nullopt, js(R"({"data":[1]})")};
    };
  }

  std::size_t call_count() {
    std::lock_guard l(m);
    return calls.size();
  }
  std::size_t debt_count() {
    std::lock_guard l(m);
    return debts.size();
  }

  PipeRemote remote() {
    PipeRemote r;
    r.session_owner_key = [this] {
      key_reads.fetch_add(1);
      std::lock_guard l(m);
      return key;
    };
    r.session_blocked = [this] {
      std::lock_guard l(m);
      return blocked;
    };
    r.exchange = [this](std::string command, std::optional<Json> params,
                        std::uint64_t) -> asio::awaitable<Result<PipeRemoteOutcome>> {
      {
        std::lock_guard l(m);
        calls.emplace_back(command, params ? std::optional(text_of(*params)) : std::nullopt);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (hold.load()) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (delay.count()) {
        t.expires_after(delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      {
        std::lock_guard l(m);
        if (key_after_exchange) key = key_after_exchange;
      }
      done.fetch_add(1);
      co_return outcome(command);
    };
    r.record_debt = [this](const Json& f, std::string_view code) -> Result<void> {
      std::lock_guard l(m);
      if (fail_debt_at >= 0 && static_cast<int>(debts.size()) == fail_debt_at) return fail("STORE_WRITE_FAILED");
      debts.emplace_back(text_of(f), std::string(code));
      return {};
    };
    return r;
  }
};

int dial(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Bytes read until the peer closes; nullopt when it is still open after `ms`.
std::optional<std::string> until_eof(int fd, int ms) {
  std::string all;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return all;
    all.append(buf, static_cast<std::size_t>(got));
  }
}

// The answer body, or nullopt when the connection ends without a whole one.
std::optional<std::string> read_answer(int fd, int ms = 5000) {
  std::string got;
  auto need = [&](std::size_t n) {
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char buf[65536];
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return true;
  };
  if (!need(4)) return std::nullopt;
  std::array<unsigned char, 4> h;
  std::memcpy(h.data(), got.data(), 4);
  auto l = pipe::decode_frame_length(h);
  if (!l) return std::nullopt;
  if (!need(4 + *l)) return std::nullopt;
  return got.substr(4);
}

struct PipeServerTest : ::testing::Test {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<RuntimeCore> core = std::make_shared<RuntimeCore>();
  FakeRemote fake;
  fs::path root;
  pipe::PipeEndpoint ep;
  std::mutex log_m;
  std::vector<std::string> logs;
  std::shared_ptr<PipeServer> server;

  void SetUp() override {
    char tmpl[] = "/tmp/qpsvXXXXXX";
    root = ::mkdtemp(tmpl);
    ep = *pipe::pipe_endpoint({std::nullopt, root.string(), geteuid()});
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    fake.hold = false;
    if (server) server->stop();
    server.reset();
    work.reset();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  PipeServerOptions options(std::chrono::milliseconds deadline = 5000ms) {
    PipeServerOptions o;
    o.deadline = deadline;
    o.endpoint = ep;
    o.log = [this](std::string_view l) {
      std::lock_guard g(log_m);
      logs.emplace_back(l);
    };
    return o;
  }
  void start(std::chrono::milliseconds deadline = 5000ms) {
    auto s = start_pipe_server(io.get_executor(), core, fake.remote(), options(deadline));
    ASSERT_TRUE(s.ok()) << s.error().text;
    server = *s;
  }
  // One whole exchange, acknowledged.
  std::optional<std::string> ask(std::string_view request) {
    int fd = dial(ep.socket);
    if (fd < 0) return std::nullopt;
    send_all(fd, frame(request));
    auto a = read_answer(fd);
    if (a) send_all(fd, "\x01");
    ::close(fd);
    return a;
  }
  std::string answer_once(std::string_view request) {
    auto a = asio::co_spawn(io, answer_pipe_request(core, fake.remote(), request), asio::use_future).get();
    return *pipe::write_pipe_answer(a);
  }
  bool logged(std::string_view code) {
    std::lock_guard g(log_m);
    for (auto& l : logs)
      if (l.find(code) != std::string::npos) return true;
    return false;
  }
};

constexpr std::string_view kList = R"({"operation":"list"})";
const std::string kListAnswer = R"({"ok":true,"data":[1]})";
const std::string kInvalid = R"({"ok":false,"error":"BRINDLOW_TRANSPORT_INVALID"})";

TEST_F(PipeServerTest, FrameLengths) {
  start();
  const std::string padded = std::string(kList) + std::string(262144 - kList.size(), ' ');
  struct Case {
    const char* name;
    std::string wire;
    bool half_close;
    std::optional<std::string> answer;
  } cases[] = {
      {"length 0", le32(0), false, std::nullopt},
      {"length 262145", le32(262145) + std::string(64, ' '), false, std::nullopt},
      {"length 1", frame("x"), false, kInvalid},
      {"length 262144", frame(padded), false, kListAnswer},
      {"three bytes of length", le32(20).substr(0, 3), true, std::nullopt},
      {"truncated body", le32(20) + "{\"oper", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(ep.socket);
    ASSERT_GE(fd, 0);
    send_all(fd, c.wire);
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    if (c.answer) {
      auto a = read_answer(fd);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(*a, *c.answer);
      send_all(fd, "\x01");
      EXPECT_EQ(until_eof(fd, 3000), std::string());
    } else {
      EXPECT_EQ(until_eof(fd, 3000), std::string()) << "closed without any answer";
    }
    ::close(fd);
  }
  EXPECT_EQ(fake.call_count(), 1u);
  // Still serving after all of that.
  EXPECT_EQ(ask(kList), kListAnswer);
}

TEST_F(PipeServerTest, RequestsAndRemoteCommands) {
  start();
  struct Case {
    std::string request;
    std::string answer;
    const char* command;  // nullptr: nothing sent
    std::optional<std::string> params;
  } cases[] = {
      {R"({"operation":"context"})", R"({"ok":true,"data":{"identity_id":"id-1"}})", "auth.me", std::nullopt},
      {R"({"operation":"list"})", kListAnswer, "get:brindlow/moradas", std::nullopt},
      {R"({"operation":"coordinate","command":{}})", kListAnswer, "post:brindlow/moradas", "{}"},
      {R"({"operation":"simulation"})", kListAnswer, "get:brindlow/simulation", std::nullopt},
      {R"({"operation":"simulation-command","command":{"n":1.0,"m":1,"s":"\u00e9"}})", kListAnswer,
       "post:brindlow/simulation", "{\"n\":1.0,\"m\":1,\"s\":\"\xc3\xa9\"}"},
      {R"({"operation":"context","command":{}})", kInvalid, nullptr, std::nullopt},
      {R"({"operation":"coordinate"})", kInvalid, nullptr, std::nullopt},
      {R"({"operation":"coordinate","command":[1]})", kInvalid, nullptr, std::nullopt},
      {R"({"operation":"list","extra":1})", kInvalid, nullptr, std::nullopt},
      {R"(["list"])", kInvalid, nullptr, std::nullopt},
      {R"("list")", kInvalid, nullptr, std::nullopt},
      {"\xff\xfe", kInvalid, nullptr, std::nullopt},
      {R"({"operation":"auth.me"})", kInvalid, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::size_t before = fake.call_count();
    EXPECT_EQ(ask(c.request), c.answer);
    if (!c.command) {
      EXPECT_EQ(fake.call_count(), before);
      continue;
    }
    ASSERT_EQ(fake.call_count(), before + 1);
    std::lock_guard l(fake.m);
    EXPECT_EQ(fake.calls.back().first, c.command);
    EXPECT_EQ(fake.calls.back().second, c.params);
  }
}

TEST_F(PipeServerTest, AnswerReduction) {
  struct Case {
    const char* operation;
    std::optional<std::string> data;   // nullopt: the exchange itself fails
    std::optional<std::string> error;  // the outcome's error
    std::string answer;
  } cases[] = {
      {"list", R"({"x":1})", std::nullopt, R"({"ok":true,"data":{"x":1}})"},
      {"list", R"({"data":[]})", std::nullopt, R"({"ok":true,"data":[]})"},
      {"list", "null", std::nullopt, R"({"ok":true,"data":null})"},
      {"list", R"({"data":null,"other":1})", std::nullopt, R"({"ok":true,"data":null})"},
      {"list", R"([{"data":1}])", std::nullopt, R"({"ok":true,"data":[{"data":1}]})"},
      {"list", R"({"data":1})", "SERVICE_REFUSED: no", R"({"ok":false,"error":"SERVICE_REFUSED: no"})"},
      {"list", std::nullopt, std::nullopt, R"({"ok":false,"error":"STREAM_TRANSPORT_FAILED: down"})"},
      {"context", R"({"identity_id":"id-1","email":"x"})", std::nullopt, R"({"ok":true,"data":{"identity_id":"id-1"}})"},
      {"context", R"({"data":{"session":{"identity_id":" id "}}})", std::nullopt,
       R"({"ok":true,"data":{"identity_id":" id "}})"},
      {"context", R"({"session":{"identity_id":"  "}})", std::nullopt,
       R"({"ok":false,"error":"BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED"})"},
      {"context", R"({"session":{"identity_id":"\u3000\u00a0"}})", std::nullopt,
       R"({"ok":false,"error":"BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED"})"},
      {"context", R"({"session":{"identity_id":5}})", std::nullopt,
       R"({"ok":false,"error":"BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED"})"},
      {"context", R"({"session":null,"identity_id":"id-2"})", std::nullopt,
       R"({"ok":false,"error":"BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED"})"},
      {"context", R"([])", std::nullopt, R"({"ok":false,"error":"BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.data.value_or("(fails)"));
    fake.outcome = [&](const std::string&) -> Result<PipeRemoteOutcome> {
      if (!c.data) return fail("STREAM_TRANSPORT_FAILED", "down");
      return PipeRemoteOutcome{{}, c.error, js(*c.data)};
    };
    EXPECT_EQ(answer_once(std::string(R"({"operation":")") + c.operation + "\"}"), c.answer);
  }
}

TEST_F(PipeServerTest, FramesForThePageBecomeDebts) {
  struct Case {
    std::vector<std::string> frames;
    int fail_at;
    std::vector<std::string> debts;
    std::string answer;
  } cases[] = {
      {{R"({"type":"intent.response","n":0})", R"({"type":"system.event","n":1})", R"({"type":"system.event","n":2})"},
       -1, {R"({"type":"system.event","n":1})", R"({"type":"system.event","n":2})"}, kListAnswer},
      {{R"({"type":"intent.response"})"}, -1, {}, kListAnswer},
      {{R"({"n":1})", R"({"type":5})", "7"}, -1, {R"({"n":1})", R"({"type":5})", "7"}, kListAnswer},
      {{R"({"type":"a"})", R"({"type":"b"})", R"({"type":"c"})"}, 1, {R"({"type":"a"})"},
       R"({"ok":false,"error":"STORE_WRITE_FAILED"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(fake.m);
      fake.debts.clear();
      fake.fail_debt_at = c.fail_at;
    }
    fake.outcome = [&](const std::string&) -> Result<PipeRemoteOutcome> {
      PipeRemoteOutcome o{{}, std::nullopt, js(R"({"data":[1]})")};
      for (const auto& f : c.frames) o.frames.push_back(js(f));
      return o;
    };
    EXPECT_EQ(answer_once(kList), c.answer);
    std::lock_guard l(fake.m);
    ASSERT_EQ(fake.debts.size(), c.debts.size());
    for (std::size_t i = 0; i < c.debts.size(); ++i) {
      EXPECT_EQ(fake.debts[i].first, c.debts[i]);
      EXPECT_EQ(fake.debts[i].second, "BRINDLOW_NATIVE_DELIVERY_DEFERRED");
    }
  }
}

TEST_F(PipeServerTest, SessionChangesInvalidate) {
  start();
  const std::string invalidated = R"({"ok":false,"error":"STREAM_SESSION_INVALIDATED"})";
  // Blocked: nothing is sent.
  {
    std::lock_guard l(fake.m);
    fake.blocked = true;
  }
  EXPECT_EQ(ask(kList), invalidated);
  EXPECT_EQ(fake.call_count(), 0u);
  {
    std::lock_guard l(fake.m);
    fake.blocked = false;
  }

  // Replaced while the request waits for the exchange lock: nothing is sent.
  {
    auto held = core->exchange_lock.try_acquire();
    ASSERT_TRUE(held.has_value());
    const int base = fake.key_reads.load();
    int fd = dial(ep.socket);
    send_all(fd, frame(kList));
    while (fake.key_reads.load() < base + 1) std::this_thread::sleep_for(1ms);  // the snapshot is taken
    {
      std::lock_guard l(fake.m);
      fake.key = "p|other";
    }
    held->release();
    EXPECT_EQ(read_answer(fd), invalidated);
    ::close(fd);
    EXPECT_EQ(fake.call_count(), 0u);
  }

  // Replaced during the exchange: the frames are dropped unrecorded.
  fake.outcome = [](const std::string&) -> Result<PipeRemoteOutcome> {
    return PipeRemoteOutcome{{js(R"({"type":"system.event"})")}, std::nullopt, js("[1]")};
  };
  {
    std::lock_guard l(fake.m);
    fake.key_after_exchange = "p|third";
  }
  EXPECT_EQ(ask(kList), invalidated);
  EXPECT_EQ(fake.call_count(), 1u);
  EXPECT_EQ(fake.debt_count(), 0u);
}

TEST_F(PipeServerTest, AcknowledgementAndDeadlines) {
  start(400ms);
  fake.outcome = [](const std::string&) -> Result<PipeRemoteOutcome> {
    return PipeRemoteOutcome{{js(R"({"type":"system.event"})")}, std::nullopt, js("[1]")};
  };
  // A wrong byte ends the connection; the debt stays.
  {
    int fd = dial(ep.socket);
    send_all(fd, frame(kList));
    ASSERT_TRUE(read_answer(fd).has_value());
    send_all(fd, "\x02");
    EXPECT_EQ(until_eof(fd, 3000), std::string());
    ::close(fd);
    EXPECT_EQ(fake.debt_count(), 1u);
  }
  // No acknowledgement: cut at the deadline; the debt stays.
  {
    int fd = dial(ep.socket);
    send_all(fd, frame(kList));
    ASSERT_TRUE(read_answer(fd).has_value());
    EXPECT_EQ(until_eof(fd, 3000), std::string());
    ::close(fd);
    EXPECT_EQ(fake.debt_count(), 2u);
  }
  // A client that never writes, or stops halfway, is cut without an answer.
  for (std::string partial : {std::string(), le32(50) + "{"}) {
    int fd = dial(ep.socket);
    send_all(fd, partial);
    EXPECT_EQ(until_eof(fd, 3000), std::string());
    ::close(fd);
  }
  EXPECT_EQ(fake.call_count(), 2u);
  // The wait for the exchange lock is given up: nothing is sent later.
  {
    auto held = core->exchange_lock.try_acquire();
    ASSERT_TRUE(held.has_value());
    int fd = dial(ep.socket);
    send_all(fd, frame(kList));
    EXPECT_EQ(until_eof(fd, 3000), std::string());
    ::close(fd);
    held->release();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.call_count(), 2u);
  }
}

// An exchange still in flight at the deadline is dropped: the exchange lock is
// free again while the exchange would still be running, and nothing it would
// have carried is kept.
TEST_F(PipeServerTest, ConformanceDeadlineDropsTheExchangeInFlight) {
  start(400ms);
  fake.outcome = [](const std::string&) -> Result<PipeRemoteOutcome> {
    return PipeRemoteOutcome{{js(R"({"type":"system.event"})")}, std::nullopt, js("[1]")};
  };
  fake.hold = true;  // never answers on its own
  int fd = dial(ep.socket);
  send_all(fd, frame(kList));
  EXPECT_EQ(until_eof(fd, 3000), std::string());
  ::close(fd);
  auto l = core->exchange_lock.try_acquire();
  for (int i = 0; i < 400 && !l; ++i) {
    std::this_thread::sleep_for(5ms);
    l = core->exchange_lock.try_acquire();
  }
  ASSERT_TRUE(l.has_value()) << "the exchange lock is still held by the dropped exchange";
  EXPECT_EQ(fake.call_count(), 1u);
  EXPECT_EQ(fake.done.load(), 0) << "the exchange ran on";
  EXPECT_EQ(fake.debt_count(), 0u);
  l->release();
  // The next request is served as usual.
  fake.hold = false;
  EXPECT_EQ(ask(kList), R"({"ok":true,"data":[1]})");
}

TEST_F(PipeServerTest, FifthConnectionWaitsUnread) {
  start();
  fake.hold = true;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(dial(ep.socket));
    send_all(fds.back(), frame(kList));
  }
  // Four snapshots, and the first one's check once it holds the lock.
  while (fake.key_reads.load() < 5 || fake.call_count() < 1) std::this_thread::sleep_for(1ms);
  int fifth = dial(ep.socket);
  ASSERT_GE(fifth, 0);
  send_all(fifth, frame(kList));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.key_reads.load(), 5) << "the fifth request was read";
  EXPECT_EQ(server->active(), 4u);
  fake.hold = false;
  fds.push_back(fifth);
  for (int fd : fds) {
    EXPECT_EQ(read_answer(fd), kListAnswer);
    send_all(fd, "\x01");
    ::close(fd);
  }
  EXPECT_EQ(fake.call_count(), 5u);
}

TEST_F(PipeServerTest, AnotherUserIsRefusedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  start();
  // Let the other uid reach the socket, so that only the credential check stands in its way.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root / ".cache").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root / ".cache/quorvel").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(ep.folder.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(ep.socket.c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = dial(ep.socket);
    if (fd < 0) _exit(4);
    send_all(fd, frame(kList));
    auto got = until_eof(fd, 5000);
    _exit(got && got->empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setuid, 4: connect, 1: got an answer";
  EXPECT_EQ(fake.key_reads.load(), 0);
  EXPECT_TRUE(logged("BRINDLOW_PIPE_PEER_REFUSED"));
  ASSERT_EQ(::chmod(ep.folder.c_str(), 0700), 0);
  EXPECT_EQ(ask(kList), kListAnswer);
}

TEST_F(PipeServerTest, StaleSocketReplacedLiveOneKept) {
  ASSERT_TRUE(pipe::check_pipe_folder(ep, geteuid(), true).ok());
  auto stale = pipe::bind_pipe_listener(ep.socket);
  ASSERT_TRUE(stale.ok());
  ::close(stale->fd);  // a crashed runtime's file
  start();
  EXPECT_EQ(ask(kList), kListAnswer);
  struct stat st{};
  ASSERT_EQ(::lstat(ep.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01600u);
  ASSERT_EQ(::lstat(ep.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto second = start_pipe_server(io.get_executor(), core, fake.remote(), options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "BRINDLOW_PIPE_UNAVAILABLE: live owner");
  EXPECT_EQ(ask(kList), kListAnswer);

  server->stop();
  for (int i = 0; i < 200 && fs::exists(fs::symlink_status(ep.socket)); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ep.socket)));
}

TEST_F(PipeServerTest, FolderOpenToOthersEndsTheServer) {
  ASSERT_TRUE(pipe::check_pipe_folder(ep, geteuid(), true).ok());
  ASSERT_EQ(::chmod(ep.folder.c_str(), 0770), 0);
  auto s = start_pipe_server(io.get_executor(), core, fake.remote(), options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), "BRINDLOW_PIPE_ACL_FAILED");
  EXPECT_TRUE(logged("BRINDLOW_PIPE_ACL_FAILED"));
}

TEST_F(PipeServerTest, RemovedSocketIsRebound) {
  auto o = options();
  o.rebind_check = 50ms;
  auto s = start_pipe_server(io.get_executor(), core, fake.remote(), o);
  ASSERT_TRUE(s.ok());
  server = *s;
  ASSERT_EQ(::unlink(ep.socket.c_str()), 0);
  for (int i = 0; i < 400 && !fs::exists(fs::symlink_status(ep.socket)); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(fs::symlink_status(ep.socket)));
  EXPECT_EQ(ask(kList), kListAnswer);
}

TEST_F(PipeServerTest, OutOfDescriptorsBacksOffAndGoesOn) {
  start();
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int d; (d = ::dup(0)) >= 0;) fill.push_back(d);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, ep.socket.c_str());
  const bool connected = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (int i = 0; i < 400 && !logged("BRINDLOW_PIPE_ACCEPT_FAILED"); ++i) std::this_thread::sleep_for(5ms);
  for (int d : fill) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged("BRINDLOW_PIPE_ACCEPT_FAILED"));
  send_all(c, frame(kList));
  EXPECT_EQ(read_answer(c), kListAnswer);
  ::close(c);
}

TEST(PipeSessionOwnerKey, FormTable) {
  const std::string hex24 = "0123456789abcdef01234567";
  const std::string p128(128, 'a');
  struct Case {
    std::optional<std::string> sid, dev;
    std::optional<std::string> key;
  } cases[] = {
      {"sess-1_A~" + hex24, "dev 1", "sess-1_A|dev 1"},
      {"plain", "d", "plain|d"},
      {p128, "d", p128 + "|d"},
      {p128 + "a", "d", std::nullopt},
      {"~" + hex24, "d", std::nullopt},
      {"s~" + hex24.substr(1), "d", std::nullopt},
      {"s~" + hex24 + "0", "d", std::nullopt},
      {"s~0123456789ABCDEF01234567", "d", std::nullopt},
      {"s~" + hex24.substr(0, 23) + "~", "d", std::nullopt},
      {"s.x", "d", std::nullopt},
      {"", "d", std::nullopt},
      {"s", "", std::nullopt},
      {"s", " d", std::nullopt},
      {"s", "d\u00a0", std::nullopt},
      {"s", "d\u3000", std::nullopt},
      {"s", "a\tb", std::nullopt},
      {"s", "a\u0085b", std::nullopt},
      {"s", "a\u007fb", std::nullopt},
      {"s", "a\u00e9b", "s|a\u00e9b"},
      {"s", "\xff", std::nullopt},
      {"s", std::string(4096, 'd'), "s|" + std::string(4096, 'd')},
      {"s", std::string(4097, 'd'), std::nullopt},
      {std::nullopt, "d", std::nullopt},
      {"s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_owner_key_of(c.sid, c.dev), c.key) << c.sid.value_or("-") << " / " << c.dev.value_or("-");
}

}  // namespace
}  // namespace quorvel::runtime
