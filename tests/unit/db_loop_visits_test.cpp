// The event loop's visits against a long series of writes: the series waits only for visits begun before it looked,
// so one that arrives later, or a stream of them, never holds it up.
#include <gtest/gtest.h>

#include <optional>

#include "db/loop_visits.hpp"

namespace marlix::db {
namespace {

TEST(LoopVisits, ASeriesWaitsForEarlierVisitsOnly) {
  LoopVisits visits;
  EXPECT_TRUE(visits.ended(visits.mark())) << "no visit: nothing to wait for";

  std::optional<LoopVisits::Visit> first(visits.enter());
  std::optional<LoopVisits::Visit> second(visits.enter());
  const LoopVisits::Mark looked = visits.mark();
  const LoopVisits::Visit later = visits.enter();
  EXPECT_FALSE(visits.ended(looked));

  // Earlier visits may end in either order; the later one is still inside when the series goes on.
  second.reset();
  EXPECT_FALSE(visits.ended(looked));
  first.reset();
  EXPECT_TRUE(visits.ended(looked));
  EXPECT_FALSE(visits.ended(visits.mark()));
}

}  // namespace
}  // namespace marlix::db
