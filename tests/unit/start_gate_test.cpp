#include "run_control/start_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "await.hpp"
#include "runtime/runtime.hpp"
#include "support/increasing_clock.hpp"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using Clock = StartGate::Clock;

TEST(StartGate, SpacesStartsFiveHundredMillisecondsApart) {
  StartGate gate;
  const Clock::time_point t0{1000s};
  EXPECT_FALSE(gate.try_take(t0)) << "the first caller starts at once";
  EXPECT_EQ(gate.try_take(t0 + 100ms), Clock::duration(400ms)) << "one 100 ms later waits the rest";
  EXPECT_FALSE(gate.try_take(t0 + 500ms));
  // Three together after that start: one at once would be wrong; they go at 1000 and 1500 ms.
  EXPECT_EQ(gate.try_take(t0 + 500ms), Clock::duration(500ms));
  EXPECT_FALSE(gate.try_take(t0 + 1000ms));
  EXPECT_EQ(gate.try_take(t0 + 1000ms), Clock::duration(500ms));
  EXPECT_FALSE(gate.try_take(t0 + 1500ms));
  EXPECT_FALSE(gate.try_take(t0 + 60s)) << "after a quiet spell, at once";
}

TEST(StartGate, TheNextStartCountsFromWhenTheGrantedRequestLeft) {
  StartGate gate;
  const Clock::time_point t0{1000s};
  EXPECT_FALSE(gate.try_take(t0));
  gate.count_next_from(t0 + 3ms);  // the start took 3 ms to write before its request left
  EXPECT_EQ(gate.try_take(t0 + 500ms), Clock::duration(3ms));
  EXPECT_FALSE(gate.try_take(t0 + 503ms));
  // A late count never pulls the gate back before a start already granted.
  gate.count_next_from(t0 + 100ms);
  EXPECT_EQ(gate.try_take(t0 + 600ms), Clock::duration(403ms));
}

TEST(StartGate, AStopRequestEndsTheWaitWithoutTakingAStart) {
  runtime::Runtime rt(2, 1);
  StartGate gate;
  ASSERT_FALSE(gate.try_take(Clock::now() + 1h));  // the next start is an hour away
  std::atomic<bool> stop{false};
  auto wait = wait_request_start_interval(gate, [&] { return stop.exchange(true); });
  EXPECT_FALSE(testing::run_awaitable(rt, std::move(wait)));
  // The hour-away start is still the gate's: nothing was taken.
  EXPECT_TRUE(gate.try_take(Clock::now()));
}

TEST(StartGate, AFreeGateGrantsAtOnce) {
  runtime::Runtime rt(2, 1);
  StartGate gate;
  EXPECT_TRUE(testing::run_awaitable(rt, wait_request_start_interval(gate)));
  EXPECT_TRUE(gate.try_take(Clock::now())) << "the grant moved the gate";
}

TEST(IncreasingMillis, NeverRepeatsAndFollowsTheClockWhenItIsAhead) {
  IncreasingMillis clock;
  EXPECT_EQ(clock.next_after(5000), 5000);
  EXPECT_EQ(clock.next_after(5000), 5001);
  EXPECT_EQ(clock.next_after(4000), 5002) << "a clock stepped back still moves on";
  EXPECT_EQ(clock.next_after(9000), 9000);
  EXPECT_GT(clock.next(), 9000);
}

}  // namespace
}  // namespace marlix
