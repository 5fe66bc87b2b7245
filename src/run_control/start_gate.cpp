#include "run_control/start_gate.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>

namespace marlix {

namespace {

// A waiter that watches a stop request wakes at least this often to look at it.
constexpr std::chrono::milliseconds kStopLookInterval{50};
constexpr std::chrono::milliseconds kShortestSleep{1};

// The approach a waiter holds, let go of on every way out of the wait (its frame dropped included).
class Approach {
 public:
  explicit Approach(StartGate& gate) : gate_(gate) {}
  Approach(const Approach&) = delete;
  Approach& operator=(const Approach&) = delete;
  ~Approach() {
    if (held) gate_.leave_approach();
  }
  bool held = false;

 private:
  StartGate& gate_;
};

}  // namespace

StartGate::Answer StartGate::look(Clock::time_point now, Clock::duration early, bool approaching) {
  const std::lock_guard lock(mutex_);
  const bool someone_else = approached_ && !approaching;
  if (!someone_else && (!next_ || *next_ <= now)) {
    next_ = now + kRequestStartInterval;
    approached_ = false;
    if (observer_) observer_(now);
    return Answer{true, now, false};
  }
  // With someone else approaching, `next_` is theirs: this waiter's turn is the one after.
  if (someone_else) return Answer{false, *next_ + kRequestStartInterval, false};
  // No one approaches yet: this waiter does once its turn is close.
  approached_ = *next_ - now <= early;
  return Answer{false, *next_, approached_};
}

void StartGate::leave_approach() {
  const std::lock_guard lock(mutex_);
  approached_ = false;
}

std::optional<StartGate::Clock::duration> StartGate::try_take(Clock::time_point now) {
  const Answer a = look(now, Clock::duration::zero(), false);
  if (a.granted) return std::nullopt;
  return a.turn - now;
}

void StartGate::observe_grants(std::function<void(Clock::time_point)> observer) {
  const std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

boost::asio::awaitable<bool> wait_request_start_interval(StartGate& gate, std::function<bool()> stop_wanted) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  Approach approach(gate);
  for (;;) {
    if (stop_wanted && stop_wanted()) co_return false;
    const auto now = StartGate::Clock::now();
    const StartGate::Answer answer = gate.look(now, kStartEarlyWake, approach.held);
    approach.held = answer.approaching;
    if (answer.granted) co_return true;
    if (answer.approaching) {
      // The last stretch before the turn is slept out on this thread: a timer that a busy machine fires late would
      // push this start, and every later one, back by as much. Only the one waiter that holds the approach does
      // so, for at most the early wake, and it looks at the gate again once, at its turn.
      std::this_thread::sleep_until(answer.turn);
      continue;
    }
    StartGate::Clock::duration slice = answer.turn - kStartEarlyWake - now;
    slice = std::max<StartGate::Clock::duration>(slice, kShortestSleep);
    if (stop_wanted) slice = std::min<StartGate::Clock::duration>(slice, kStopLookInterval);
    timer.expires_after(slice);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace marlix
