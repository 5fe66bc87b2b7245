#pragma once
// The database as every store operation sees it: where set-up put the file, and which batch runs this process is
// running. The one instance lives in `Core`; operations take it and open their own connection.
#include "db/database_path.hpp"
#include "db/running_batch_runs.hpp"

namespace marlix::db {

struct Store {
  DatabasePath database_path;
  RunningBatchRuns running_batch_runs;
};

}  // namespace marlix::db
