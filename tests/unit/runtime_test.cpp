/*
 * Checks that a fault in one spawned task leaves the others running, and that blocking work runs
 * on another thread and brings its value or exception back to the awaiting coroutine. Tasks report
 * through shared promises, and the tests wait with a time limit, so a lost task shows as a failure
 * and not as a hang.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

namespace marlix::runtime {
namespace {

// The timer makes the throw happen after a suspension, when the task is resumed by the runtime and
// not while it is being spawned.
asio::awaitable<void> throws_after_a_tick() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("task fault");
}

asio::awaitable<void> completes(std::shared_ptr<std::promise<void>> done) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  done->set_value();
}

TEST(Runtime, AFaultingTaskEndsAloneAndTheRuntimeGoesOn) {
  Runtime rt(2, 1);
  for (int i = 0; i < 10; ++i) spawn(rt, throws_after_a_tick(), "faulty");
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  spawn(rt, completes(done), "healthy");
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

asio::awaitable<void> uses_blocking(Runtime& rt, std::shared_ptr<std::promise<std::pair<bool, int>>> out) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  // Capturing a local by reference works here because the coroutine stays suspended, with its
  // frame alive, until the callable has finished.
  const int value = co_await blocking(rt, [&worker] {
    worker = std::this_thread::get_id();
    return 42;
  });
  bool threw = false;
  try {
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    co_await blocking(rt, []() -> int { throw std::runtime_error("blocking fault"); });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  // A closure that owns memory survives the hop to the pool and back exactly once.
  std::vector<std::string> owned(50, std::string(100, 'x'));
  auto measure = [owned] { return owned.size() * owned.front().size(); };  // named: see the lint in tests/lint
  const std::size_t size = co_await blocking(rt, std::move(measure));
  // The checks are folded into one flag for the test thread to assert; the expected size is 50
  // strings of 100 characters, 5000.
  out->set_value({worker != caller && threw && size == 5000, value});
}

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndReturnsItsValueOrFault) {
  Runtime rt(1, 1);
  auto out = std::make_shared<std::promise<std::pair<bool, int>>>();
  auto f = out->get_future();
  spawn(rt, uses_blocking(rt, out), "blocking");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [ok, value] = f.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace marlix::runtime
