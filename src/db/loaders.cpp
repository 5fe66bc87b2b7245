#include "db/loaders.hpp"

#include "json/builders.hpp"

namespace marlix::db {

namespace {

constexpr const char* kLoadItem =
    "SELECT batch_items.id, batch_items.batch_run_id, batch_items.item_index, "
    "COALESCE(batch_runs.total_count, 0), batch_items.file_name, batch_items.original_path, "
    "batch_items.input_image_url, batch_items.output_path, batch_items.current_result_path, batch_items.status, "
    "batch_items.review_status, batch_items.progress_text, batch_items.error_message, batch_items.retry_count, "
    "batch_items.credits_cost, batch_items.created_at, batch_items.started_at, batch_items.completed_at "
    "FROM batch_items LEFT JOIN batch_runs ON batch_runs.id = batch_items.batch_run_id "
    "WHERE batch_items.id = ?1 LIMIT 1";

// Moves a read value into its slot, or keeps the first error.
struct Reader {
  std::optional<std::string> error;
  template <class T, class V>
  void operator()(T& slot, Result<V> value) {
    if (error) return;
    if (!value) {
      error = std::move(value.error());
      return;
    }
    slot = std::move(*value);
  }
};

Result<BatchItemRecord> read_item_row(const Statement& row) {
  BatchItemRecord r;
  std::optional<std::string> review_status;
  std::optional<std::int64_t> retry_count;
  Reader read;
  read(r.id, row.text(0));
  read(r.batch_run_id, row.text(1));
  read(r.index, row.integer(2));
  read(r.total, row.integer(3));
  read(r.file_name, row.text(4));
  read(r.original_path, row.text(5));
  read(r.input_image_url, row.optional_text(6));
  read(r.output_path, row.optional_text(7));
  read(r.current_result_path, row.optional_text(8));
  read(r.status, row.text(9));
  read(review_status, row.optional_text(10));
  read(r.progress_text, row.optional_text(11));
  read(r.error_message, row.optional_text(12));
  read(retry_count, row.optional_integer(13));
  read(r.credits_cost, row.optional_real(14));
  read(r.created_at, row.optional_text(15));
  read(r.started_at, row.optional_text(16));
  read(r.completed_at, row.optional_text(17));
  if (read.error) return fail(std::move(*read.error));
  r.review_status = review_status.value_or("unreviewed");
  r.retry_count = retry_count.value_or(0);
  return r;
}

}  // namespace

Result<std::optional<BatchItemRecord>> load_batch_item_event(Connection& connection, std::string_view item_id) {
  auto stmt = Statement::prepare(connection, kLoadItem);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, item_id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<BatchItemRecord>();
  auto item = read_item_row(*stmt);
  if (!item) return fail(std::move(item.error()));
  return std::optional<BatchItemRecord>(std::move(*item));
}

Result<BatchItemVersion> read_batch_item_version_row(const Statement& row) {
  BatchItemVersion v;
  Reader read;
  read(v.id, row.text(0));
  read(v.batch_run_id, row.text(1));
  read(v.batch_item_id, row.text(2));
  read(v.single_frame_task_id, row.text(3));
  read(v.single_frame_candidate_id, row.text(4));
  read(v.output_target_path, row.text(5));
  read(v.backup_path, row.optional_text(6));
  read(v.replacement_path, row.text(7));
  read(v.created_at, row.optional_text(8));
  read(v.restored_at, row.optional_text(9));
  if (read.error) return fail(std::move(*read.error));
  return v;
}

Result<std::optional<BatchItemVersion>> load_batch_item_version(Connection& connection, std::string_view version_id) {
  auto stmt = Statement::prepare(connection, std::string("SELECT ") + kBatchItemVersionColumns +
                                                 " FROM batch_item_versions WHERE id = ?1 LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, version_id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<BatchItemVersion>();
  auto version = read_batch_item_version_row(*stmt);
  if (!version) return fail(std::move(version.error()));
  return std::optional<BatchItemVersion>(std::move(*version));
}

json::Value to_json(const BatchItemRecord& item) {
  using json::from_optional;
  using json::from_optional_text;
  json::Value out = json::Value::object();
  out["id"] = item.id;
  out["batchRunId"] = item.batch_run_id;
  out["index"] = item.index;
  out["total"] = item.total;
  out["fileName"] = item.file_name;
  out["originalPath"] = item.original_path;
  out["inputImageUrl"] = from_optional_text(item.input_image_url);
  out["outputPath"] = from_optional_text(item.output_path);
  out["currentResultPath"] = from_optional_text(item.current_result_path);
  out["status"] = item.status;
  out["reviewStatus"] = item.review_status;
  out["progressText"] = from_optional_text(item.progress_text);
  out["errorMessage"] = from_optional_text(item.error_message);
  out["retryCount"] = item.retry_count;
  out["creditsCost"] = from_optional(item.credits_cost);
  out["createdAt"] = from_optional_text(item.created_at);
  out["startedAt"] = from_optional_text(item.started_at);
  out["completedAt"] = from_optional_text(item.completed_at);
  return out;
}

json::Value to_json(const BatchItemVersion& version) {
  using json::from_optional_text;
  json::Value out = json::Value::object();
  out["id"] = version.id;
  out["batchRunId"] = version.batch_run_id;
  out["batchItemId"] = version.batch_item_id;
  out["singleFrameTaskId"] = version.single_frame_task_id;
  out["singleFrameCandidateId"] = version.single_frame_candidate_id;
  out["outputTargetPath"] = version.output_target_path;
  out["backupPath"] = from_optional_text(version.backup_path);
  out["replacementPath"] = version.replacement_path;
  out["createdAt"] = from_optional_text(version.created_at);
  out["restoredAt"] = from_optional_text(version.restored_at);
  return out;
}

}  // namespace marlix::db
