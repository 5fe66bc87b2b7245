#include "run_control/start_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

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

// A waiter close to its turn approaches it: the others count that turn as taken, and the grant never comes before
// the turn, to the waiter that approached.
TEST(StartGate, TheWaiterCloseToItsTurnHoldsItAndIsGrantedNoEarlier) {
  StartGate gate;
  const Clock::time_point t0{1000s};
  ASSERT_TRUE(gate.look(t0, kStartEarlyWake, false).granted);
  const auto far = gate.look(t0 + 400ms, kStartEarlyWake, false);
  EXPECT_FALSE(far.granted);
  EXPECT_FALSE(far.approaching) << "100 ms away is not close";
  EXPECT_EQ(far.turn, t0 + 500ms);
  const auto near = gate.look(t0 + 490ms, kStartEarlyWake, false);
  EXPECT_TRUE(near.approaching);
  EXPECT_FALSE(near.granted) << "10 ms early";
  const auto other = gate.look(t0 + 495ms, kStartEarlyWake, false);
  EXPECT_FALSE(other.approaching);
  EXPECT_EQ(other.turn, t0 + 1000ms) << "another waiter's turn is the next one";
  EXPECT_EQ(gate.try_take(t0 + 500ms), Clock::duration(500ms)) << "not even at the instant: it is taken";
  EXPECT_FALSE(gate.look(t0 + 499ms, kStartEarlyWake, true).granted);
  const auto granted = gate.look(t0 + 500ms, kStartEarlyWake, true);
  EXPECT_TRUE(granted.granted);
  EXPECT_FALSE(granted.approaching);
  EXPECT_EQ(granted.turn, t0 + 500ms);
  EXPECT_EQ(gate.try_take(t0 + 1000ms), std::nullopt) << "the next turn is free for anyone";
}

TEST(StartGate, AnApproachEndsWhenItsWaiterLeaves) {
  StartGate gate;
  const Clock::time_point t0{1000s};
  ASSERT_TRUE(gate.look(t0, kStartEarlyWake, false).granted);
  ASSERT_TRUE(gate.look(t0 + 490ms, kStartEarlyWake, false).approaching);
  gate.leave_approach();
  EXPECT_EQ(gate.try_take(t0 + 500ms), std::nullopt) << "the turn went back to the gate";
}

// A waiter whose turn is half a second away sleeps until it instead of looking again and again: it looks at its
// stop request once per slice of its timer, once more when close to its turn and once at it (a slow machine only
// makes fewer looks), and is granted no earlier than its turn.
TEST(StartGate, AWaiterSleepsUntilItsTurnWithoutPolling) {
  runtime::Runtime rt(2, 1);
  StartGate gate;
  std::vector<Clock::time_point> grants;  // appended under the gate's lock
  gate.observe_grants([&grants](Clock::time_point t) { grants.push_back(t); });
  ASSERT_FALSE(gate.try_take(Clock::now()));
  int looks = 0;  // the waiter's frame runs on one thread at a time
  EXPECT_TRUE(testing::run_awaitable(rt, wait_request_start_interval(gate, [&looks] {
                                       ++looks;
                                       return false;
                                     })));
  gate.observe_grants(nullptr);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_GE(grants[1] - grants[0], kRequestStartInterval);
  EXPECT_LE(looks, 500 / 50 + 4) << "a look per 50 ms slice, the approach and the grant";
}

// Waiters started together on several threads: the gate's own record of its grants (the instants it granted at,
// read on the steady clock inside the gate) lies at least the spacing apart, and a waiter that stops while it
// approaches lets the turn go.
TEST(StartGate, GrantsToWaitersTogetherLieAtLeastTheSpacingApart) {
  runtime::Runtime rt(2, 1);
  StartGate gate;
  std::vector<Clock::time_point> grants;  // appended under the gate's lock
  gate.observe_grants([&grants](Clock::time_point t) { grants.push_back(t); });
  constexpr int kWaiters = 4;
  std::vector<std::future<bool>> waits;
  for (int k = 0; k < kWaiters; ++k) {
    waits.push_back(std::async(std::launch::async, [&] {
      return testing::run_awaitable(rt, wait_request_start_interval(gate, [] { return false; }));
    }));
  }
  for (auto& w : waits) EXPECT_TRUE(w.get());
  gate.observe_grants(nullptr);
  ASSERT_EQ(grants.size(), static_cast<std::size_t>(kWaiters));
  for (std::size_t k = 1; k < grants.size(); ++k) {
    EXPECT_GE(grants[k] - grants[k - 1], kRequestStartInterval) << "grant " << k;
  }

  // A waiter that stops once it approaches the next turn (seen from outside: a look from long ago is then told the
  // turn after) leaves that turn free. On a machine so slow that the waiter wakes past its turn it is granted
  // instead, and there is nothing to look at.
  const Clock::time_point turn = grants.back() + kRequestStartInterval;
  auto approached = [&gate, turn] { return gate.look(Clock::time_point{}, {}, false).turn != turn; };
  if (!testing::run_awaitable(rt, wait_request_start_interval(gate, approached))) {
    EXPECT_EQ(gate.try_take(std::max(Clock::now(), turn)), std::nullopt) << "the stopped waiter held nothing";
  }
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
