#pragma once
// The batch runs' item writes, gathered: writes queued while one group is being committed go together into the
// next transaction on the shared connection. Each commit costs a flush to disk; when twenty items end at once (a
// forced stop) they cost one or two flushes instead of twenty in a row.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "db/database_path.hpp"
#include "db/shared_connection.hpp"
#include "db/statement_cache.hpp"
#include "support/result.hpp"

namespace marlix::db {

class GroupedWrites {
 public:
  // A write's statements; its result is its own. It runs inside the group's transaction and may not commit.
  using Write = std::function<Status(StatementCache&)>;
  // Told the write's result once its group is committed, or the group's failure when the group could not be.
  using Done = std::function<void(Status)>;

  // Queues a write without blocking. True when no group is being committed: the caller must then run
  // commit_queued() itself, off any thread that may not block.
  [[nodiscard]] bool queue(Write write, Done done);

  // Blocking: commits the queued writes, every write queued by then in one transaction, until none is left. A write
  // whose statement is refused undoes only that statement, as in a transaction of its own writes; everything the
  // group wrote is stored by one commit or none of it is.
  void commit_queued(const SharedConnection& connection, const DatabasePath& path);

 private:
  std::mutex mutex_;
  std::vector<std::pair<Write, Done>> queued_;
  bool committing_ = false;
};

}  // namespace marlix::db
