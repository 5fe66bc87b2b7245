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

// Which forced stops end a run's waits. A batch answers to the batch's flag, set until the next batch begins; any
// other run only to a forced stop requested after its own start, so that a flag an earlier batch left set never
// ends it.
class ForcedStops {
 public:
  static ForcedStops batch_flag(const RunControl& control) { return ForcedStops(control, std::nullopt); }
  static ForcedStops since(const RunControl& control, std::uint64_t seen) { return ForcedStops(control, seen); }
  // Ends once such a stop is requested.
  boost::asio::awaitable<void> watch() const {
    return seen_ ? watch_forced_stop_since(*control_, *seen_) : watch_forced_stop(*control_);
  }

 private:
  ForcedStops(const RunControl& control, std::optional<std::uint64_t> seen) : control_(&control), seen_(seen) {}
  const RunControl* control_;
  std::optional<std::uint64_t> seen_;
};

// The one race of a run's waits: the work's result, or none when a forced stop came first; the work is then
// abandoned at its wait (its requests cancelled, their connections closed).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_forced_stop(ForcedStops stops, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto watch = stops.watch();
  auto winner = co_await (std::move(work) || std::move(watch));
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(winner)));
}

// A run outside the batch: only a forced stop after `seen` (read from `force_stop_count()`) ends the work.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_forced_stop(const RunControl& control, std::uint64_t seen,
                                                            boost::asio::awaitable<T> work) {
  return unless_forced_stop(ForcedStops::since(control, seen), std::move(work));
}

}  // namespace marlix
