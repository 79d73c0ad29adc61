// The pipe server over a scripted stream exchange, for checks written in other
// languages. Usage: pipe_double_tool HOME_FOLDER. Prints "READY <socket>" and
// serves until its standard input closes. The exchange answers
// {"data":{"command":..,"params":..}} (auth.me: a session identity) with one
// "intent.response" and one "system.event" frame.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>
#include <thread>

#include "runtime/shell/pipe_server.hpp"

using namespace quorvel;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pipe_double_tool HOME_FOLDER\n";
    return 2;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  runtime::PipeRemote remote;
  remote.session_owner_key = [] { return std::optional<std::string>("p|d"); };
  remote.session_blocked = [] { return false; };
  remote.exchange = [](std::string command, std::optional<Json> params,
                       std::uint64_t) -> asio::awaitable<Result<runtime::PipeRemoteOutcome>> {
    Json data = Json::object();
    if (command == "auth.me") {
      data["session"] = Json::object({{"identity_id", "id-node"}});
    } else {
      Json inner = Json::object();
      inner["command"] = command;
      inner["params"] = params ? *params : Json(nullptr);
      data["data"] = std::move(inner);
    }
    co_return runtime::PipeRemoteOutcome{{Json::object({{"type", "intent.response"}}),
                                          Json::object({{"type", "system.event"}})},
                                         std::nullopt, std::move(data)};
  };
  remote.record_debt = [](const Json&, std::string_view) -> Result<void> { return {}; };
  runtime::PipeServerOptions o;
  o.endpoint = *pipe::pipe_endpoint({std::nullopt, std::string(argv[1]), geteuid()});
  o.deadline = std::chrono::seconds(2);
  auto server = runtime::start_pipe_server(io.get_executor(), std::make_shared<runtime::RuntimeCore>(), remote, o);
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  std::thread th([&] { io.run(); });
  std::cout << "READY " << (*server)->socket_path().string() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*server)->stop();
  work.reset();
  io.stop();
  th.join();
  return 0;
}
