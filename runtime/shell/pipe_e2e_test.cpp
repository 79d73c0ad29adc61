// Both programs' ends of the socket together: the creature client's transport
// against the runtime's server, with a stand-in for the stream exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "creature/home/pipe_client.hpp"
#include "runtime/shell/pipe_server.hpp"

namespace quorvel {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PipeEndToEnd, EachOperationReachesTheExchangeAndBack) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread th([&] { io.run(); });
  char tmpl[] = "/tmp/qpe2XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  auto ep = *pipe::pipe_endpoint({std::nullopt, root.string(), geteuid()});

  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sent;
  std::size_t debts = 0;
  runtime::PipeRemote remote;
  remote.session_owner_key = [] { return std::optional<std::string>("p|d"); };
  remote.session_blocked = [] { return false; };
  remote.exchange = [&](std::string command, std::optional<Json> params,
                        std::uint64_t) -> asio::awaitable<Result<runtime::PipeRemoteOutcome>> {
    {
      std::lock_guard l(m);
      sent.emplace_back(command, params ? *write_ordered_json(*params) : "");
    }
    Json data = command == "auth.me" ? *parse_json(R"({"session":{"identity_id":"id-7"}})")
                                     : *parse_json(R"({"data":{"residence":{"status":"active"},"n":2.50}})");
    co_return runtime::PipeRemoteOutcome{
        {*parse_json(R"({"type":"intent.response"})"), *parse_json(R"({"type":"world.moved"})")}, std::nullopt,
        std::move(data)};
  };
  remote.record_debt = [&](const Json&, std::string_view) -> Result<void> {
    std::lock_guard l(m);
    ++debts;
    return {};
  };
  runtime::PipeServerOptions so;
  so.endpoint = ep;
  so.deadline = 4s;
  auto server = runtime::start_pipe_server(io.get_executor(), std::make_shared<runtime::RuntimeCore>(), remote, so);
  ASSERT_TRUE(server.ok()) << server.error().text;

  home::PipeClientOptions co;
  co.deadline = 5s;  // above the server's, as in the programs
  co.endpoint = [&] { return Result<pipe::PipeEndpoint>(ep); };
  auto transport = home::make_residence_transport(co);

  struct Case {
    std::string request;
    const char* command;
    const char* params;
    const char* data;
  } cases[] = {
      {R"({"operation":"context"})", "auth.me", "", R"({"identity_id":"id-7"})"},
      {R"({"operation":"list"})", "get:brindlow/moradas", "", R"({"residence":{"status":"active"},"n":2.5})"},
      {R"({"operation":"coordinate","command":{"to":"b","at":1}})", "post:brindlow/moradas", R"({"to":"b","at":1})",
       R"({"residence":{"status":"active"},"n":2.5})"},
      {R"({"operation":"simulation"})", "get:brindlow/simulation", "", R"({"residence":{"status":"active"},"n":2.5})"},
      {R"({"operation":"simulation-command","command":{"x":1.0}})", "post:brindlow/simulation", R"({"x":1.0})",
       R"({"residence":{"status":"active"},"n":2.5})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.request);
    auto r = transport(c.request);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, c.data);
    std::lock_guard l(m);
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().first, c.command);
    EXPECT_EQ(sent.back().second, c.params);
    EXPECT_EQ(debts, i + 1);
  }
  // The server's refusal reaches the page as a bounded code.
  EXPECT_EQ(transport(R"({"operation":"dance"})").error().text,
            "BRINDLOW_RUNTIME_UNAVAILABLE:brindlow_transport_invalid");

  (*server)->stop();
  server = fail("DONE");
  for (int i = 0; i < 200 && std::filesystem::exists(ep.socket); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(transport(R"({"operation":"list"})").error().text, "BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed");
  work.reset();
  th.join();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvel
