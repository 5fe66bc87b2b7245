#pragma once
// Ends when a forced stop is requested: checks at once, on the request itself, and at least every 200 ms. Raced
// against work with `||`, it makes the work abandonable at any wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "run_control/run_control.hpp"

namespace marlix {

inline constexpr std::chrono::milliseconds kStopWatchInterval{200};

boost::asio::awaitable<void> watch_forced_stop(const RunControl& control);

// Ends once a forced stop was requested after the moment `seen` was read from `force_stop_count()`.
boost::asio::awaitable<void> watch_forced_stop_since(const RunControl& control, std::uint64_t seen);

// The work's result, or none when a forced stop after `seen` came first; the work is then abandoned at its wait
// (its requests cancelled, their connections closed).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_forced_stop(const RunControl& control, std::uint64_t seen,
                                                            boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto watch = watch_forced_stop_since(control, seen);
  auto winner = co_await (std::move(work) || std::move(watch));
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(winner)));
}

}  // namespace marlix
