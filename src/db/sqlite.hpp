#pragma once
// RAII handles over the SQLite C library: a connection, a prepared statement and a transaction guard. Failures
// are the library's own texts ("database is locked", "FOREIGN KEY constraint failed"); column reads refuse a
// value of another storage class than asked for, so a row that does not hold what a query expects is seen.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace marlix::db {

class StatementCache;

inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Read-write, a missing file created, URI names allowed, no per-connection mutex (a connection is used by one
  // thread at a time: the one that opened it, or whoever holds the lock of a shared one); the 5-second busy timeout;
  // foreign keys enforced (Debian's library starts with them off, and the pragma does nothing inside a transaction, so
  // it runs right after the open).
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs fixed statement texts of the program that take no parameters; never text from outside.
  Status execute(const char* sql);
  // Rows changed by the latest INSERT, UPDATE or DELETE on this connection (rows matched, also when the new
  // values equal the old ones).
  std::int64_t changes() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Indexes are those of SQL: parameters count from 1 (?1), columns from 0.
class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::nullopt_t);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Binds ?1, ?2, … in order; the first failure is returned.
  template <class... Values>
  Status bind_all(const Values&... values) {
    int index = 0;
    Status result = ok();
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps to the end, for statements that answer no rows.
  Status run();
  // Back to before its first step with every parameter unbound (NULL), ready to be bound and run again.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // An integer value is taken as a floating-point number.
  Result<double> real(int column) const;
  Result<std::optional<double>> optional_real(int column) const;

  // The same reads into a caller's slot that is kept from row to row, so its text buffers are reused. On failure
  // the slot holds an unspecified value.
  Status read(int column, std::string& into) const;
  Status read(int column, std::optional<std::string>& into) const;
  Status read(int column, std::int64_t& into) const;
  Status read(int column, std::optional<std::int64_t>& into) const;
  Status read(int column, std::optional<double>& into) const;
  // A text as a view into the statement's current row, valid until the statement steps again.
  Status read(int column, std::string_view& into) const;
  Status read(int column, std::optional<std::string_view>& into) const;

 private:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status bind_result(int rc);
  tl::unexpected<std::string> column_type_error(int column) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Opens one statement, binds its parameters and runs it to the end.
template <class... Values>
Status run_statement(Connection& connection, std::string_view sql, const Values&... values) {
  auto stmt = Statement::prepare(connection, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_all(values...); !st) return st;
  return stmt->run();
}

// A transaction on one connection: committed by commit(), rolled back when it ends without one (a failure of
// the rollback itself is ignored).
class Transaction {
 public:
  // "BEGIN DEFERRED": the write lock is taken at the first write.
  static Result<Transaction> begin_deferred(Connection& connection);
  // "BEGIN IMMEDIATE": the write lock is taken now, waiting within the busy timeout. For work that reads and then
  // writes while other connections write: a deferred transaction that already read cannot wait for the lock and
  // fails at once.
  static Result<Transaction> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), commit_(std::exchange(other.commit_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  friend class StatementCache;
  explicit Transaction(Connection* connection, Statement* commit = nullptr)
      : connection_(connection), commit_(commit) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
  Statement* commit_ = nullptr;       // a COMMIT kept prepared by a statement cache; none: run from its text
};

}  // namespace marlix::db
