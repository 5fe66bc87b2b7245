/*
 * Chooses the database folder and opens connections from a copy of the recorded path, refusing
 * while none is recorded.
 */
#include "db/connection.hpp"

namespace marlix::db {

std::filesystem::path database_folder(const AppDirs& dirs) {
  if (dirs.data) return *dirs.data;
  return ".";
}

Result<Connection> open_database(const Store& store) {
  const auto path = store.database_path.copy();
  if (!path) return fail(kNotInitialized);
  return Connection::open(*path);
}

}  // namespace marlix::db
