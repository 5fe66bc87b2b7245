#include "db/connection.hpp"

namespace marlix::db {

std::filesystem::path database_folder(const Core& core) {
  if (core.settings.dirs.data) return *core.settings.dirs.data;
  return ".";
}

Result<Connection> open_database(const Core& core) {
  const auto path = core.database_path.copy();
  if (!path) return fail(kNotInitialized);
  return Connection::open(*path);
}

}  // namespace marlix::db
