/*
 * Reads and writes single rows of the config table, each call on a connection of its own.
 */
#include "db/config_store.hpp"

#include "db/connection.hpp"

namespace marlix::db {

Result<std::string> get_config(const Store& store, std::string_view key) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection, "SELECT value FROM config WHERE key = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  // From here on a failure reads as the empty text, so callers cannot tell it from a missing key
  // or a stored empty value.
  if (!stmt->bind(1, key)) return std::string();
  auto row = stmt->step();
  if (!row || !*row) return std::string();
  auto value = stmt->text(0);
  if (!value) return std::string();
  return std::move(*value);
}

Status save_config(const Store& store, std::string_view key, std::string_view value) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  // OR REPLACE overwrites the earlier row only through a uniqueness constraint on key.
  return run_statement(*connection, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
}

}  // namespace marlix::db
