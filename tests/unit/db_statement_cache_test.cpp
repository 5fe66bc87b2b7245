// Statements kept with their connection: reused by their text, given back reset with nothing bound and no lock
// held; the write transactions begun from kept statements; the connection the batch writes share follows the
// recorded file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/shared_connection.hpp"
#include "db/statement_cache.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

db::Connection open_file(const std::filesystem::path& p) {
  auto c = db::Connection::open(p);
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

std::string rows_of(db::StatementCache& db) {
  auto stmt = db.statement("SELECT a, COALESCE(b, 'NULL') FROM t ORDER BY a");
  EXPECT_TRUE(stmt);
  std::string out;
  while (*(*stmt)->step()) out += std::to_string(*(*stmt)->integer(0)) + ":" + *(*stmt)->text(1) + " ";
  return out;
}

TEST(StatementCache, AStatementIsReusedAndComesBackResetWithNothingBound) {
  TempDir dir;
  db::StatementCache db(open_file(dir / "s.db"));
  ASSERT_TRUE(db.connection().execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  constexpr const char* kInsert = "INSERT INTO t VALUES (?1, ?2)";
  ASSERT_TRUE(db.run(kInsert, 1, "x"));
  {
    // Only ?1 bound: the ?2 of the earlier use must not linger.
    auto stmt = db.statement(kInsert);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->bind(1, 2));
    ASSERT_TRUE((*stmt)->run());
  }
  EXPECT_EQ(rows_of(db), "1:x 2:NULL ");
  EXPECT_EQ(db.size(), 2u) << "one statement per text";

  // A text already lent out is lent again as a statement of its own, and both work.
  auto first = db.statement(kInsert);
  auto second = db.statement(kInsert);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->bind_all(3, "y"));
  ASSERT_TRUE((*second)->bind_all(4, "z"));
  ASSERT_TRUE((*second)->run());
  ASSERT_TRUE((*first)->run());
  EXPECT_EQ(db.size(), 2u);
}

// A query given back after its first row must not keep its read lock, or every other connection's write would
// wait out the busy timeout and fail.
TEST(StatementCache, AQueryGivenBackMidwayHoldsNoLock) {
  TempDir dir;
  db::StatementCache db(open_file(dir / "s.db"));
  ASSERT_TRUE(db.connection().execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (1, 'x'), (2, 'y')"));
  {
    auto stmt = db.statement("SELECT a FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*(*stmt)->step());
  }
  db::Connection other = open_file(dir / "s.db");
  EXPECT_TRUE(other.execute("INSERT INTO t VALUES (3, 'z')"));
}

// The kept BEGIN IMMEDIATE and COMMIT run again and again as their texts would: the write lock taken at the begin
// and given up at the end, a transaction left uncommitted rolled back, a COMMIT that fails answered with SQLite's
// own text and the next transaction begun as before.
TEST(StatementCache, WriteTransactionsOfKeptStatementsBeginAndEndEachTime) {
  TempDir dir;
  db::StatementCache db(open_file(dir / "s.db"));
  ASSERT_TRUE(db.connection().execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  db::Connection other = open_file(dir / "s.db");
  ASSERT_EQ(sqlite3_busy_timeout(other.handle(), 0), SQLITE_OK);
  const auto other_may_write = [&other] {
    const Status begun = other.execute("BEGIN IMMEDIATE");
    if (begun) {
      EXPECT_TRUE(other.execute("ROLLBACK"));
    }
    return static_cast<bool>(begun);
  };
  for (int round = 0; round < 3; ++round) {
    {
      auto transaction = db.begin_immediate();
      ASSERT_TRUE(transaction) << transaction.error();
      EXPECT_FALSE(other_may_write()) << "round " << round << ": the write lock is taken at the begin";
      ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, 'x')", round));
      if (round != 1) {
        ASSERT_TRUE(transaction->commit());
      }
    }
    EXPECT_TRUE(other_may_write()) << "round " << round << ": the lock is given up at the end";
  }
  EXPECT_EQ(rows_of(db), "0:x 2:x ") << "the uncommitted round was rolled back";

  {
    auto transaction = db.begin_immediate();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db.connection().execute("ROLLBACK"));
    const Status committed = transaction->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "cannot commit - no transaction is active");
  }
  auto transaction = db.begin_immediate();
  ASSERT_TRUE(transaction) << transaction.error();
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (3, 'y')"));
  ASSERT_TRUE(transaction->commit());
  EXPECT_EQ(rows_of(db), "0:x 2:x 3:y ");
  EXPECT_EQ(db.size(), 3u) << "the transaction's own statements are kept apart from the lent ones";
}

TEST(SharedConnection, OpensOnFirstUseAndFollowsTheRecordedFile) {
  TempDir dir;
  db::DatabasePath path;
  db::SharedConnection shared;
  const auto create = [](db::StatementCache& db) { return db.connection().execute("CREATE TABLE t (a INTEGER)"); };
  EXPECT_EQ(shared.use(path, create).error(), db::kNotInitialized);

  path.record(dir / "a.db");
  ASSERT_TRUE(shared.use(path, create));
  path.record(dir / "b.db");
  ASSERT_TRUE(shared.use(path, create)) << "b.db is a new file: its table is new too";
  ASSERT_TRUE(shared.use(path, [](db::StatementCache& db) { return db.run("INSERT INTO t VALUES (1)"); }));
  db::Connection b = open_file(dir / "b.db");
  auto count = db::Statement::prepare(b, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->integer(0), 1);
}

}  // namespace
}  // namespace marlix::testing
