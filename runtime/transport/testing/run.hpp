#pragma once
// Runs transport coroutines on a test's io_context.
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::vospex::testing {

template <class T>
std::shared_ptr<std::optional<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      io,
      [op = std::move(op), out]() mutable -> boost::asio::awaitable<void> { out->emplace(co_await std::move(op)); },
      boost::asio::detached);
  return out;
}

// Runs until the operation is done (for operations that need no clock moves).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto out = spawn(io, std::move(op));
  io.restart();
  while (!out->has_value() && io.run_one() > 0) {
  }
  return std::move(**out);
}

inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace quorvel::vospex::testing
