#include "generation_client/stop_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace marlix {

namespace asio = boost::asio;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Ends once `stopped` answers true: looked at now, at every wake of a forced stop, and at least every 200 ms (a
// stop requested just before the wake was registered is caught by the look that follows it).
template <class Stopped>
asio::awaitable<void> watch(const RunControl& control, Stopped stopped) {
  if (stopped()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(executor, 1);
  const RunControl::StopWake wake =
      control.wake_on_force_stop([signal] { (void)signal->try_send(boost::system::error_code{}); });
  asio::steady_timer timer(executor);
  using namespace asio::experimental::awaitable_operators;
  while (!stopped()) {
    timer.expires_after(kStopWatchInterval);
    co_await (timer.async_wait(asio::use_awaitable) || signal->async_receive(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> watch_forced_stop(const RunControl& control) {
  auto requested = [&control] { return control.force_stop_requested(); };
  co_await watch(control, requested);
}

asio::awaitable<void> watch_forced_stop_since(const RunControl& control, std::uint64_t seen) {
  auto counted = [&control, seen] { return control.force_stop_count() != seen; };
  co_await watch(control, counted);
}

}  // namespace marlix
