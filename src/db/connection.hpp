#pragma once
// One connection per database operation: every operation of every subsystem opens its own through
// open_database, works in autocommit mode unless it says otherwise, and drops the connection when it ends.
#include <filesystem>

#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::db {

inline constexpr const char* kNotInitialized = "DB not initialized";

// The application data folder, or "." when the platform cannot name one.
std::filesystem::path database_folder(const AppDirs& dirs);

// A new connection to the file set-up recorded; "DB not initialized" before that.
Result<Connection> open_database(const Store& store);

}  // namespace marlix::db
