#pragma once
// Prepared statements kept with their connection, so that a statement run again and again (an item's row, written at
// every step of every item) is compiled once. A statement is lent out by an RAII handle and goes back reset, its
// parameters unbound, so that the next borrower starts from a clean statement and no read lock outlives its use.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "support/result.hpp"

namespace marlix::db {

class StatementCache;

class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : own_(std::move(other.own_)),
        lent_(std::exchange(other.lent_, nullptr)),
        in_use_(std::exchange(other.in_use_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return lent_ ? *lent_ : *own_; }
  Statement* operator->() { return &**this; }

 private:
  friend class StatementCache;
  CachedStatement(Statement* lent, bool* in_use) : lent_(lent), in_use_(in_use) {}
  explicit CachedStatement(Statement own) : own_(std::move(own)) {}
  std::optional<Statement> own_;  // a second borrower of a text already lent out gets a statement of its own
  Statement* lent_ = nullptr;
  bool* in_use_ = nullptr;
};

// Keyed by the exact statement text: only the program's fixed texts go in, never text from outside. Used by one
// thread at a time, as its connection is.
class StatementCache {
 public:
  explicit StatementCache(Connection connection) : connection_(std::move(connection)) {}
  StatementCache(StatementCache&&) = delete;  // lent handles point into the map
  StatementCache& operator=(StatementCache&&) = delete;

  Connection& connection() { return connection_; }

  // The statement for `sql`, prepared on its first use.
  Result<CachedStatement> statement(std::string_view sql);

  // Binds ?1, ?2, … in order and runs the statement to its end.
  template <class... Values>
  Status run(std::string_view sql, const Values&... values) {
    auto stmt = statement(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = (*stmt)->bind_all(values...); !st) return st;
    return (*stmt)->run();
  }

  // "BEGIN IMMEDIATE" on the connection, run as its transaction's COMMIT is from a statement kept prepared here: a
  // batch run's item writes begin and commit one such transaction for every item or few, and compiling the two
  // texts each time took a third of the time of both.
  Result<Transaction> begin_immediate();

  std::size_t size() const { return statements_.size(); }

 private:
  struct Entry {
    Statement statement;
    bool in_use = false;
  };
  // Declared before the statements: they are finalized before the connection closes.
  Connection connection_;
  std::map<std::string, Entry, std::less<>> statements_;
  std::optional<Statement> begin_immediate_;
  std::optional<Statement> commit_;
};

}  // namespace marlix::db
