// The runtime's real setup without a window, for tests of the creature's
// whole road: store, keyring, command registry, the stream session and the
// pipe server on a data folder. Prints "READY <socket>" once the pipe serves,
// and serves until its standard input closes or SIGTERM or SIGINT comes.
//
//   runtime_pipe_host_tool DATA_DIR
// The stream double is found as the transport tests find it
// (QUORVEL_TEST_RESOLVE, SSL_CERT_FILE); the socket from XDG_RUNTIME_DIR.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <iostream>
#include <thread>

#include "common/core/stop_signals.hpp"
#include "runtime/shell/stream_wiring_testing.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  using namespace std::chrono_literals;
  namespace sw = runtime::stream_wiring_testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: runtime_pipe_host_tool DATA_DIR\n");
    return 2;
  }
  // Either way it ends through its own return, so the test profile it made is removed.
  if (!catch_stop_signals()) {
    std::fprintf(stderr, "no stop signal pipe\n");
    return 1;
  }
  runtime::PipeServerOptions options;
  sw::Runtime r(argv[1], options);
  if (!r.core || !r.ctx.pipe_server) {
    std::fprintf(stderr, "the runtime did not start its pipe server\n");
    return 1;
  }
  auto ep = pipe::pipe_endpoint(pipe::PipeEnv::from_process());
  if (!ep.ok()) {
    std::fprintf(stderr, "no pipe endpoint: %s\n", ep.error().text.c_str());
    return 1;
  }
  // The stream session's clock follows the wall clock: sessions and frames carry real times.
  auto work = boost::asio::make_work_guard(r.io);
  r.io.restart();
  std::thread th([&] { r.io.run(); });
  std::thread tick([&] {
    while (!r.io.stopped()) {
      std::this_thread::sleep_for(100ms);
      auto behind = system_clock().now_ms() - r.clock.now_ms();
      if (behind > 0) r.clock.advance(std::chrono::milliseconds(behind));
    }
  });
  std::cout << "READY " << ep->socket.string() << std::endl;
  std::thread input([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  input.detach();
  wait_stop_signal();
  r.ctx.pipe_server->stop();
  work.reset();
  r.io.stop();
  th.join();
  tick.join();
  return 0;
}
