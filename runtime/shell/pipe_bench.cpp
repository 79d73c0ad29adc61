// Round trip of one "list" request over the socket (the creature client's
// transport against the server) next to the same answer computed in-process.
// Build: cmake --build <dir> --target pipe_bench; run: <dir>/runtime/shell/pipe_bench [N]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "creature/home/pipe_client.hpp"
#include "runtime/shell/pipe_server.hpp"

using namespace quorvel;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread th([&] { io.run(); });
  char tmpl[] = "/tmp/qpbnXXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);

  runtime::PipeRemote remote;
  remote.session_owner_key = [] { return std::optional<std::string>("p|d"); };
  remote.session_blocked = [] { return false; };
  remote.exchange = [](std::string, std::optional<Json>,
                       std::uint64_t) -> asio::awaitable<Result<runtime::PipeRemoteOutcome>> {
    co_return runtime::PipeRemoteOutcome{{}, std::nullopt, *parse_json(R"({"data":[{"id":"m1"},{"id":"m2"}]})")};
  };
  remote.record_debt = [](const Json&, std::string_view) -> Result<void> { return {}; };
  auto core = std::make_shared<runtime::RuntimeCore>();
  runtime::PipeServerOptions o;
  o.endpoint = *pipe::pipe_endpoint({std::nullopt, root.string(), geteuid()});
  o.log = [](std::string_view) {};
  auto server = runtime::start_pipe_server(io.get_executor(), core, remote, o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  home::PipeClientOptions co;
  co.endpoint = [&] { return Result<pipe::PipeEndpoint>(*o.endpoint); };
  auto transport = home::make_residence_transport(co);
  const std::string_view req = R"({"operation":"list"})";

  auto t0 = SteadyClock::now();
  for (int i = 0; i < n; ++i)
    if (!transport(req).ok()) return 1;
  auto t1 = SteadyClock::now();
  for (int i = 0; i < n; ++i)
    (void)asio::co_spawn(io, runtime::answer_pipe_request(core, remote, req), asio::use_future).get();
  auto t2 = SteadyClock::now();
  auto us = [n](SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  std::printf("list over the socket: %.1f us per round trip (%d)\n", us(t1 - t0), n);
  std::printf("list in-process:      %.1f us per call (%d)\n", us(t2 - t1), n);
  (*server)->stop();
  work.reset();
  th.join();
  std::filesystem::remove_all(root);
  return 0;
}
