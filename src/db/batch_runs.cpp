/*
 * Keeps the batch run rows from start to deletion: a run is inserted as running with zero counts,
 * finished with given or recounted totals, listed with figures drawn from its items, and deleted
 * with everything that belongs to it. Starting and finishing go through the store's batch_writes;
 * the finishing functions also take a bare Connection, so they can join work already under way on
 * it. Listings and deletion open their own connection. The vector and JSON listings both run on
 * for_each_batch_run and differ only in what their callback does with the reused row.
 */
#include "db/batch_runs.hpp"

#include <algorithm>

#include "db/connection.hpp"
#include "json/object_writer.hpp"

namespace marlix::db {

namespace {

// REPLACE means that an id used before loses its old row entirely: counts return to 0, the status
// to 'running' and completed_at to NULL. created_at is not named, so it takes the table's default.
constexpr const char* kInsertRun =
    "INSERT OR REPLACE INTO batch_runs (id, input_dir, output_dir, prompt, official_special_id, "
    "official_special_name, backend, model, aspect_ratio, image_size, concurrency, persistent_mode, total_count, "
    "succeeded_count, failed_count, status, completed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, 0, 'running', NULL)";

// completed_at is stamped on each call, so finishing a run again moves its end time.
constexpr const char* kFinishRun =
    "UPDATE batch_runs SET succeeded_count = ?1, failed_count = ?2, status = ?3, completed_at = CURRENT_TIMESTAMP "
    "WHERE id = ?4";

// SUM over no rows is NULL, so COALESCE makes a run without items count 0 and 0. A status in
// neither list adds to neither count.
const std::string kCountItems = std::string("SELECT ") + "COALESCE(SUM(CASE WHEN status IN (" + kSucceededStatusList +
                                ") THEN 1 ELSE 0 END), 0), " + "COALESCE(SUM(CASE WHEN status IN (" +
                                kFailedStatusList + ") THEN 1 ELSE 0 END), 0) " +
                                "FROM batch_items WHERE batch_run_id = ?1";

// Subqueries instead of a join keep one row per run, also for a run without items. SUM skips NULL
// costs: 1.5, NULL and 2.0 give 3.5. The default is 0.0 rather than 0 so that the column is a real
// number in that case too. read_summary reads by position, so both orders must change together.
constexpr const char* kListRuns =
    "SELECT id, input_dir, output_dir, prompt, official_special_id, official_special_name, backend, model, "
    "aspect_ratio, image_size, concurrency, persistent_mode, total_count, succeeded_count, failed_count, status, "
    "created_at, completed_at, "
    "COALESCE((SELECT COUNT(*) FROM batch_items WHERE batch_items.batch_run_id = batch_runs.id "
    "AND batch_items.status = 'reworked'), 0) AS reworked_count, "
    "COALESCE((SELECT SUM(batch_items.credits_cost) FROM batch_items "
    "WHERE batch_items.batch_run_id = batch_runs.id), 0.0) AS credits_cost "
    "FROM batch_runs ORDER BY created_at DESC LIMIT ?1";

// Reads the row into `s`, kept from row to row so that its text buffers are reused; false when a value is not
// what the query expects.
bool read_summary(const Statement& row, BatchRunSummary& s) {
  std::optional<std::int64_t> persistent;
  int column = 0;
  bool read = true;
  // After the first failed read the remaining columns are passed over, so `read` keeps that
  // failure and no later success can hide it.
  auto next = [&](auto& slot) {
    if (read) read = bool(row.read(column, slot));
    ++column;
  };
  next(s.id);
  next(s.input_dir);
  next(s.output_dir);
  next(s.prompt);
  next(s.official_special_id);
  next(s.official_special_name);
  next(s.backend);
  next(s.model);
  next(s.aspect_ratio);
  next(s.image_size);
  next(s.concurrency);
  next(persistent);
  next(s.total_count);
  next(s.succeeded_count);
  next(s.failed_count);
  next(s.status);
  next(s.created_at);
  next(s.completed_at);
  next(s.reworked_count);
  if (read) {
    // `column` is 19 here, the last of the 20 selected values.
    auto cost = row.real(column);
    read = bool(cost);
    if (cost) s.credits_cost = *cost;
  }
  // A NULL flag counts as off, and any number other than 0 as on.
  s.persistent_mode = persistent.value_or(0) != 0;
  return read;
}

}  // namespace

Status insert_batch_run(const Store& store, const NewBatchRun& run) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) {
    return db.run(kInsertRun, run.id, run.input_dir, run.output_dir, run.prompt, run.official_special_id,
                  run.official_special_name, run.backend, run.model, run.aspect_ratio, run.image_size, run.concurrency,
                  run.persistent_mode, run.total_count);
  });
}

// Does not look at changes(), so an id without a run is not reported.
Status finish_batch_run(Connection& connection, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status) {
  return run_statement(connection, kFinishRun, succeeded_count, failed_count, status, id);
}

Status finish_batch_run(const Store& store, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) {
    return finish_batch_run(db.connection(), id, succeeded_count, failed_count, status);
  });
}

