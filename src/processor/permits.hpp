#pragma once
// The wait for every worker of a batch run to end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

namespace marlix::processor {

namespace detail {
// A coroutine parked on a timer that never fires by itself; the one who wakes it cancels the timer on the
// waiter's own executor, so the timer is only ever touched there.
struct Sleeper {
  explicit Sleeper(const boost::asio::any_io_executor& ex);
  boost::asio::steady_timer timer;
  bool woken = false;  // guarded by the owner's mutex
};
void wake(const std::shared_ptr<Sleeper>& sleeper);
boost::asio::awaitable<void> sleep_until_woken(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex);
}  // namespace detail

// Counts tasks that have not ended; `wait` completes once the count is 0 (at once when it is already).
class WaitGroup {
 public:
  void add(std::size_t n = 1);
  void done();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::shared_ptr<detail::Sleeper> waiter_;
};

}  // namespace marlix::processor
