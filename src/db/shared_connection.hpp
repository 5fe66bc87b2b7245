#pragma once
// One connection that the frequent small writes of the batch runs (item rows, billing columns, legacy task rows, run
// rows) take turns on, with its statements kept prepared. Opening a connection per write costs the open, a read of
// the whole schema and a compile of the statement every time; the writes of several items also wait here on a lock
// instead of meeting "database is locked" and sleeping out the busy handler's steps.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "db/database_path.hpp"
#include "db/statement_cache.hpp"
#include "support/result.hpp"

namespace marlix::db {

class SharedConnection {
 public:
  // Runs `write` on the connection under its lock, opening it first when it is not open yet or the recorded file is
  // another one (a failed open is the write's failure and is tried again by the next one). Blocking.
  Status use(const DatabasePath& path, const std::function<Status(StatementCache&)>& write) const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::filesystem::path> file_;
  mutable std::optional<StatementCache> cache_;
};

}  // namespace marlix::db
