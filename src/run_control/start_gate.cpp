#include "run_control/start_gate.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlix {

namespace {
// A waiter that watches a stop request wakes at least this often to look at it.
constexpr std::chrono::milliseconds kStopLookInterval{50};
}  // namespace

std::optional<StartGate::Clock::duration> StartGate::try_take(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!next_ || *next_ <= now) {
    next_ = now + kRequestStartInterval;
    return std::nullopt;
  }
  return *next_ - now;
}

void StartGate::count_next_from(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point next = now + kRequestStartInterval;
  if (!next_ || *next_ < next) next_ = next;
}

boost::asio::awaitable<bool> wait_request_start_interval(StartGate& gate, std::function<bool()> stop_wanted) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (stop_wanted && stop_wanted()) co_return false;
    const auto wait = gate.try_take(StartGate::Clock::now());
    if (!wait) co_return true;
    auto slice = *wait;
    if (stop_wanted) slice = std::min<StartGate::Clock::duration>(slice, kStopLookInterval);
    timer.expires_after(slice);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace marlix
