/*
 * Checks the stop flags, the wake-ups on a forced stop and the running total of reserved credits.
 * Each test builds its own RunControl, so no state passes between them. Registrations and
 * reservations are handles that end with their scope, which is why inner blocks appear before the
 * final checks.
 */
#include "run_control/run_control.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace marlix {
namespace {

TEST(RunControl, ForceStopRaisesBothFlagsAndARunStartClearsThem) {
  RunControl rc;
  EXPECT_FALSE(rc.stop_requested());
  rc.request_force_stop();
  EXPECT_TRUE(rc.stop_requested());
  EXPECT_TRUE(rc.force_stop_requested());
  // A plain stop that arrives after a forced one must not weaken it.
  rc.request_stop();
  EXPECT_TRUE(rc.force_stop_requested());
  rc.clear_stop_flags();
  EXPECT_FALSE(rc.stop_requested());
  EXPECT_FALSE(rc.force_stop_requested());
}

TEST(RunControl, AForcedStopWakesTheWatchersRegisteredAtThatMoment) {
  RunControl rc;
  int early = 0;
  int late = 0;
  {
    // The handle dies at the closing brace, before the forced stop, so its callback must not run.
    const RunControl::StopWake gone = rc.wake_on_force_stop([&early] { ++early; });
  }
  const RunControl::StopWake wake = rc.wake_on_force_stop([&late] { ++late; });
  rc.request_stop();
  EXPECT_EQ(late, 0) << "a plain stop lets a generation finish: nobody is woken";
  rc.request_force_stop();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(early, 0) << "an ended registration is never called";
}

TEST(RunControl, CostIsHeldInThousandthsUntilTheReservationEnds) {
  RunControl rc;
  EXPECT_EQ(rc.in_flight_credits(), 0.0);
  {
    auto a = rc.reserve_cost(1.25);
    auto b = rc.reserve_cost(0.5);
    EXPECT_EQ(rc.in_flight_credits(), 1.75);
    EXPECT_EQ(rc.in_flight_task_count(), 2);
    // The emptied handle is still destroyed at the end of the block; if it gave back its 1250
    // again, the total would not return to zero.
    auto moved = std::move(a);
    EXPECT_EQ(rc.in_flight_thousandths(), 1750);
    EXPECT_EQ(rc.in_flight_task_count(), 2);  // a move hands the task on, it does not count it twice
    b.release();
    b.release();  // a second release changes nothing
    EXPECT_EQ(rc.in_flight_thousandths(), 1250);
    EXPECT_EQ(rc.in_flight_task_count(), 1);
  }
  EXPECT_EQ(rc.in_flight_thousandths(), 0);
  EXPECT_EQ(rc.in_flight_task_count(), 0);
}

TEST(RunControl, ThousandthsRoundHalvesAwayAndSaturate) {
  EXPECT_EQ(credits_to_thousandths(0.0005), 1);
  EXPECT_EQ(credits_to_thousandths(-0.0005), -1);
  EXPECT_EQ(credits_to_thousandths(0.0004), 0);
  EXPECT_EQ(credits_to_thousandths(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(credits_to_thousandths(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(credits_to_thousandths(std::numeric_limits<double>::quiet_NaN()), 0);

  RunControl rc;
  auto huge = rc.reserve_cost(1e300);
  // Each cost already saturates by itself, so the sum has to clamp as well instead of wrapping to
  // a negative number.
  auto more = rc.reserve_cost(1e300);
  EXPECT_EQ(rc.in_flight_thousandths(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace marlix