// Needs just one step, since the query has no GROUP BY. Column 0 is the succeeded count and column
// 1 the failed one, as kCountItems selects them.
Result<RunCounts> count_run_items(Connection& connection, std::string_view id) {
  auto stmt = Statement::prepare(connection, kCountItems);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  RunCounts counts;
  if (!*row) return counts;  // an aggregate always answers a row; none would mean no items
  auto succeeded = stmt->integer(0);
  if (!succeeded) return fail(std::move(succeeded.error()));
  auto failed = stmt->integer(1);
  if (!failed) return fail(std::move(failed.error()));
  counts.succeeded = *succeeded;
  counts.failed = *failed;
  return counts;
}

// Takes the totals from the stored items instead of from the caller, for when no running tally is
// at hand. Counting and writing are two statements without a transaction of their own; a caller
// that needs them as one unit must open it on this connection.
Status recount_batch_run(Connection& connection, std::string_view id, std::string_view status) {
  auto counts = count_run_items(connection, id);
  if (!counts) return fail(std::move(counts.error()));
  return finish_batch_run(connection, id, counts->succeeded, counts->failed, status);
}

Status recount_batch_run(const Store& store, std::string_view id, std::string_view status) {
  return store.batch_writes.use(store.database_path,
                                [&](StatementCache& db) { return recount_batch_run(db.connection(), id, status); });
}

// None gives 50, 0 and -5 give 1, 500 gives 200. A negative value must not reach the query, where
// SQLite would take it as no limit.
std::int64_t effective_run_limit(std::optional<std::int64_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::int64_t>(*limit, 1, 200);
}

Status for_each_batch_run(const Store& store, std::optional<std::int64_t> limit,
                          const std::function<void(const BatchRunSummary&)>& each) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection, kListRuns);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, effective_run_limit(limit)); !st) return st;
  BatchRunSummary run;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return ok();
    // An unreadable run is left out after the LIMIT has counted it, so the list can be shorter
    // than the limit although older runs exist.
    if (read_summary(*stmt, run)) each(run);
  }
}

Result<std::vector<BatchRunSummary>> list_batch_runs(const Store& store, std::optional<std::int64_t> limit) {
  std::vector<BatchRunSummary> runs;
  // Copies each run, because the loop reuses one object for all rows.
  auto st = for_each_batch_run(store, limit, [&](const BatchRunSummary& run) { runs.push_back(run); });
  if (!st) return fail(std::move(st.error()));
  return runs;
}

Result<json::Written> batch_runs_json(const Store& store, std::optional<std::int64_t> limit) {
  json::Written out;
  Status st = ok();
  {
    // The writer's scope ends before the result is looked at; on an error the partly written array
    // is dropped with `out`.
    json::ArrayWriter array(out);
    st = for_each_batch_run(store, limit, [&](const BatchRunSummary& run) { append_json(array.next(), run); });
  }
  if (!st) return fail(std::move(st.error()));
  return out;
}

// Every early return leaves before the commit, so the deletions take effect together or not at
// all. Rows that refer to others go first: versions, then items, then the run, so that no item is
// left naming a missing run.
Status delete_batch_run(const Store& store, std::string_view id) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = Transaction::begin_deferred(*connection);
  if (!transaction) return fail(std::move(transaction.error()));
  // Single-frame tasks made from this run are kept: they become 'history_rework' and lose both
  // source ids. The WHERE finds them by the run id that this same statement clears.
  if (auto st = run_statement(*connection,
                              "UPDATE single_frame_tasks SET source_type = 'history_rework', "
                              "source_batch_run_id = NULL, source_batch_item_id = NULL, "
                              "updated_at = CURRENT_TIMESTAMP WHERE source_batch_run_id = ?1",
                              id);
      !st) {
    return st;
  }
  if (auto st = run_statement(*connection, "DELETE FROM batch_item_versions WHERE batch_run_id = ?1", id); !st) {
    return st;
  }
  if (auto st = run_statement(*connection, "DELETE FROM batch_items WHERE batch_run_id = ?1", id); !st) return st;
  if (auto st = run_statement(*connection, "DELETE FROM batch_runs WHERE id = ?1", id); !st) return st;
  // changes() reports the latest statement only, so this must directly follow the delete from
  // batch_runs; after any other it would count the wrong rows. An unknown id returns here, before
  // the commit.
  if (connection->changes() == 0) return fail(kRunNotFound);
  return transaction->commit();
}

// The keys are written in ascending order by hand, as in the list form of the items; a new one has
// to be put in its place in that order.
void append_json(std::string& out, const BatchRunSummary& run) {
  json::ObjectWriter o(out);
  o.text("aspectRatio", run.aspect_ratio)
      .text("backend", run.backend)
      .text("completedAt", run.completed_at)
      .integer("concurrency", run.concurrency)
      .text("createdAt", run.created_at)
      .number("creditsCost", run.credits_cost)
      .integer("failedCount", run.failed_count)
      .text("id", run.id)
      .text("imageSize", run.image_size)
      .text("inputDir", run.input_dir)
      .text("model", run.model)
      .text("officialSpecialId", run.official_special_id)
      .text("officialSpecialName", run.official_special_name)
      .text("outputDir", run.output_dir)
      .boolean("persistentMode", run.persistent_mode)
      .text("prompt", run.prompt)
      .integer("reworkedCount", run.reworked_count)
      .text("status", run.status)
      .integer("succeededCount", run.succeeded_count)
      .integer("totalCount", run.total_count);
}

}  // namespace marlix::db
