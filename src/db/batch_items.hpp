#pragma once
// Batch item rows: every item event of the batch processor is recorded by one upsert, billed items get their
// billing columns, the page lists a run's items and sets their review status.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/batch_item_row.hpp"
#include "db/statement_cache.hpp"
#include "db/store.hpp"
#include "json/object_writer.hpp"
#include "support/result.hpp"

namespace marlix::db {

// The seven in-progress item statuses as the list of an IN condition. A constant: never built from input.
inline constexpr const char* kInProgressStatusList =
    "'started','retrying','billing','uploading','generating','downloading','saving'";

inline constexpr const char* kUnsupportedReviewStatus = "不支持的审片状态";
inline constexpr const char* kItemNotFound = "没有找到对应的澜影条目";
inline constexpr const char* kNegativeItemOffset = "条目起点不能为负数";
inline constexpr const char* kNegativeItemLimit = "条目数量不能为负数";

// One report of a batch item: the row the upsert writes and the payload the page is sent (the batch processor's
// name for it is processor::BatchItemEvent). `total` goes only to the page.
struct ItemEventRow {
  std::string type;  // "item_started" sets started_at; "item_completed", "item_failed", "item_cancelled" end it
  std::string item_id;
  std::string batch_run_id;
  std::int64_t index = 0;
  std::int64_t total = 0;
  std::string file_name;  // empty: the last component of original_path
  std::filesystem::path original_path;
  std::optional<std::string> input_image_url;
  std::optional<std::filesystem::path> output_path;  // also the current result when the status is "completed"
  std::string status;
  std::string progress_text;
  std::optional<std::string> error_message;
  std::int64_t retry_count = 0;
};

// The item's file name as stored and sent: its own, or the last component of its original path ("" for none).
std::string item_file_name(const ItemEventRow& event);

// One statement, so atomic: inserts the item's row, or updates it. On update absent addresses and paths keep the
// stored ones, "retrying" puts the review back to "unreviewed", an in-progress status clears completed_at, and
// created_at and the billing columns are never touched. An item of a run without a row is refused by the
// foreign key.
Status upsert_batch_item(const Store& store, const ItemEventRow& event);
Status upsert_batch_item(StatementCache& db, const ItemEventRow& event);

// Sets the billing columns; an absent value keeps the stored one. An unknown item id changes nothing and succeeds.
Status update_batch_item_billing(const Store& store, std::string_view item_id,
                                 const std::optional<std::string>& cloud_task_id,
                                 const std::optional<double>& credits_cost);

// A stretch of a run's item list in its order: `offset` rows skipped, at most `limit` taken (none: all the rest).
// A large list read in stretches reaches the page as several small replies instead of one that holds it up.
struct ItemRange {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
};

// The run's items by index, each handed to `each` as it is stepped (the row is reused for the next one). A row
// that does not hold what the list expects is left out; a database error while stepping fails the listing.
Status for_each_batch_item(const Store& store, std::string_view batch_run_id,
                           const std::function<void(const BatchItemRow&)>& each, const ItemRange& range = {});
Result<std::vector<BatchItemRow>> list_batch_items(const Store& store, std::string_view batch_run_id);
// The page's reply: the JSON array of the rows' list form, written as they are stepped. A range with a negative
// offset or limit is refused.
Result<json::Written> batch_items_json(const Store& store, std::string_view batch_run_id, const ItemRange& range = {});

// Writes both billing columns as given, an absent value as NULL: the row names exactly the task the item holds, so
// that an item interrupted while holding a billed task is recovered with it, and one that let its task go (or has
// not billed yet on a re-run) is recovered without the task of an earlier run. An unknown item id changes nothing.
Status set_batch_item_billing(const Store& store, std::string_view item_id,
                              const std::optional<std::string>& cloud_task_id,
                              const std::optional<double>& credits_cost);
Status set_batch_item_billing(StatementCache& db, std::string_view item_id,
                              const std::optional<std::string>& cloud_task_id,
                              const std::optional<double>& credits_cost);

bool is_review_status(std::string_view status);

// "不支持的审片状态" before the database is opened when the value is not exactly one of the three;
// "没有找到对应的澜影条目" when no item has the id.
Status set_batch_item_review_status(const Store& store, std::string_view item_id, std::string_view review_status);

}  // namespace marlix::db
