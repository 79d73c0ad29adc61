// The creature client's POST /residence through the whole chain: the Host's
// route, the pipe client, the socket under $XDG_RUNTIME_DIR, the runtime's
// pipe server, the real remote exchange and the stream double, and back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "creature/home/device_key.hpp"
#include "creature/home/host.hpp"
#include "creature/home/pipe_client.hpp"
#include "creature/home/test_support.hpp"
#include "runtime/shell/stream_wiring_testing.hpp"
#include "runtime/transport/testing/stream_double.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace sw = runtime::stream_wiring_testing;

// The remote commands the double received since its last reset.
std::vector<std::pair<std::string, nlohmann::json>> commands_seen(vospex::testing::StreamDouble& service) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& entry : service.log()) {
    if (entry["method"] != "POST") continue;
    auto body = nlohmann::json::parse(entry["body"].get<std::string>());
    out.emplace_back(body["intent"].get<std::string>(), body.value("payload", nlohmann::json()));
  }
  return out;
}

// Sets a variable for the test's lifetime and puts back what was there.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> before;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) before = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { before ? (void)::setenv(name.c_str(), before->c_str(), 1) : (void)::unsetenv(name.c_str()); }
};

TEST(ResidenceEndToEnd, EachOperationGoesFromTheHostToTheStreamServiceAndBack) {
  vospex::testing::StreamDouble service("127.0.0.74");
  sw::DataFolder data;
  runtime::shell_testing::TempDir run;  // 0700, ours: the per-user runtime folder
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.path.string());

  // Both ends find the socket from the environment alone.
  runtime::PipeServerOptions so;
  so.deadline = 20s;
  sw::Runtime r(data.data, so);
  ASSERT_TRUE(r.core && r.ctx.pipe_server);
  auto ep = pipe::pipe_endpoint(pipe::PipeEnv::from_process());
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  EXPECT_EQ(ep->socket.parent_path(), run.path);

  home::testing::TestHome t;
  home::FrontFiles front;
  home::Host host(*t.home, front);
  home::PipeClientOptions co;
  co.deadline = 25s;  // above the server's, as in the programs
  std::vector<std::string> client_log;
  co.log = [&](std::string_view line) { client_log.emplace_back(line); };
  host.set_residence_transport(home::make_residence_transport(co));
  auto routes = host.window();

  const std::string here = home::device_public(*t.home).value();
  std::string other = here;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  auto residence = [](const std::string& device) {
    return nlohmann::json{{"status", "active"}, {"device_public", device}};
  };

  auto work = boost::asio::make_work_guard(r.io);
  r.io.restart();
  std::thread th([&] { r.io.run(); });

  struct Case {
    std::string what;
    std::string request;
    std::string command;
    nlohmann::json params;  // the wire payload; {} for a command without parameters
    nlohmann::json script;  // the double's answer for the one command
    int status;
    std::string body;
    bool active_after;
  } cases[] = {
      // The identity is answered untrimmed and alone; the flag stays as it was.
      {"context", R"({"operation":"context"})", "auth.me", nlohmann::json::object(),
       {{"data", {{"session", {{"identity_id", " id-7 "}, {"device_id", "dev-1"}}}}}}, 200,
       R"({"identity_id":" id-7 "})", false},
      // The inner data; a residence naming this device sets the flag.
      {"list", R"({"operation":"list"})", "get:brindlow/moradas", nlohmann::json::object(),
       {{"data", {{"data", {{"moradas", {"m1", "m2"}}, {"residence", residence(here)}}}}}}, 200,
       R"({"moradas":["m1","m2"],"residence":{"device_public":")" + here + R"(","status":"active"}})", true},
      // Without a residence object the flag is left alone.
      {"coordinate", R"({"operation":"coordinate","command":{"to":"b","at":1,"id":"c-1"}})",
       "post:brindlow/moradas", {{"to", "b"}, {"at", 1}, {"id", "c-1"}},
       {{"data", {{"data", {{"accepted", true}}}}}}, 200, R"({"accepted":true})", true},
      // Active, but on another device: not resident here.
      {"simulation", R"({"operation":"simulation"})", "get:brindlow/simulation", nlohmann::json::object(),
       {{"data", {{"data", {{"residence", residence(other)}}}}}}, 200,
       R"({"residence":{"device_public":")" + other + R"(","status":"active"}})", false},
      // A data that is not an object holding `data` comes back as it is.
      {"simulation-command", R"({"operation":"simulation-command","command":{"tick":2}})",
       "post:brindlow/simulation", {{"tick", 2}}, {{"data", {{"residence", residence(here)}, {"tick", 2}}}}, 200,
       R"({"residence":{"device_public":")" + here + R"(","status":"active"},"tick":2})", true},
      // The service refuses: its code reaches the page in lower case; the flag stays.
      {"refused list", R"({"operation":"list"})", "get:brindlow/moradas", nlohmann::json::object(),
       {{"ok", false}, {"error", {{"code", "WORLD_CLOSED"}, {"message", "fechado"}}}, {"data", nullptr}}, 503,
       "BRINDLOW_RUNTIME_UNAVAILABLE:world_closed", true},
  };
  struct Seen {
    std::vector<std::pair<std::string, nlohmann::json>> commands;
    home::HttpReply reply;
    bool active;
  };
  std::vector<Seen> seen;
  for (const auto& c : cases) {
    service.reset();
    service.script(c.script);
    auto reply = routes->serve(home::HttpRequest{"POST", "/residence", {}, c.request});
    seen.push_back({commands_seen(service), std::move(reply), host.residence_active()});
  }
  r.ctx.pipe_server->stop();
  work.reset();
  r.io.stop();
  th.join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& s = seen[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(s.commands.size(), 1u) << "exactly one command per request";
    EXPECT_EQ(s.commands[0].first, c.command);
    EXPECT_EQ(s.commands[0].second, c.params);
    EXPECT_EQ(s.reply.status, c.status);
    EXPECT_EQ(s.reply.body, c.body + "\n");
    auto type = s.reply.header("Content-Type");
    EXPECT_EQ(type ? std::string(*type) : "", c.status == 200 ? "application/json; charset=utf-8"
                                                                : "text/plain; charset=utf-8");
    EXPECT_EQ(s.active, c.active_after);
  }
  // The refusal's detail stays in the client's log.
  ASSERT_EQ(client_log.size(), 1u);
  EXPECT_NE(client_log[0].find("WORLD_CLOSED"), std::string::npos) << client_log[0];
}

}  // namespace
}  // namespace quorvel
