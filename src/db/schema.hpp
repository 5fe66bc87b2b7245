#pragma once
// The database file and its schema, a stored format: created whole on a new file, and upgraded in place on a file
// written by an earlier version by appending the columns it lacks (so no statement may rely on column positions).
#include <string_view>

#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::db {

inline constexpr const char* kDatabaseFileName = "marlix.db";

// Start-up's first step: creates the data folder, records the file's path for every later operation (also when a
// later step fails), then creates the tables and indexes and appends missing columns, each step in autocommit
// mode; the first failing step ends it with its error.
Status init_database(Store& store, const AppDirs& dirs);

// Appends `column` of `column_type` to `table` unless a column of exactly that name exists. The three texts are
// fixed names of the program, never input.
Status ensure_column(Connection& connection, std::string_view table, std::string_view column,
                     std::string_view column_type);

}  // namespace marlix::db
