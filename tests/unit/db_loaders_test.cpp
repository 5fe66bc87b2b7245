// The item and version loaders that run on a caller's connection.
#include <gtest/gtest.h>

#include "db/loaders.hpp"
#include "db_fixture.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

using DbLoaders = DbTest;

// Index 4 comes from the item's own row and total 7 from its run. The whole JSON text is compared,
// which also fixes the order of the keys.
TEST_F(DbLoaders, AnItemLoadsWithItsRunTotalAndDefaultsForNullColumns) {
  add_run("r", 7);
  add_item("r", "a", 4, "completed");
  // The column is REAL, so the integer 2 is stored as a floating value and written as 2.0. NULL
  // review_status and retry_count read as "unreviewed" and 0, while the NULL times stay null in
  // the text.
  exec(
      "UPDATE batch_items SET review_status = NULL, retry_count = NULL, credits_cost = 2, "
      "created_at = '2024-01-01 00:00:00', started_at = NULL, completed_at = NULL WHERE id = 'a'");
  auto c = connect();
  auto item = db::load_batch_item_event(c, "a");
  ASSERT_TRUE(item) << item.error();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(db::to_json_text(**item),
            R"({"id":"a","batchRunId":"r","index":4,"total":7,"fileName":"a.png","originalPath":"/in/a.png",)"
            R"("inputImageUrl":null,"outputPath":null,"currentResultPath":null,"status":"completed",)"
            R"("reviewStatus":"unreviewed","progressText":"…","errorMessage":null,"retryCount":0,"creditsCost":2.0,)"
            R"("createdAt":"2024-01-01 00:00:00","startedAt":null,"completedAt":null})");

  // An id without a row is a success holding an empty optional, so a caller checks the result
  // first and the optional second.
  auto missing = db::load_batch_item_event(c, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DbLoaders, AMissingRunOrTotalGivesZeroAndAnUnreadableRowFails) {
  add_run("r");
  add_item("r", "a", 0, "completed");
  exec("UPDATE batch_runs SET total_count = NULL");
  auto c = connect();
  EXPECT_EQ((*db::load_batch_item_event(c, "a"))->total, 0);
  // The orphan row would be refused while foreign keys are enforced. The setting belongs to this
  // connection, so the insert has to run on it too.
  ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(
      c.execute("INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, status) "
                "VALUES ('orphan', 'gone', 1, 'o.png', '/in/o.png', 'failed')"));
  EXPECT_EQ((*db::load_batch_item_event(c, "orphan"))->total, 0);
  // TEXT affinity leaves a blob as it is, so x'00' passes NOT NULL and fails when read as text.
  // The index in the message counts from zero: id 0, batch_run_id 1, item_index 2, file_name 3.
  ASSERT_TRUE(c.execute("UPDATE batch_items SET file_name = x'00' WHERE id = 'a'"));
  const auto broken = db::load_batch_item_event(c, "a");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Invalid column type Blob at index: 3, name: file_name");
}

TEST_F(DbLoaders, VersionsLoadInsideTheCallersTransactionAndNotFoundIsNoError) {
  add_run("r");
  add_item("r", "a", 0, "completed");
  // A version refers to a run, an item, a task and a candidate, so these parent rows have to exist
  // before it is inserted.
  exec("INSERT INTO single_frame_tasks (id, source_type, status) VALUES ('t', 'batch_result', 'idle')");
  exec("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c', 't', '/s/c.png', 'confirmed')");
  auto c = connect();
  auto tx = db::Transaction::begin_deferred(c);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      c.execute("INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
                "single_frame_candidate_id, output_target_path, backup_path, replacement_path, created_at) "
                "VALUES ('v', 'r', 'a', 't', 'c', '/out/a.png', NULL, '/s/c.png', '2024-01-01 00:00:00')"));
  ASSERT_TRUE(c.execute("UPDATE batch_items SET status = 'reworked' WHERE id = 'a'"));

  // The version is not committed yet, so finding it shows that the loader reads through the
  // connection it is given.
  auto version = db::load_batch_item_version(c, "v");
  ASSERT_TRUE(version) << version.error();
  ASSERT_TRUE(version->has_value());
  EXPECT_EQ(json::write(db::to_json(**version)),
            R"({"id":"v","batchRunId":"r","batchItemId":"a","singleFrameTaskId":"t","singleFrameCandidateId":"c",)"
            R"("outputTargetPath":"/out/a.png","backupPath":null,"replacementPath":"/s/c.png",)"
            R"("createdAt":"2024-01-01 00:00:00","restoredAt":null})");
  EXPECT_EQ((*db::load_batch_item_event(c, "a"))->status, "reworked");

  auto missing = db::load_batch_item_version(c, "nope");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(c.execute("UPDATE batch_item_versions SET replacement_path = x'00'"));
  EXPECT_EQ(db::load_batch_item_version(c, "v").error(),
            "Invalid column type Blob at index: 7, name: replacement_path");
}

}  // namespace
}  // namespace marlix::testing
