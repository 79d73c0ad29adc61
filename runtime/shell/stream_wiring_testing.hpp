/*
 * Runs the shell's real dispatcher, setup and core against a fake window, so tests can drive it as
 * the page or as a pipe client. A test makes a DataFolder, then a Runtime on it; destroying the
 * Runtime and making another on the same folder plays a restart. Runtime::call() pumps the
 * executor itself, while ask_pipe() blocks and needs another thread to run it. What the shell
 * emits collects in PageApp until take_frames() empties it.
 */
#pragma once
// What the stream wiring tests share: the program's wiring on a data folder
// that outlives each run, a window that keeps what the page was handed, and
// a creature-side client for one pipe request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/core/clock.hpp"
#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/crypto/crypto.hpp"
#include "common/pipe/pipe.hpp"
#include "runtime/shell/core.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/setup.hpp"
#include "runtime/shell/shell_testing.hpp"
#include "runtime/stream/emission_debt.hpp"

namespace quorvel::runtime::stream_wiring_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_testing::FakeApp;
using shell_testing::TempDir;

inline Json J(std::string_view text) { return parse_json(text).value(); }

// When ok is false, text holds the error the command gave, or "NO ANSWER" if none came.
struct Answer {
  bool ok;
  std::string text;
};

// Keeps what the page was handed.
struct PageApp : FakeApp {
  // Guards events and metas, since the executor may emit from a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> metas;  // beside each event, in order
  // Goes through the same path with an empty meta, so events and metas keep equal lengths.
  // FakeApp's log gets no entry for it.
  bool emit(std::string e, std::string payload) override { return emit_with_meta(std::move(e), std::move(payload), ""); }
  bool emit_with_meta(std::string e, std::string payload, std::string meta) override {
    std::lock_guard l(mu);
    events.emplace_back(std::move(e), std::move(payload));
    metas.push_back(std::move(meta));
    return true;
  }
  // Returns the payloads of stream frames but clears the other events and the metas too, so read
  // those first. A second call is empty until something new is emitted.
  std::vector<std::string> take_frames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == "quorvel://stream-frame") out.push_back(p);
    events.clear();
    metas.clear();
    return out;
  }
};

// The program's wiring, on a data folder that outlives each run.
struct Runtime {
  // Starts at the real time and then moves only when a test advances it. The clock and io come
  // before the dispatcher and core, so they are destroyed after them; the stream keeps a pointer
  // to the clock.
  ManualClock clock{system_clock().now_ms()};
  boost::asio::io_context io;
  PageApp app;
  std::unique_ptr<Dispatcher> dispatcher;
  SetupContext ctx;
  std::shared_ptr<RuntimeCore> core;

  explicit Runtime(const fs::path& data, std::optional<PipeServerOptions> pipe = std::nullopt) {
    CommandServices services;
    services.resolve_intent = resolve_core_intent;
    wire_stream_commands(services);
    dispatcher = std::make_unique<Dispatcher>(io.get_executor(), std::move(services));
    ctx.dispatcher = dispatcher.get();
    // Captures data by value because the function stays in ctx after the constructor's argument is
    // gone.
    ctx.data_dir = [data]() -> Result<fs::path> { return data; };
    ctx.open_core = [](const fs::path& p) { return open_runtime_core_with(p, {}); };
    ctx.start_idle_thread = false;
    ctx.args = {"quorvel-runtime"};
    // Must precede setup_app(), which starts the pipe server from what ctx holds.
    if (pipe) wire_stream_background(ctx, io.get_executor(), *pipe);
    auto r = setup_app(app, ctx);
    EXPECT_TRUE(r.ok()) << r.error().text;
    // May be null if setup failed, which is why tests assert it before use.
    core = dispatcher->managed();
    if (core) {
      core->stream->set_clock(&clock);
      bind_retry_executor(*core, io.get_executor());
    }
  }
  ~Runtime() {
    // Background work ends here, before the members it uses are destroyed. A test may have reset
    // core, hence the check.
    if (ctx.pipe_server) ctx.pipe_server->stop();
    if (core) stop_retry_thread(*core);
  }
  // Runs the executor until the call is answered (the keeper's timer keeps
  // it from running dry).
  Answer call(std::string name, std::string args) {
    std::optional<Answer> out;
    platform::NativeCall c{std::move(name), std::move(args),
                           [&](std::string v) { out = Answer{true, std::move(v)}; },
                           [&](std::string e) { out = Answer{false, std::move(e)}; }};
    EXPECT_TRUE(dispatcher->invoke_handler(app, c));
    // A stopped io_context runs no handlers until restarted. The loop ends as soon as either
    // callback fills out, and gives up after 100000 turns of at most 50 ms, about 83 minutes.
    io.restart();
    for (int i = 0; !out && i < 100000; ++i) io.run_one_for(50ms);
    return out ? *out : Answer{false, "NO ANSWER"};
  }
  std::size_t debts() {
    // Reads the store itself, not a cached count. A failed load fails the test and counts as 0.
    auto d = stream::load_emission_debts(*core->store);
    EXPECT_TRUE(d.ok());
    return d ? d->size() : 0;
  }
};

// Hashes the event name, a zero byte and the payload, giving 64 hex digits. The payload must be
// the exact text handed over: 5 in place of 5.0 gives another key.
inline std::string delivery_key_of(std::string_view canonical) {
  std::string text = "quorvel://stream-frame";
  text.push_back('\0');
  text.append(canonical);
  return hex_encode(ByteView(crypto::sha256(as_bytes(text))));
}

// data is built from dir.path, so dir has to be declared first. The subfolder is only named here,
// not created.
struct DataFolder {
  TempDir dir;
  fs::path data = dir.path / "com.quorvel.runtime";
};

// One request over the socket, as the creature client sends it.
inline std::optional<pipe::PipeAnswer> ask_pipe(const fs::path& socket, std::string_view request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::optional<pipe::PipeAnswer> out;
  // A stream socket may return less than asked, for instance a 4-byte header as 1 and then 3
  // bytes, so it reads until n is used up. End of stream counts as failure, just like an error.
  auto read_all = [fd](void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t k = ::read(fd, c, n);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    auto frame = pipe::encode_frame(request);
    std::array<unsigned char, 4> header{};
    if (frame && ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame->size()) &&
        read_all(header.data(), 4)) {
      // Without a valid length the body stays empty and is not read.
      auto length = pipe::decode_frame_length(header);
      std::string body(length ? *length : 0, '\0');
      if (length && read_all(body.data(), body.size())) {
        // Sent once the whole body has arrived and before it is parsed, so even an answer that
        // does not parse is acknowledged.
        const unsigned char ack = 0x01;
        (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
        auto parsed = pipe::parse_pipe_answer(body);
        if (parsed) out = std::move(parsed).value();
      }
    }
  }
  ::close(fd);
  // Empty for a failed connection, a connection closed early and an unreadable answer alike; a
  // refusal by the server is an answer with ok false.
  return out;
}

}  // namespace quorvel::runtime::stream_wiring_testing
