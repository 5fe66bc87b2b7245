#pragma once
// Ends when a forced stop is requested: checks at once, then every 200 ms. Raced against work with `||`, it makes
// the work abandonable at any wait.
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "run_control/run_control.hpp"

namespace marlix {

inline constexpr std::chrono::milliseconds kStopWatchInterval{200};

boost::asio::awaitable<void> watch_forced_stop(const RunControl& control);

}  // namespace marlix
