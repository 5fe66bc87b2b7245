/*
 * Keeps one connection and its statement cache between writes, replacing both when the recorded
 * path changes.
 */
#include "db/shared_connection.hpp"

#include "db/connection.hpp"

namespace marlix::db {

Status SharedConnection::use(const DatabasePath& path, const std::function<Status(StatementCache&)>& write) const {
  std::lock_guard lock(mutex_);
  auto file = path.copy();
  if (!file) return fail(kNotInitialized);
  if (!cache_ || file_ != file) {
    // Dropped first, so that after a failed open the empty cache makes the next call open again.
    cache_.reset();
    auto connection = Connection::open(*file);
    if (!connection) return fail(std::move(connection.error()));
    cache_.emplace(std::move(*connection));
    file_ = std::move(file);
  }
  return write(*cache_);
}

}  // namespace marlix::db
