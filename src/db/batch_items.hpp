#pragma once
// Batch item rows: every item event of the batch processor is recorded by one upsert, billed items get their
// billing columns, the page lists a run's items and sets their review status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::db {

// The seven in-progress item statuses as the list of an IN condition. A constant: never built from input.
inline constexpr const char* kInProgressStatusList =
    "'started','retrying','billing','uploading','generating','downloading','saving'";

inline constexpr const char* kUnsupportedReviewStatus = "不支持的审片状态";
inline constexpr const char* kItemNotFound = "没有找到对应的澜影条目";

// What the upsert reads of one batch item event (the event's `total` is not stored).
struct ItemEventRow {
  std::string type;  // "item_started" sets started_at; "item_completed", "item_failed", "item_cancelled" end it
  std::string item_id;
  std::string batch_run_id;
  std::int64_t index = 0;
  std::string file_name;
  std::string original_path;
  std::optional<std::string> input_image_url;
  std::optional<std::string> output_path;  // also the current result when the status is "completed"
  std::string status;
  std::string progress_text;
  std::optional<std::string> error_message;
  std::int64_t retry_count = 0;
};

// One item as the page's list shows it.
struct BatchItemSummary {
  std::string id;
  std::string batch_run_id;
  std::int64_t index = 0;
  std::string file_name;
  std::string original_path;
  std::optional<std::string> input_image_url;
  std::optional<std::string> output_path;
  std::optional<std::string> current_result_path;
  std::string status;
  std::string review_status;
  std::optional<std::string> progress_text;
  std::optional<std::string> error_message;
  std::int64_t retry_count = 0;
  std::optional<double> credits_cost;
  std::optional<std::string> created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};

// One statement, so atomic: inserts the item's row, or updates it. On update absent addresses and paths keep the
// stored ones, "retrying" puts the review back to "unreviewed", an in-progress status clears completed_at, and
// created_at and the billing columns are never touched. An item of a run without a row is refused by the
// foreign key.
Status upsert_batch_item(const Store& store, const ItemEventRow& event);

// Sets the billing columns; an absent value keeps the stored one. An unknown item id changes nothing and succeeds.
Status update_batch_item_billing(const Store& store, std::string_view item_id,
                                 const std::optional<std::string>& cloud_task_id,
                                 const std::optional<double>& credits_cost);

// The run's items by index. A row that does not hold what the list expects is left out; a failure while stepping
// ends the list with the rows gathered so far.
Result<std::vector<BatchItemSummary>> list_batch_items(const Store& store, std::string_view batch_run_id);

bool is_review_status(std::string_view status);

// "不支持的审片状态" before the database is opened when the value is not exactly one of the three;
// "没有找到对应的澜影条目" when no item has the id.
Status set_batch_item_review_status(const Store& store, std::string_view item_id, std::string_view review_status);

// The page's form: a JSON object with its keys in sorted order.
json::Value to_json(BatchItemSummary item);

}  // namespace marlix::db
