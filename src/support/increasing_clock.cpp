/*
 * Hands out strictly rising values across threads through one atomic. With 1000 given last, a time
 * of 1000 or 990 yields 1001, and 1005 yields 1005.
 */
#include "support/increasing_clock.hpp"

#include <chrono>

namespace marlix {

std::int64_t IncreasingMillis::next() {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return next_after(now);
}

std::int64_t IncreasingMillis::next_after(std::int64_t now_ms) {
  std::int64_t last = last_.load();
  for (;;) {
    const std::int64_t value = now_ms > last ? now_ms : last + 1;
    // A failed exchange reloads `last`, so the value is worked out afresh.
    if (last_.compare_exchange_weak(last, value)) return value;
  }
}

}  // namespace marlix
