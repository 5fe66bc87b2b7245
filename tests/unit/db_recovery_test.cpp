// Recovery of items left in progress by a process that ended: marking, recounting, the reply, and the two
// departures from the plain sequence (live runs of this process are left alone; all of it is one transaction).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/recovery.hpp"
#include "db_fixture.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

// The seven statuses that recovery turns into failed. The counts expected below (8 items
// recovered, 9 failed in run "r") depend on the length of this list.
const char* const kInProgress[] = {"started",    "retrying",    "billing", "uploading",
                                   "generating", "downloading", "saving"};

class DbRecovery : public DbTest {
 protected:
  // Packs the item into one text, such as "failed|…|NULL|1", whose last part is 1 when
  // completed_at is set. COALESCE is needed because joining a NULL with || makes the whole text
  // NULL.
  std::string item_state(const std::string& id) {
    return scalar(
        "SELECT status || '|' || COALESCE(progress_text, 'NULL') || '|' || COALESCE(error_message, 'NULL') "
        "|| '|' || (completed_at IS NOT NULL) FROM batch_items WHERE id = '" +
        id + "'");
  }
  // Gives texts such as "running 0/0 NULL": status, succeeded/failed counts, completion time.
  std::string run_state(const std::string& id) {
    return scalar(
        "SELECT status || ' ' || succeeded_count || '/' || failed_count || ' ' || "
        "COALESCE(completed_at, 'NULL') FROM batch_runs WHERE id = '" +
        id + "'");
  }
  // Plants an old completion time as a marker. A recount writes a new time, so a run that still
  // shows the year 2000 was not touched.
  void age_runs() { exec("UPDATE batch_runs SET completed_at = '2000-01-01 00:00:00'"); }
};

// The stored counts are 0/0 although the run has one completed and one failed item. A recount
// would make them 1/1, so the unchanged text shows that none took place.
TEST_F(DbRecovery, WithNothingInProgressNothingChanges) {
  add_run("r");
  add_item("r", "a", 0, "completed");
  add_item("r", "b", 1, "failed");
  age_runs();
  auto recovered = db::recover_interrupted_batch_items(core().db);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(recovered->empty());
  EXPECT_EQ(run_state("r"), "running 0/0 2000-01-01 00:00:00");
  EXPECT_EQ(item_state("b"), "failed|…|NULL|1");
}

TEST_F(DbRecovery, InProgressItemsFailAndTheirRunsAreRecounted) {
  add_run("r", 11);
  add_run("done", 2);
  add_run("untouched", 1);
  int index = 0;
  for (const char* s : kInProgress) add_item("r", std::string("p-") + s, index++, s);
  for (const char* s : {"completed", "failed", "cancelled"}) add_item("r", std::string("f-") + s, index++, s);
  add_item("r", "f-reworked", index++, "completed");
  exec("UPDATE batch_items SET status = 'reworked' WHERE id = 'f-reworked'");
  add_item("done", "d-ok", 0, "completed");
  add_item("done", "d-open", 1, "generating");
  add_item("untouched", "u", 0, "started");
  // Plain SQL takes the item out of progress without updating its run, which stays at 0/0. The run
  // must keep that text, since it has no interrupted item.
  exec("UPDATE batch_items SET status = 'completed' WHERE id = 'u'");
  // This run has already finished as 1/0 while one of its items is still generating. Recovery
  // corrects the counts to 1/1 and the run stays completed, whereas the running run "r" becomes
  // failed.
  ASSERT_TRUE(db::finish_batch_run(core().db, "done", 1, 0, "completed"));
  // Values that the marking must leave in place. The task id and the cost are also what the reply
  // carries for this item.
  exec(
      "UPDATE batch_items SET review_status = 'approved', cloud_task_id = 'task-1', credits_cost = 2, "
      "retry_count = 1, current_result_path = '/out/old.png' WHERE id = 'p-billing'");
  age_runs();
  const std::string before_billing = scalar(
      "SELECT review_status || current_result_path || retry_count || started_at FROM batch_items WHERE id = "
      "'p-billing'");

  auto recovered = db::recover_interrupted_batch_items(core().db);
  ASSERT_TRUE(recovered) << recovered.error();
  // Seven items of run "r" and "d-open" of run "done".
  ASSERT_EQ(recovered->size(), 8u);
  for (const char* s : kInProgress) {
    EXPECT_EQ(item_state(std::string("p-") + s), "failed|已中断|应用重启导致任务中断|1") << s;
  }
  EXPECT_EQ(item_state("d-open"), "failed|已中断|应用重启导致任务中断|1");
  EXPECT_EQ(scalar("SELECT review_status || current_result_path || retry_count || started_at FROM batch_items "
                   "WHERE id = 'p-billing'"),
            before_billing);
  for (const char* s : {"completed", "failed", "cancelled"}) {
    EXPECT_EQ(item_state(std::string("f-") + s), std::string(s) + "|…|NULL|1");
  }
  EXPECT_EQ(scalar("SELECT status FROM batch_items WHERE id = 'f-reworked'"), "reworked");

  // Completed and reworked count as succeeded; the seven newly failed, failed and cancelled as failed.
  EXPECT_NE(run_state("r").find("failed 2/9 "), std::string::npos) << run_state("r");
  EXPECT_EQ(run_state("r").find("2000-01-01"), std::string::npos);
  EXPECT_NE(run_state("done").find("completed 1/1 "), std::string::npos) << run_state("done");
  EXPECT_EQ(run_state("done").find("2000-01-01"), std::string::npos);
  EXPECT_EQ(run_state("untouched"), "running 0/0 2000-01-01 00:00:00");

  // Keyed by id, so the checks do not depend on the order in which the items are returned.
  std::map<std::string, std::string> replies;
  for (const auto& item : *recovered) db::append_json(replies[item.id], item);
  EXPECT_EQ(
      replies["p-billing"],
      R"({"batchRunId":"r","cloudTaskId":"task-1","creditsCost":2.0,"fileName":"p-billing.png","id":"p-billing"})");
  EXPECT_EQ(replies["d-open"],
            R"({"batchRunId":"done","cloudTaskId":null,"creditsCost":null,"fileName":"d-open.png","id":"d-open"})");

  // A second call finds nothing left.
  EXPECT_TRUE(db::recover_interrupted_batch_items(core().db)->empty());
}

