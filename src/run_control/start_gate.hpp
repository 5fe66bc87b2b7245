#pragma once
// The process-wide spacing of generation request starts: any two starts (batch items, single-frame runs, canvas
// node runs, asset items) lie at least 500 ms apart, and a start after a quiet spell goes at once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace marlix {

inline constexpr std::chrono::milliseconds kRequestStartInterval{500};

class StartGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Grants a start at `now` when the gate allows it (and moves the gate past it), else answers how long to wait
  // before asking again. The lock is held for the compare-and-move only, never while anyone sleeps.
  std::optional<Clock::duration> try_take(Clock::time_point now);

  // The granted start's first request only leaves at `now`, after work that had to follow the grant (its start
  // written and reported): the next start counts from here, so the spacing holds between the requests themselves
  // and the time that work took does not shorten it.
  void count_next_from(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> next_;  // unset until the gate is first used
};

// Completes once the caller may start its request. `stop_wanted`, when given, is looked at while waiting: once it
// answers true the wait ends without taking a start, and the result is false.
boost::asio::awaitable<bool> wait_request_start_interval(StartGate& gate, std::function<bool()> stop_wanted = nullptr);

}  // namespace marlix
