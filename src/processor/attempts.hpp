#pragma once
// A batch item's attempts: the stop check, on the direct route a billed task of its own per attempt, the
// generation, and the retry decision with its wait. Every billed task ends used, refunded, or (at a forced stop)
// let go, and the running cost holds nothing of the item once the loop has returned.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "processor/item_task.hpp"

namespace marlix::processor {

struct AttemptTimings {
  // One second of the waits between attempts (3, 6, … up to 15 of them); only tests make it shorter.
  std::chrono::milliseconds retry_second{1000};
};

inline constexpr std::uint32_t kNormalAttempts = 3;
inline constexpr std::string_view kFatalMarker = "FATAL_ERROR";

// The attempt's number as the page shows it: the item's start count plus the attempts before this one, stopping
// at the largest count instead of wrapping to 0.
std::uint32_t shown_retry_count(std::uint32_t start, std::uint32_t attempt);
// 3 × attempt seconds, at most 15.
std::uint32_t retry_wait_seconds(std::uint32_t attempt);

struct RetryRequest {
  std::string_view event;    // "gateway_task_retry" after a billing failure, "backend_retry" after a generation
  std::string_view message;  // the diagnostics message
  std::string error;
  bool generation_failed = false;  // its tasks row is marked and its task refunded when the attempts are used up
  std::uint32_t attempt = 1;
};

// True: the next attempt may start. False: the item gives up (attempts used up, or a forced stop during the wait).
boost::asio::awaitable<bool> wait_before_retry(ItemContext& context, const ItemSubject& item,
                                               const RetryRequest& request, const AttemptTimings& timings);

boost::asio::awaitable<ItemOutcome> run_item_attempts(ItemContext& context, const ItemSubject& item,
                                                      const AttemptTimings& timings);

}  // namespace marlix::processor
