// Batch run rows: start, end, recount, the history list and deletion with everything that hangs on a run.
#include <gtest/gtest.h>

#include "db/batch_runs.hpp"
#include "db_fixture.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

using DbBatchRuns = DbTest;

// Adds a single-frame task made from item `item` of run `run_id`, one candidate of it and one version record
// that names `version_run`.
class DbBatchRunsWithHelpers : public DbTest {
 protected:
  // Derives the candidate id "c-" + task and the version id "v-" + task, so one task name may be
  // used once per test. The task goes in first because the other two rows name it. version_run may
  // differ from run_id, which lets a test tie an item to a second run.
  void rework(const std::string& task, const std::string& run_id, const std::string& item,
              const std::string& version_run) {
    // The fixed old updated_at lets a test see whether a later write touched the task.
    exec(
        "INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, source_batch_item_id, "
        "output_target_path, staging_dir, updated_at) VALUES ('" +
        task + "', 'batch_result', 'idle', '" + run_id + "', '" + item +
        "', '/out/a.png', '/out/.s', '2000-01-01 00:00:00')");
    exec("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c-" + task + "', '" + task +
         "', '/out/.s/c.png', 'confirmed')");
    exec(
        "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
        "single_frame_candidate_id, output_target_path, replacement_path) VALUES ('v-" +
        task + "', '" + version_run + "', '" + item + "', '" + task + "', 'c-" + task +
        "', '/out/a.png', '/out/.s/c.png')");
  }
};

TEST_F(DbBatchRuns, TheListHonoursItsLimitRulesNewestFirst) {
  {
    auto c = connect();
    // One transaction for all inserts, so 210 rows cost a single commit.
    auto tx = db::Transaction::begin_deferred(c);
    ASSERT_TRUE(tx);
    // More rows than the highest expected count of 200, so the upper cap can be told apart from
    // running out of rows.
    for (int i = 0; i < 210; ++i) {
      char stamp[32];
      // Zero padding makes text order equal time order: i = 209 gives 03:29:00, the newest.
      std::snprintf(stamp, sizeof stamp, "2024-01-01 %02d:%02d:00", i / 60, i % 60);
      ASSERT_TRUE(db::run_statement(c,
                                    "INSERT INTO batch_runs (id, input_dir, output_dir, status, created_at) "
                                    "VALUES (?1, '/in', '/out', 'completed', ?2)",
                                    "r" + std::to_string(i), std::string(stamp)));
    }
    // The list is read through another connection, which sees the rows only once they are
    // committed.
    ASSERT_TRUE(tx->commit());
  }
  // An absent limit means 50, zero and negative ones are raised to 1, and anything above 200 is
  // cut to 200.
  const struct {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  } cases[] = {{std::nullopt, 50}, {0, 1}, {-5, 1}, {1, 1}, {80, 80}, {200, 200}, {201, 200}, {1000, 200}};
  for (const auto& c : cases) {
    auto runs = db::list_batch_runs(core().db, c.limit);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), c.expected) << (c.limit ? std::to_string(*c.limit) : "absent");
    EXPECT_EQ(runs->front().id, "r209");
    // Checks that the cut drops the oldest rows: 50 rows from r209 down end at r160, and 200 end
    // at r10.
    EXPECT_EQ(runs->back().id, "r" + std::to_string(210 - c.expected));
  }
}

