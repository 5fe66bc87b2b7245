/*
 * Lets a coroutine wait for a counted set of tasks to end without blocking a thread. `wait` parks
 * it on a timer that never expires; the `done` that brings the count to 0 marks the sleeper woken,
 * then cancels that timer. Tasks are added before the wait begins, as a count of 0 ends it at
 * once.
 */
#include "processor/permits.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace marlix::processor {

namespace asio = boost::asio;

namespace detail {

Sleeper::Sleeper(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}

void wake(const std::shared_ptr<Sleeper>& sleeper) {
  asio::post(sleeper->timer.get_executor(), [sleeper] { sleeper->timer.cancel(); });
}

asio::awaitable<void> sleep_until_woken(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex) {
  for (;;) {
    // Only a wake ends the wait (as a cancellation); the timer itself never expires.
    boost::system::error_code ec;
    co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::lock_guard lock(mutex);
    // A wait that ends without `woken` set goes back to sleep, so a stray cancellation cannot pass
    // for the end of the tasks.
    if (sleeper->woken) co_return;
  }
}

}  // namespace detail

void WaitGroup::add(std::size_t n) {
  const std::lock_guard lock(mutex_);
  running_ += n;
}

void WaitGroup::done() {
  std::shared_ptr<detail::Sleeper> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (running_ > 0) --running_;
    if (running_ != 0 || !waiter_) return;
    waiter = std::exchange(waiter_, nullptr);
    waiter->woken = true;
  }
  detail::wake(waiter);
}

asio::awaitable<void> WaitGroup::wait() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Sleeper> sleeper;
  {
    // The count is checked and the sleeper stored under one lock, so the last `done` cannot slip
    // in between and find nobody to wake.
    const std::lock_guard lock(mutex_);
    if (running_ == 0) co_return;
    sleeper = std::make_shared<detail::Sleeper>(executor);
    waiter_ = sleeper;
  }
  co_await detail::sleep_until_woken(sleeper, mutex_);
}

}  // namespace marlix::processor
