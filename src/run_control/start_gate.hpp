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
// How long before its turn a waiter leaves its timer: a timer on a busy machine fires late, and each late start
// pushes every later one back by as much.
inline constexpr std::chrono::milliseconds kStartEarlyWake{20};

class StartGate {
 public:
  using Clock = std::chrono::steady_clock;

  // One look at the gate by a waiter. The first waiter whose turn is at most `early` away becomes the one
  // approaching it: the others count that turn as taken and wait for the one after, so that only one waiter at a
  // time keeps close watch of the clock.
  struct Answer {
    bool granted = false;
    Clock::time_point turn;    // the waiter's turn as the gate sees it now (the grant's own instant when granted)
    bool approaching = false;  // this waiter holds the approach (never after a grant)
  };
  // Grants at `now` when the turn has come (and moves the gate 500 ms past `now`). `approaching` says whether the
  // caller held the approach; the lock is held for the compare-and-move only, never while anyone sleeps.
  Answer look(Clock::time_point now, Clock::duration early, bool approaching);
  // A waiter that leaves without a start lets its approach go.
  void leave_approach();

  // A single look without approaching: none when granted at `now`, else how long to wait before asking again.
  std::optional<Clock::duration> try_take(Clock::time_point now);

  // Told each grant's instant, under the gate's lock (so in order); for measurements.
  void observe_grants(std::function<void(Clock::time_point)> observer);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> next_;  // unset until the gate is first used
  bool approached_ = false;
  std::function<void(Clock::time_point)> observer_;
};

// Completes once the caller may start its request. `stop_wanted`, when given, is looked at while waiting: once it
// answers true the wait ends without taking a start, and the result is false.
boost::asio::awaitable<bool> wait_request_start_interval(StartGate& gate, std::function<bool()> stop_wanted = nullptr);

}  // namespace marlix
