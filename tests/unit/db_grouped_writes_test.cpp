// Item writes committed in groups: writes queued during a commit share the next transaction, each writer hears its
// own result only once its group is stored, a refused write undoes only its own statement, and a process killed in
// the middle of a group leaves a sound store in which none of that group is written and recovery finds the items.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "db/grouped_writes.hpp"
#include "db/recovery.hpp"
#include "db_fixture.hpp"

namespace marlix::testing {
namespace {

class GroupedWritesTest : public DbTest {
 protected:
  // The item's row in `status`, as a write of its group.
  static db::GroupedWrites::Write upsert(const std::string& run_id, const std::string& item, const char* status) {
    return [run_id, item, status](db::StatementCache& c) {
      const bool ends = std::string(status) == "failed";
      return db::upsert_batch_item(c, event(ends ? "item_failed" : "item_progress", item, run_id, status));
    };
  }
  void commit() { core().db.grouped_writes.commit_queued(core().db.batch_writes, core().db.database_path); }
  std::string status_of(const std::string& item) {
    return scalar("SELECT status FROM batch_items WHERE id = '" + item + "'");
  }
};

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;  // let it commit
}

TEST_F(GroupedWritesTest, WritesQueuedDuringACommitShareTheNextTransactionAndEachHearsItsOwnResult) {
  add_run("r1");
  for (const char* item : {"a", "b", "c"}) add_item("r1", item, 0, "generating");
  db::GroupedWrites& writes = core().db.grouped_writes;
  int commits = 0;
  std::vector<std::string> heard;  // "{item} {ok|the error}, {the status another connection sees}"
  auto done = [this, &heard](std::string item) {
    return [this, &heard, item](Status st) {
      heard.push_back(item + " " + (st ? "ok" : st.error()) + ", " + status_of(item));
    };
  };
  // The first write arrives alone; while its group commits, three more arrive, one of them refused.
  db::GroupedWrites::Write first = [&](db::StatementCache& c) {
    ::sqlite3_commit_hook(c.connection().handle(), count_commit, &commits);
    EXPECT_FALSE(writes.queue(upsert("r1", "b", "failed"), done("b"))) << "someone is committing already";
    EXPECT_FALSE(writes.queue(upsert("no-such-run", "x", "failed"), done("x")));
    EXPECT_FALSE(writes.queue(upsert("r1", "c", "failed"), done("c")));
    return upsert("r1", "a", "failed")(c);
  };
  ASSERT_TRUE(writes.queue(std::move(first), done("a"))) << "the first writer commits";
  commit();
  EXPECT_EQ(commits, 2) << "one for the first write, one for the three that came meanwhile";
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0], "a ok, failed") << "told once stored";
  EXPECT_EQ(heard[1], "b ok, failed");
  EXPECT_NE(heard[2].find("FOREIGN KEY"), std::string::npos) << heard[2];
  EXPECT_EQ(heard[3], "c ok, failed") << "the refused write undid only its own statement";
  EXPECT_TRUE(writes.queue(upsert("r1", "a", "failed"), [](Status) {})) << "the queue is free again";
  commit();
}

// A failure that ends the whole transaction (SQLite rolls it back itself on a full disk) reaches every writer of the
// group, the ones whose own statements went well included, and none of them is stored.
TEST_F(GroupedWritesTest, AGroupThatCannotCommitTellsEveryWriter) {
  add_run("r1");
  add_item("r1", "a", 0, "generating");
  std::vector<std::string> heard;
  const auto hear = [&heard](Status st) { heard.push_back(st ? "ok" : "failed"); };
  db::GroupedWrites& writes = core().db.grouped_writes;
  ASSERT_TRUE(writes.queue(upsert("r1", "a", "failed"), hear));
  ASSERT_FALSE(writes.queue([](db::StatementCache& c) { return c.connection().execute("ROLLBACK"); }, hear));
  commit();
  EXPECT_EQ(heard, (std::vector<std::string>{"failed", "failed"}));
  EXPECT_EQ(status_of("a"), "generating");
}

// A process killed while its group's statements run: the store stays sound, nothing of that group is stored (the
// earlier group is), and the next start's recovery closes the items the group was ending.
TEST_F(GroupedWritesTest, AKillInTheMiddleOfAGroupLeavesASoundStoreThatRecoveryCloses) {
  add_run("r1");
  for (const char* item : {"a", "b", "c"}) add_item("r1", item, 0, "generating");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    db::SharedConnection connection;
    db::GroupedWrites writes;
    const auto commit_in_child = [&] { writes.commit_queued(connection, core().db.database_path); };
    (void)writes.queue(upsert("r1", "c", "failed"), [](Status) {});
    commit_in_child();
    (void)writes.queue(upsert("r1", "a", "failed"), [](Status) {});
    (void)writes.queue(upsert("r1", "b", "failed"), [](Status) {});
    (void)writes.queue(
        [](db::StatementCache&) -> Status {
          ::raise(SIGKILL);
          return ok();
        },
        [](Status) {});
    commit_in_child();
    ::_exit(3);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(status_of("c"), "failed") << "its group was committed";
  EXPECT_EQ(status_of("a"), "generating") << "the killed group stored nothing";
  EXPECT_EQ(status_of("b"), "generating");
  const auto recovered = db::recover_interrupted_batch_items(core().db);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_EQ(recovered->size(), 2u);
  EXPECT_EQ(status_of("a"), "failed");
  EXPECT_EQ(scalar("SELECT error_message FROM batch_items WHERE id = 'b'"), db::kInterruptedErrorMessage);
}

}  // namespace
}  // namespace marlix::testing