TEST_F(DbRecovery, ItemsOfARunThisProcessIsRunningAreLeftAlone) {
  add_run("live");
  add_run("dead");
  add_item("live", "l", 0, "generating");
  add_item("dead", "d", 0, "generating");
  age_runs();
  {
    // The run counts as live for as long as this object exists. The end of the block removes it,
    // and the next recovery then takes item "l" as well.
    auto registration = core().db.running_batch_runs.enter("live");
    auto recovered = db::recover_interrupted_batch_items(core().db);
    ASSERT_TRUE(recovered) << recovered.error();
    ASSERT_EQ(recovered->size(), 1u);
    EXPECT_EQ((*recovered)[0].id, "d");
    EXPECT_EQ(item_state("l"), "generating|…|NULL|0");
    EXPECT_EQ(run_state("live"), "running 0/0 2000-01-01 00:00:00");
  }
  // Once the run has ended in this process, what it left in progress is interrupted like anything else.
  auto recovered = db::recover_interrupted_batch_items(core().db);
  ASSERT_TRUE(recovered);
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].id, "l");
}

// Marking and recounting share one transaction. If the marking were kept after a failed recount,
// the next call would find nothing in progress and the task ids would not be returned again.
TEST_F(DbRecovery, AFailingRecountUndoesTheMarkingSoTheRefundsAreListedAgain) {
  add_run("a");
  add_run("b");
  add_item("a", "a1", 0, "billing");
  add_item("b", "b1", 0, "generating");
  exec("UPDATE batch_items SET cloud_task_id = 'task-' || id");
  // Only a test makes the second run's update fail; the store itself has no triggers.
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON batch_runs WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  const auto failed = db::recover_interrupted_batch_items(core().db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(item_state("a1"), "billing|…|NULL|0");
  EXPECT_EQ(item_state("b1"), "generating|…|NULL|0");
  // Run "a" is not refused by the trigger, yet it too must show no trace of the failed attempt.
  EXPECT_EQ(run_state("a"), "running 0/0 NULL");

  exec("DROP TRIGGER refuse_b");
  auto recovered = db::recover_interrupted_batch_items(core().db);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_EQ(recovered->size(), 2u);
  // The first 11 characters are "failed 0/1 "; the completion time after them varies from run to
  // run.
  EXPECT_EQ(run_state("a").substr(0, 11), "failed 0/1 ");
}

TEST_F(DbRecovery, WaitsForAWriterInsteadOfFailingOnItsLock) {
  add_run("live");
  add_run("dead");
  add_item("dead", "d", 0, "uploading");
  // The writer's item belongs to this run. Once committed it is visible to recovery as generating,
  // and the registration is what keeps it from being marked.
  auto registration = core().db.running_batch_runs.enter("live");
  // Another connection is in the middle of a write (as a batch run of this process may be) when recovery starts.
  // Having read first, a deferred transaction could not wait for that lock and would fail at once.
  std::promise<void> writing;
  std::thread writer([&] {
    auto c = connect();
    ASSERT_TRUE(c.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(
        c.execute("INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, status) "
                  "VALUES ('l', 'live', 0, 'l.png', '/in/l.png', 'generating')"));
    // Signals once the lock is held and the row is written, so recovery is certain to start
    // against a locked database.
    writing.set_value();
    // Has to stay shorter than the time a connection waits for a lock, or recovery would fail
    // instead of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(c.execute("COMMIT"));
  });
  writing.get_future().wait();
  auto recovered = db::recover_interrupted_batch_items(core().db);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].id, "d");
  EXPECT_EQ(item_state("l"), "generating|NULL|NULL|0");
}

}  // namespace
}  // namespace marlix::testing
