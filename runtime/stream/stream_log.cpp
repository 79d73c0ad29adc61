/*
 * Passes each prefixed line to the installed sink, or to stderr when none is set, under one mutex
 * shared with the sink swap.
 */
#include "runtime/stream/stream_log.hpp"

#include <cstdio>
#include <mutex>

namespace quorvel::stream {
namespace {
std::mutex g_mu;
LogSink g_sink;
}  // namespace

LogSink set_stream_log_sink(LogSink sink) {
  std::lock_guard l(g_mu);
  auto old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

void stream_log(std::string_view what, std::string_view code) {
  std::string line = "quorvel-stream: " + std::string(what) + ": " + std::string(code);
  // The sink runs with this lock held, so a sink must not log or replace the sink itself.
  std::lock_guard l(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quorvel::stream
