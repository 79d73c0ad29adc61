#include "creature/home/pipe_client.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "creature/home/log.hpp"

namespace quorvel::home {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempEndpoint {
  fs::path root;
  pipe::PipeEndpoint ep;
  TempEndpoint() {
    char tmpl[] = "/tmp/qpclXXXXXX";
    root = ::mkdtemp(tmpl);
    ep = *pipe::pipe_endpoint({std::nullopt, root.string(), geteuid()});
    EXPECT_TRUE(pipe::check_pipe_folder(ep, geteuid(), true).ok());
  }
  ~TempEndpoint() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string le32(std::uint32_t n) {
  auto h = pipe::encode_frame_length(n);
  return std::string(h.begin(), h.end());
}
std::string frame(const std::string& body) { return le32(static_cast<std::uint32_t>(body.size())) + body; }

bool read_exact(int fd, std::string& out, std::size_t n, int timeout_ms) {
  out.clear();
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// Everything the peer writes until it closes (or the time runs out).
std::string drain(int fd, int timeout_ms) {
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return all;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return all;
    all.append(buf, static_cast<std::size_t>(got));
  }
}

// A stand-in runtime serving one connection by a script.
struct ScriptedRuntime {
  pipe::PipeListener listener;
  std::thread thread;
  std::string request;     // the whole request frame as received
  std::string after;       // what the client wrote after the answer
  ScriptedRuntime(const pipe::PipeEndpoint& ep, std::function<bool(int fd)> answer) {
    listener = *pipe::bind_pipe_listener(ep.socket);
    thread = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(listener.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string h, body;
      if (read_exact(c, h, 4, 3000)) {
        std::uint32_t n = std::uint32_t(std::uint8_t(h[0])) | std::uint32_t(std::uint8_t(h[1])) << 8 |
                          std::uint32_t(std::uint8_t(h[2])) << 16 | std::uint32_t(std::uint8_t(h[3])) << 24;
        if (read_exact(c, body, n, 3000)) request = h + body;
      }
      if (answer(c)) after = drain(c, 3000);
      ::close(c);
    });
  }
  ~ScriptedRuntime() {
    if (thread.joinable()) thread.join();
    ::close(listener.fd);
  }
  void join() { thread.join(); }
};

bool send_text(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

struct Outcome {
  std::optional<std::string> data;
  ResidenceFailure failure;
};

Outcome run(const pipe::PipeEndpoint& ep, std::string_view body, std::chrono::milliseconds deadline = 3000ms) {
  Outcome o;
  o.data = residence_exchange(ep, body, std::chrono::steady_clock::now() + deadline, 20ms, o.failure);
  return o;
}

constexpr std::string_view kList = R"({"operation":"list"})";

TEST(PipeClient, AnswerTable) {
  const std::string code40(40, 'A');
  struct Case {
    const char* name;
    std::string wire;           // the answer bytes the runtime writes
    bool close_early;           // close right after writing
    const char* data;           // expected data, or nullptr
    std::string code;           // expected code when no data
    bool acked;                 // the client wrote exactly one 0x01
  } cases[] = {
      {"data", frame(R"({"ok":true,"data":{"x":1}})"), false, R"({"x":1})", "", true},
      {"no data", frame(R"({"ok":true})"), false, "null", "", true},
      {"session", frame(R"({"ok":false,"error":"STREAM_SESSION_INVALIDATED"})"), false, nullptr,
       "BRINDLOW_RUNTIME_UNAVAILABLE:stream_session_invalidated", true},
      {"detail", frame(R"({"ok":false,"error":"EMISSION_DELIVERY_LOCK_POISONED: x"})"), false, nullptr,
       "BRINDLOW_RUNTIME_UNAVAILABLE:emission_delivery_lock_poisoned", true},
      {"40 chars", frame(R"({"ok":false,"error":")" + code40 + "\"}"), false, nullptr,
       "BRINDLOW_RUNTIME_UNAVAILABLE", true},
      {"digit", frame(R"({"ok":false,"error":"HTTP_404"})"), false, nullptr, "BRINDLOW_RUNTIME_UNAVAILABLE", true},
      {"transport", frame(R"({"ok":false,"error":"BRINDLOW_TRANSPORT_INVALID"})"), false, nullptr,
       "BRINDLOW_RUNTIME_UNAVAILABLE:brindlow_transport_invalid", true},
      {"not json", frame("nop"), false, nullptr, "BRINDLOW_RUNTIME_UNAVAILABLE", true},
      {"length 0", le32(0), false, nullptr, "BRINDLOW_TRANSPORT_LIMIT", false},
      {"length 262145", le32(262145) + std::string(100, ' '), false, nullptr, "BRINDLOW_TRANSPORT_LIMIT", false},
      {"truncated", le32(26) + R"({"ok":tr)", true, nullptr, "BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken", false},
      {"closed", "", true, nullptr, "BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempEndpoint t;
    ScriptedRuntime rt(t.ep, [&](int fd) {
      send_text(fd, c.wire);
      return !c.close_early;
    });
    auto o = run(t.ep, kList);
    rt.join();
    EXPECT_EQ(rt.request, le32(kList.size()) + std::string(kList));
    if (c.data) {
      ASSERT_TRUE(o.data.has_value()) << o.failure.code << " " << o.failure.cause;
      EXPECT_EQ(*o.data, c.data);
    } else {
      ASSERT_FALSE(o.data.has_value());
      EXPECT_EQ(public_failure(o.failure.code), c.code) << o.failure.cause;
    }
    EXPECT_EQ(rt.after, c.acked ? std::string("\x01") : std::string());
  }
}

TEST(PipeClient, HungRuntimeTimesOut) {
  TempEndpoint t;
  ScriptedRuntime rt(t.ep, [](int fd) {
    drain(fd, 3000);  // never answers; returns once the client gives up
    return false;
  });
  auto o = run(t.ep, kList, 300ms);
  ASSERT_FALSE(o.data.has_value());
  EXPECT_EQ(o.failure.code, "BRINDLOW_TRANSPORT_TIMEOUT");
}

TEST(PipeClient, AbsentRuntimeIsClosedAtOnce) {
  TempEndpoint t;
  // No socket file.
  EXPECT_EQ(run(t.ep, kList).failure.code, pipe::kRuntimeClosed);
  // A crashed runtime's file: connect refused.
  auto stale = pipe::bind_pipe_listener(t.ep.socket);
  ASSERT_TRUE(stale.ok());
  ::close(stale->fd);
  EXPECT_EQ(run(t.ep, kList).failure.code, pipe::kRuntimeClosed);
  // No folder at all.
  TempEndpoint u;
  fs::remove_all(u.ep.folder);
  EXPECT_EQ(run(u.ep, kList).failure.code, pipe::kRuntimeClosed);
}

TEST(PipeClient, FolderOrSocketNotOursIsUnavailable) {
  TempEndpoint t;
  auto l = pipe::bind_pipe_listener(t.ep.socket);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(::chmod(t.ep.folder.c_str(), 0755), 0);
  EXPECT_EQ(run(t.ep, kList).failure.code, pipe::kRuntimeUnavailable);
  ASSERT_EQ(::chmod(t.ep.folder.c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(::lchown(t.ep.socket.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run(t.ep, kList).failure.code, pipe::kRuntimeUnavailable);
  }
  ::close(l->fd);
}

TEST(PipeClient, BusyUntilTheDeadline) {
  TempEndpoint t;
  auto l = pipe::bind_pipe_listener(t.ep.socket, 0);
  ASSERT_TRUE(l.ok());
  // Linux queues backlog + 1 before refusing with EAGAIN: fill the queue.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, t.ep.socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  auto o = run(t.ep, kList, 200ms);
  EXPECT_EQ(o.failure.code, pipe::kPipeBusy);
  for (int fd : held) ::close(fd);
  ::close(l->fd);
}

TEST(PipeClient, RefusesAServerOfAnotherUserBeforeWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another uid";
  TempEndpoint t;
  auto l = pipe::bind_pipe_listener(t.ep.socket);
  ASSERT_TRUE(l.ok());
  // The kernel records the listener's credentials at listen(): listen anew as nobody.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    if (::listen(l->fd, 4) != 0) _exit(4);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(l->fd, nullptr, nullptr);
    if (c < 0) _exit(5);
    _exit(drain(c, 3000).empty() ? 0 : 1);
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto o = run(t.ep, kList);
  EXPECT_EQ(o.failure.code, pipe::kRuntimeUnavailable);
  EXPECT_NE(o.failure.cause.find("peer refused"), std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client wrote to a foreign server";
  ::close(l->fd);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(PipeClient, TransportBoundsAndLog) {
  TempEndpoint t;
  std::vector<std::string> lines;
  PipeClientOptions opt;
  opt.endpoint = [&] { return Result<pipe::PipeEndpoint>(t.ep); };
  opt.log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(residence_transport("", opt).error().text, "BRINDLOW_TRANSPORT_LIMIT");
  EXPECT_EQ(residence_transport(std::string(262145, ' '), opt).error().text, "BRINDLOW_TRANSPORT_LIMIT");
  const std::string secret = R"({"operation":"coordinate","command":{"sig":"SECRET-SIGNATURE"}})";
  EXPECT_EQ(residence_transport(secret, opt).error().text, pipe::kRuntimeClosed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("residence: BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed (", 0), 0u) << lines[2];
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos);

  // 262,144 bytes exactly go out whole.
  const std::string big = R"({"operation":"list"})" + std::string(262144 - kList.size(), ' ');
  ScriptedRuntime rt(t.ep, [](int fd) {
    send_text(fd, frame(R"({"ok":true})"));
    return true;
  });
  auto r = residence_transport(big, opt);
  rt.join();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(rt.request.size(), 4 + 262144u);
}

// The page retries while the runtime is away: its failures never reach the
// process log, which would otherwise grow all session.
TEST(PipeClientConformance, FailuresLeaveTheProcessLogAlone) {
  TempEndpoint t;
  const auto file = t.root / "brindlow.log";
  auto close_log = start_log(file.string());
  PipeClientOptions opt;
  opt.endpoint = [&] { return Result<pipe::PipeEndpoint>(t.ep); };
  struct Case {
    std::string body, code;
  } cases[] = {{"", "BRINDLOW_TRANSPORT_LIMIT"},
               {std::string(262145, ' '), "BRINDLOW_TRANSPORT_LIMIT"},
               {std::string(kList), std::string(pipe::kRuntimeClosed)}};
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) EXPECT_EQ(residence_transport(c.body, opt).error().text, c.code);
  log_line("the log is open");
  close_log();
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("the log is open"), std::string::npos);
  EXPECT_EQ(text.str().find("residence"), std::string::npos) << text.str();
}

TEST(PipeClient, CodeForms) {
  struct Case {
    const char* text;
    bool is_public;
  } pub[] = {
      {"BRINDLOW_TRANSPORT_LIMIT", true},
      {"BRINDLOW_RUNTIME_UNAVAILABLE:pipe_busy", true},
      {"BRINDLOW_RUNTIME_UNAVAILABLE:abcdefghijklmnopqrstuvwxyzabcdef", true},
      {"BRINDLOW_RUNTIME_UNAVAILABLE:abcdefghijklmnopqrstuvwxyzabcdefg", false},
      {"BRINDLOW_RUNTIME_UNAVAILABLE:", false},
      {"BRINDLOW_RUNTIME_UNAVAILABLE: x", false},
      {"BRINDLOW_X1", false},
      {"BRINDLOW_", false},
      {"STREAM_SESSION_INVALIDATED", false},
  };
  for (const auto& c : pub) EXPECT_EQ(is_public_code(c.text), c.is_public) << c.text;
  EXPECT_EQ(public_failure("JSON_INVALID: x"), "BRINDLOW_RUNTIME_UNAVAILABLE");

  const std::pair<const char*, const char*> refusals[] = {
      {"STREAM_SESSION_INVALIDATED", "BRINDLOW_RUNTIME_UNAVAILABLE:stream_session_invalidated"},
      {"AB", "BRINDLOW_RUNTIME_UNAVAILABLE:ab"},
      {"A", "BRINDLOW_RUNTIME_UNAVAILABLE"},
      {"_AB", "BRINDLOW_RUNTIME_UNAVAILABLE"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", "BRINDLOW_RUNTIME_UNAVAILABLE:abcdefghijklmnopqrstuvwxyzabcdef"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "BRINDLOW_RUNTIME_UNAVAILABLE"},
      {"TRANSPORT_HTTP_STATUS: 502", "BRINDLOW_RUNTIME_UNAVAILABLE:transport_http_status"},
      {"lower", "BRINDLOW_RUNTIME_UNAVAILABLE"},
      {"", "BRINDLOW_RUNTIME_UNAVAILABLE"},
  };
  for (const auto& [in, out] : refusals) {
    EXPECT_EQ(runtime_refusal(in), out) << in;
    EXPECT_TRUE(is_public_code(runtime_refusal(in)));
  }
}

TEST(PipeClient, ResidenceActiveFollowsThisDevice) {
  const std::string me = "ZGV2aWNl";
  struct Case {
    std::string data;
    std::optional<bool> flag;
  } cases[] = {
      {R"({"residence":{"status":"active","device_public":"ZGV2aWNl"}})", true},
      {R"({"residence":{"status":"active","device_public":"b3RoZXI"}})", false},
      {R"({"residence":{"status":"active"}})", false},
      {R"({"residence":{"status":"away","device_public":"ZGV2aWNl"}})", false},
      {R"({"residence":{}})", false},
      {R"({"residence":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"residence":{"status":"active"}}])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(residence_active_after(c.data, me), c.flag) << c.data;
  // Without a readable device key nothing counts as here.
  EXPECT_EQ(residence_active_after(R"({"residence":{"status":"active","device_public":""}})", ""), false);
}

}  // namespace
}  // namespace quorvel::home
