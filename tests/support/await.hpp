#pragma once
// Runs one coroutine of the core to its end on a strand of the test core's runtime, as the core's own tasks run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "runtime/runtime.hpp"

namespace marlix::testing {

template <class T>
T run_awaitable(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(rt.executor());
  return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

}  // namespace marlix::testing
