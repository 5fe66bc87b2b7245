#include "db/batch_runs.hpp"

#include <algorithm>

#include "db/connection.hpp"
#include "json/builders.hpp"

namespace marlix::db {

namespace {

constexpr const char* kInsertRun =
    "INSERT OR REPLACE INTO batch_runs (id, input_dir, output_dir, prompt, official_special_id, "
    "official_special_name, backend, model, aspect_ratio, image_size, concurrency, persistent_mode, total_count, "
    "succeeded_count, failed_count, status, completed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, 0, 'running', NULL)";

constexpr const char* kFinishRun =
    "UPDATE batch_runs SET succeeded_count = ?1, failed_count = ?2, status = ?3, completed_at = CURRENT_TIMESTAMP "
    "WHERE id = ?4";

const std::string kCountItems = std::string("SELECT ") + "COALESCE(SUM(CASE WHEN status IN (" + kSucceededStatusList +
                                ") THEN 1 ELSE 0 END), 0), " + "COALESCE(SUM(CASE WHEN status IN (" +
                                kFailedStatusList + ") THEN 1 ELSE 0 END), 0) " +
                                "FROM batch_items WHERE batch_run_id = ?1";

constexpr const char* kListRuns =
    "SELECT id, input_dir, output_dir, prompt, official_special_id, official_special_name, backend, model, "
    "aspect_ratio, image_size, concurrency, persistent_mode, total_count, succeeded_count, failed_count, status, "
    "created_at, completed_at, "
    "COALESCE((SELECT COUNT(*) FROM batch_items WHERE batch_items.batch_run_id = batch_runs.id "
    "AND batch_items.status = 'reworked'), 0) AS reworked_count, "
    "COALESCE((SELECT SUM(batch_items.credits_cost) FROM batch_items "
    "WHERE batch_items.batch_run_id = batch_runs.id), 0.0) AS credits_cost "
    "FROM batch_runs ORDER BY created_at DESC LIMIT ?1";

Result<BatchRunSummary> read_summary(const Statement& row) {
  BatchRunSummary s;
  // Each read either fills its field or ends the row with the column's error.
  auto fill = [](auto& slot, auto value) -> bool {
    if (!value) return false;
    slot = std::move(*value);
    return true;
  };
  std::optional<std::int64_t> persistent;
  const bool read = fill(s.id, row.text(0)) && fill(s.input_dir, row.text(1)) && fill(s.output_dir, row.text(2)) &&
                    fill(s.prompt, row.optional_text(3)) && fill(s.official_special_id, row.optional_text(4)) &&
                    fill(s.official_special_name, row.optional_text(5)) && fill(s.backend, row.optional_text(6)) &&
                    fill(s.model, row.optional_text(7)) && fill(s.aspect_ratio, row.optional_text(8)) &&
                    fill(s.image_size, row.optional_text(9)) && fill(s.concurrency, row.optional_integer(10)) &&
                    fill(persistent, row.optional_integer(11)) && fill(s.total_count, row.optional_integer(12)) &&
                    fill(s.succeeded_count, row.optional_integer(13)) &&
                    fill(s.failed_count, row.optional_integer(14)) && fill(s.status, row.text(15)) &&
                    fill(s.created_at, row.optional_text(16)) && fill(s.completed_at, row.optional_text(17)) &&
                    fill(s.reworked_count, row.integer(18)) && fill(s.credits_cost, row.real(19));
  if (!read) return fail("unreadable batch run row");
  s.persistent_mode = persistent.value_or(0) != 0;
  return s;
}

}  // namespace

Status insert_batch_run(const Store& store, const NewBatchRun& run) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  return run_statement(*connection, kInsertRun, run.id, run.input_dir, run.output_dir, run.prompt,
                       run.official_special_id, run.official_special_name, run.backend, run.model, run.aspect_ratio,
                       run.image_size, run.concurrency, run.persistent_mode, run.total_count);
}

Status finish_batch_run(Connection& connection, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status) {
  return run_statement(connection, kFinishRun, succeeded_count, failed_count, status, id);
}

Status finish_batch_run(const Store& store, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  return finish_batch_run(*connection, id, succeeded_count, failed_count, status);
}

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

Status recount_batch_run(Connection& connection, std::string_view id, std::string_view status) {
  auto counts = count_run_items(connection, id);
  if (!counts) return fail(std::move(counts.error()));
  return finish_batch_run(connection, id, counts->succeeded, counts->failed, status);
}

Status recount_batch_run(const Store& store, std::string_view id, std::string_view status) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  return recount_batch_run(*connection, id, status);
}

std::int64_t effective_run_limit(std::optional<std::int64_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::int64_t>(*limit, 1, 200);
}

Result<std::vector<BatchRunSummary>> list_batch_runs(const Store& store, std::optional<std::int64_t> limit) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection, kListRuns);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, effective_run_limit(limit)); !st) return fail(std::move(st.error()));
  std::vector<BatchRunSummary> runs;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto summary = read_summary(*stmt)) runs.push_back(std::move(*summary));
  }
  return runs;
}

Status delete_batch_run(const Store& store, std::string_view id) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = Transaction::begin_deferred(*connection);
  if (!transaction) return fail(std::move(transaction.error()));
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
  if (connection->changes() == 0) return fail(kRunNotFound);
  return transaction->commit();
}

json::Value to_json(const BatchRunSummary& run) {
  using json::from_optional;
  using json::from_optional_text;
  return json::sorted_object({
      {"id", run.id},
      {"inputDir", run.input_dir},
      {"outputDir", run.output_dir},
      {"prompt", from_optional_text(run.prompt)},
      {"officialSpecialId", from_optional_text(run.official_special_id)},
      {"officialSpecialName", from_optional_text(run.official_special_name)},
      {"backend", from_optional_text(run.backend)},
      {"model", from_optional_text(run.model)},
      {"aspectRatio", from_optional_text(run.aspect_ratio)},
      {"imageSize", from_optional_text(run.image_size)},
      {"concurrency", from_optional(run.concurrency)},
      {"persistentMode", run.persistent_mode},
      {"totalCount", from_optional(run.total_count)},
      {"succeededCount", from_optional(run.succeeded_count)},
      {"failedCount", from_optional(run.failed_count)},
      {"status", run.status},
      {"createdAt", from_optional_text(run.created_at)},
      {"completedAt", from_optional_text(run.completed_at)},
      {"reworkedCount", run.reworked_count},
      {"creditsCost", run.credits_cost},
  });
}

}  // namespace marlix::db
