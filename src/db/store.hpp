#pragma once
// The database as every store operation sees it: where set-up put the file, which batch runs this process is
// running, the connection the batch runs' writes share, with their item writes gathered into groups, and the event
// loop's short commands that a long series of writes lets go first. The one instance lives in `Core`; other
// operations open their own connection.
#include "db/database_path.hpp"
#include "db/grouped_writes.hpp"
#include "db/loop_visits.hpp"
#include "db/running_batch_runs.hpp"
#include "db/shared_connection.hpp"

namespace marlix::db {

struct Store {
  DatabasePath database_path;
  RunningBatchRuns running_batch_runs;
  SharedConnection batch_writes;
  LoopVisits loop_visits;
  GroupedWrites grouped_writes;  // the item writes of every run, committed in groups on `batch_writes`
};

}  // namespace marlix::db
