// Work handed to the blocking pool: each callable is destroyed exactly once, whatever it captured. g++ 12 destroyed
// a closure built inside a co_await expression twice, which freed a captured string twice or dropped a captured
// shared pointer's count twice (a write into freed memory that later showed up in unrelated data).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace marlix::runtime {
namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  ~Counted() { --alive; }
};

TEST(RuntimeBlocking, CallablesWithCapturesAreDestroyedOnce) {
  std::optional<Runtime> runtime(std::in_place, 2, 2);
  Runtime& rt = *runtime;
  const auto held = std::make_shared<const std::string>("a text longer than the small-string buffer");
  for (int i = 0; i < 50; ++i) {
    std::string text = "also longer than the small-string buffer " + std::to_string(i);
    Counted counted;
    auto work = [text, held, counted]() { return text.size() + held->size(); };
    auto task = [&rt, work = std::move(work)]() mutable -> asio::awaitable<std::size_t> {
      co_return co_await blocking(rt, std::move(work));
    };
    auto done = asio::co_spawn(rt.executor(), task(), asio::use_future);
    EXPECT_GT(done.get(), 0u);
  }
  // A ready future does not mean the coroutine frames holding the copies are gone: they unwind on the runtime's
  // threads after the result is handed over. Ending the runtime joins those threads and destroys what is left.
  runtime.reset();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
}  // namespace marlix::runtime