TEST_F(DbBatchRuns, SummariesCountReworkedItemsAndSumCosts) {
  add_run("empty");
  add_run("busy", 4);
  add_item("busy", "a", 0, "completed");
  add_item("busy", "b", 1, "completed");
  add_item("busy", "c", 2, "completed");
  add_item("busy", "d", 3, "started");
  // Set by raw SQL after the items exist; the recount further down has to follow these updates to
  // see them.
  exec("UPDATE batch_items SET status = 'reworked' WHERE id IN ('a', 'b')");
  exec("UPDATE batch_items SET status = 'confirmed', credits_cost = 2 WHERE id = 'c'");
  exec("UPDATE batch_items SET credits_cost = 0.25 WHERE id = 'a'");
  // The old creation time puts this run second in the list. A NULL persistent_mode must read as
  // false.
  exec("UPDATE batch_runs SET persistent_mode = NULL, created_at = '2000-01-01 00:00:00' WHERE id = 'empty'");
  // Any nonzero number, not just 1, is expected to read as true.
  exec("UPDATE batch_runs SET persistent_mode = 7 WHERE id = 'busy'");
  ASSERT_TRUE(db::recount_batch_run(core().db, "busy", "completed"));

  auto runs = db::list_batch_runs(core().db, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  const auto& busy = (*runs)[0];
  EXPECT_EQ(busy.reworked_count, 2);
  // 2 from c plus 0.25 from a; b and d have no cost and add nothing.
  EXPECT_EQ(busy.credits_cost, 2.25);
  EXPECT_TRUE(busy.persistent_mode);
  // a and b are reworked and c is confirmed, which gives 3. The started d counts neither as
  // succeeded nor as failed.
  EXPECT_EQ(busy.succeeded_count, 3);  // reworked and confirmed count as succeeded
  EXPECT_EQ(busy.failed_count, 0);
  EXPECT_EQ(busy.status, "completed");
  EXPECT_TRUE(busy.completed_at.has_value());

  // A run without items still gets numbers for its sums, 0 and 0.0 and not null. The total of 3 is
  // the fixture's default and does not come from counting items.
  const auto& empty = (*runs)[1];
  std::string written;
  db::append_json(written, empty);
  EXPECT_EQ(written,
            R"({"aspectRatio":"1:1","backend":"xais","completedAt":null,"concurrency":2,)"
            R"("createdAt":"2000-01-01 00:00:00","creditsCost":0.0,"failedCount":0,"id":"empty","imageSize":null,)"
            R"("inputDir":"/in","model":"m","officialSpecialId":null,"officialSpecialName":null,"outputDir":"/out",)"
            R"("persistentMode":false,"prompt":"p","reworkedCount":0,"status":"running","succeededCount":0,)"
            R"("totalCount":3})");
}

TEST_F(DbBatchRuns, RecountsCountOnlyFinalStatuses) {
  add_run("r");
  // Statuses of items still under way; none of them may enter either count.
  for (const char* s : {"started", "retrying", "billing", "uploading", "generating", "downloading", "saving"}) {
    add_item("r", std::string("i-") + s, 0, s);
  }
  // Stores wrong counts and another status first, so that 0/0 and "completed" can only come from
  // the recount.
  ASSERT_TRUE(db::finish_batch_run(core().db, "r", 9, 9, "cancelled"));
  ASSERT_TRUE(db::recount_batch_run(core().db, "r", "completed"));
  EXPECT_EQ(scalar("SELECT succeeded_count || '/' || failed_count || ' ' || status FROM batch_runs"), "0/0 completed");
  add_item("r", "f1", 1, "failed");
  add_item("r", "f2", 2, "cancelled");
  add_item("r", "ok", 3, "completed");
  // A status the recount does not know is counted on neither side.
  exec("UPDATE batch_items SET status = 'something else' WHERE id = 'i-saving'");
  ASSERT_TRUE(db::recount_batch_run(core().db, "r", "completed"));
  // Only "ok" succeeded; the failed f1 and the cancelled f2 both count as failed.
  EXPECT_EQ(scalar("SELECT succeeded_count || '/' || failed_count FROM batch_runs"), "1/2");
  // An unknown run changes nothing and is no error.
  EXPECT_TRUE(db::finish_batch_run(core().db, "unknown", 1, 1, "completed"));
  // Recounting must not create a row for the unknown id, which the count of 1 below confirms.
  EXPECT_TRUE(db::recount_batch_run(core().db, "unknown", "completed"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_runs"), "1");
}

TEST_F(DbBatchRuns, StartingARunAgainResetsItsRowAndKeepsItsItems) {
  // Carries a special id that the second start lacks, so the test can see that a restart clears it
  // and does not keep the old one.
  auto first = run("r", 5);
  first.official_special_id = "sp";
  first.image_size = "2K";
  ASSERT_TRUE(db::insert_batch_run(core().db, first));
  add_item("r", "a", 0, "completed");
  ASSERT_TRUE(db::finish_batch_run(core().db, "r", 1, 0, "completed"));
  // Moves the creation time back, since two starts within the same second could otherwise not be
  // told apart.
  exec("UPDATE batch_runs SET created_at = '2000-01-01 00:00:00'");

  // The same id is no conflict: counts, status, total and end time start over, here with a total
  // of 2 in place of 5.
  ASSERT_TRUE(db::insert_batch_run(core().db, run("r", 2)));
  EXPECT_EQ(scalar("SELECT succeeded_count || '/' || failed_count || ' ' || status || ' ' || total_count || ' ' || "
                   "COALESCE(completed_at, 'none') || ' ' || COALESCE(official_special_id, 'none') FROM batch_runs"),
            "0/0 running 2 none none");
  EXPECT_NE(scalar("SELECT created_at FROM batch_runs"), "2000-01-01 00:00:00");
  // The item of the first start still belongs to the run after its row was reset.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_items WHERE batch_run_id = 'r'"), "1");
}

TEST_F(DbBatchRuns, AnUnreadableRowIsLeftOutOfTheList) {
  add_run("a");
  add_run("b");
  add_run("c");
  // Gives a, b and c the first, second and third of January, so newest first is c, b, a.
  exec(
      "UPDATE batch_runs SET created_at = '2024-01-0' || (CASE id WHEN 'a' THEN 1 WHEN 'b' THEN 2 ELSE 3 END) || "
      "' 00:00:00'");
  // A blob in the prompt column is not text, so b cannot be read. The list goes on without it and
  // reports no error.
  exec("UPDATE batch_runs SET prompt = x'35' WHERE id = 'b'");
  auto runs = db::list_batch_runs(core().db, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, "c");
  EXPECT_EQ((*runs)[1].id, "a");
}

using DbDeleteRun = DbBatchRunsWithHelpers;

TEST_F(DbDeleteRun, DeletesItemsAndVersionsAndFreesItsSingleFrameTasks) {
  add_run("r");
  add_run("keep");
  add_item("r", "a", 0, "completed");
  add_item("keep", "k", 0, "completed");
  // Two parallel sets of rows: t1 hangs on the run to be deleted, t2 on the run that stays and
  // must come through unchanged.
  rework("t1", "r", "a", "r");
  rework("t2", "keep", "k", "keep");
  ASSERT_TRUE(db::delete_batch_run(core().db, "r"));
  // group_concat joins all remaining ids, so a single name proves both that r is gone and that
  // nothing else is.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM batch_runs"), "keep");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM batch_items"), "k");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM batch_item_versions"), "v-t2");
  // The task outlives its run: it becomes a history_rework without source ids but keeps its target
  // path and staging folder. The closing 1 is the comparison saying that updated_at was renewed.
  EXPECT_EQ(scalar("SELECT source_type || ' ' || COALESCE(source_batch_run_id, 'none') || ' ' || "
                   "COALESCE(source_batch_item_id, 'none') || ' ' || output_target_path || ' ' || staging_dir || ' ' "
                   "|| (updated_at > '2000-01-01 00:00:00') FROM single_frame_tasks WHERE id = 't1'"),
            "history_rework none none /out/a.png /out/.s 1");
  EXPECT_EQ(scalar("SELECT source_type || ' ' || source_batch_run_id FROM single_frame_tasks WHERE id = 't2'"),
            "batch_result keep");
  // Candidates belong to their task and not to the run, so both remain.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM single_frame_candidates"), "2");
}

TEST_F(DbDeleteRun, AnUnknownRunOrAFailingStepChangesNothing) {
  add_run("r");
  add_item("r", "a", 0, "completed");
  rework("t1", "r", "a", "r");
  // Unlike finishing or recounting, deleting an unknown run is an error with its own message.
  const auto st = db::delete_batch_run(core().db, "no-such-run");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "没有找到对应的最近批次");

  // A version that names this run's item under another run keeps the item referenced: the item delete fails and
  // the task update before it is rolled back with it.
  add_run("other");
  // The task names run r, but its version record names "other", so deleting r's versions does not
  // remove it.
  rework("t2", "r", "a", "other");
  const auto refused = db::delete_batch_run(core().db, "r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
  // Both tasks still point at r, so the change that frees them was undone together with the failed
  // delete.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM single_frame_tasks WHERE source_type = 'batch_result' AND "
                   "source_batch_run_id = 'r'"),
            "2");
  // The version under r is back as well, not just the one that blocked the delete.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_item_versions"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_items"), "1");
}

}  // namespace
}  // namespace marlix::testing
