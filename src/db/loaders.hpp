#pragma once
// Reads of one batch item and one version record on a connection the caller holds, inside the caller's
// transaction where it has one (so they see what the caller wrote on it). They neither open, close nor write.
// Used by the single-frame task store after it replaced a batch result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/batch_item_row.hpp"
#include "db/sqlite.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::db {

// One batch item with its run's total count; review_status and retry_count read "unreviewed" and 0 for NULL.
struct BatchItemRecord : BatchItemRow {
  std::int64_t total = 0;  // the run's total_count; 0 when the run row is missing or holds none
};

// One row of batch_item_versions: the backup and the replacement of a batch output.
struct BatchItemVersion {
  std::string id;
  std::string batch_run_id;
  std::string batch_item_id;
  std::string single_frame_task_id;
  std::string single_frame_candidate_id;
  std::string output_target_path;
  std::optional<std::string> backup_path;
  std::string replacement_path;
  std::optional<std::string> created_at;
  std::optional<std::string> restored_at;
};

// The ten columns of a version, in the order read_batch_item_version_row expects them.
inline constexpr const char* kBatchItemVersionColumns =
    "id, batch_run_id, batch_item_id, single_frame_task_id, single_frame_candidate_id, output_target_path, "
    "backup_path, replacement_path, created_at, restored_at";

// The item, nothing when no item has the id, or the database error. Unlike the page's item list no row is
// skipped: a value that cannot be read fails the load.
Result<std::optional<BatchItemRecord>> load_batch_item_event(Connection& connection, std::string_view item_id);

// The version; nothing (not found) when no row has the id, kept apart from database errors.
Result<std::optional<BatchItemVersion>> load_batch_item_version(Connection& connection, std::string_view version_id);

// A version from the current row of a statement that selected kBatchItemVersionColumns, or the error of the
// first column that cannot be read.
Result<BatchItemVersion> read_batch_item_version_row(const Statement& row);

// JSON forms: keys in declaration order, absent values as null. The item in its Record form (with "total" after
// "index") or its Reply form (the same without "creditsCost"); see batch_item_row.hpp.
std::string to_json_text(const BatchItemRecord& item, ItemJson form = ItemJson::Record);
json::Value to_json(const BatchItemVersion& version);

}  // namespace marlix::db
