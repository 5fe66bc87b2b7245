/*
 * Loads one batch item or one item version by its id and turns such records into JSON. Both
 * loaders keep three outcomes apart: a database or column error fails, an unknown id succeeds with
 * an empty optional, and a found row gives the record. An item also carries its run's total,
 * joined in by the query and passed on by to_json_text.
 */
#include "db/loaders.hpp"
#include "db/first_error_reader.hpp"

#include "json/builders.hpp"

namespace marlix::db {

namespace {

// LEFT JOIN keeps an item whose run row is gone; an inner join would make it look like an unknown
// id. COALESCE then gives a total of 0, as it does when the run's total_count is NULL. The total
// must stay directly behind the item columns, where read_item_row looks for it.
const std::string kLoadItem = std::string("SELECT ") + kBatchItemColumns +
                              ", COALESCE(batch_runs.total_count, 0) "
                              "FROM batch_items LEFT JOIN batch_runs ON batch_runs.id = batch_items.batch_run_id "
                              "WHERE batch_items.id = ?1 LIMIT 1";

using Reader = FirstErrorReader;

Result<BatchItemRecord> read_item_row(const Statement& row) {
  BatchItemRecord r;
  if (auto st = read_batch_item_row(row, 0, ItemNulls::Defaulted, r); !st) return fail(std::move(st.error()));
  // Columns count from zero: n item columns fill 0 to n-1, so the joined total sits at index n.
  if (auto st = row.read(kBatchItemColumnCount, r.total); !st) return fail(std::move(st.error()));
  return r;
}

}  // namespace

Result<std::optional<BatchItemRecord>> load_batch_item_event(Connection& connection, std::string_view item_id) {
  auto stmt = Statement::prepare(connection, kLoadItem);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, item_id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A step that yields no row is no error: the id is unknown, and the caller gets an empty
  // optional.
  if (!*row) return std::optional<BatchItemRecord>();
  auto item = read_item_row(*stmt);
  if (!item) return fail(std::move(item.error()));
  return std::optional<BatchItemRecord>(std::move(*item));
}

// The indexes must match the order of kBatchItemVersionColumns, so a column added or moved there
// has to be changed here too.
Result<BatchItemVersion> read_batch_item_version_row(const Statement& row) {
  BatchItemVersion v;
  Reader read;
  read(v.id, row.text(0));
  read(v.batch_run_id, row.text(1));
  read(v.batch_item_id, row.text(2));
  read(v.single_frame_task_id, row.text(3));
  read(v.single_frame_candidate_id, row.text(4));
  read(v.output_target_path, row.text(5));
  // Read as optional, like the two times below, so the record can hold an absent value; the other
  // columns must yield text or the row fails.
  read(v.backup_path, row.optional_text(6));
  read(v.replacement_path, row.text(7));
  read(v.created_at, row.optional_text(8));
  read(v.restored_at, row.optional_text(9));
  // One check covers all ten reads, because the reader keeps the first error and ignores later
  // results. If columns 3 and 7 both fail, the error of column 3 is returned.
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

std::string to_json_text(const BatchItemRecord& item, ItemJson form) {
  std::string out;
  append_json(out, item, form, item.total);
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
  // The key is set even when the path is absent; from_optional_text decides how absence is
  // written.
  out["backupPath"] = from_optional_text(version.backup_path);
  out["replacementPath"] = version.replacement_path;
  out["createdAt"] = from_optional_text(version.created_at);
  out["restoredAt"] = from_optional_text(version.restored_at);
  return out;
}

}  // namespace marlix::db
