#include "generation_client/stop_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlix {

boost::asio::awaitable<void> watch_forced_stop(const RunControl& control) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!control.force_stop_requested()) {
    timer.expires_after(kStopWatchInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> watch_forced_stop_since(const RunControl& control, std::uint64_t seen) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (control.force_stop_count() == seen) {
    timer.expires_after(kStopWatchInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace marlix
