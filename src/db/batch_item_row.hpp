#pragma once
// The one model of a batch item row: its columns as every query selects them, how a row is read, and its JSON
// forms. The page's item list and the single-item load of the task store both read it from here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/result.hpp"

namespace marlix::db {

template <class Text>
struct BatchItemFields {
  Text id;
  Text batch_run_id;
  std::int64_t index = 0;
  Text file_name;
  Text original_path;
  std::optional<Text> input_image_url;
  std::optional<Text> output_path;
  std::optional<Text> current_result_path;
  Text status;
  Text review_status;
  std::optional<Text> progress_text;
  std::optional<Text> error_message;
  std::int64_t retry_count = 0;
  std::optional<double> credits_cost;
  std::optional<Text> created_at;
  std::optional<Text> started_at;
  std::optional<Text> completed_at;
};

// The row with texts of its own.
using BatchItemRow = BatchItemFields<std::string>;
// The row as views into the current row of the statement it was read from, valid until that statement steps
// again: the page's list is written from it, each text going from the statement straight into the reply.
using BatchItemView = BatchItemFields<std::string_view>;

// The 17 columns in the order of the fields, qualified so that a query may join other tables.
inline constexpr const char* kBatchItemColumns =
    "batch_items.id, batch_items.batch_run_id, batch_items.item_index, batch_items.file_name, "
    "batch_items.original_path, batch_items.input_image_url, batch_items.output_path, "
    "batch_items.current_result_path, batch_items.status, batch_items.review_status, batch_items.progress_text, "
    "batch_items.error_message, batch_items.retry_count, batch_items.credits_cost, batch_items.created_at, "
    "batch_items.started_at, batch_items.completed_at";
inline constexpr int kBatchItemColumnCount = 17;

// What a NULL in review_status or retry_count reads as: the page's list leaves such a row out, the single-item
// load takes "unreviewed" and 0.
enum class ItemNulls { Refused, Defaulted };

// Reads the 17 columns that start at `first` into `row` (kept from row to row: its text buffers are reused), or
// the error of the first column that cannot be read (a value of another storage class, a NULL where a value is
// required).
Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemRow& row);
Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemView& row);

// The JSON forms, written straight into `out`, absent values as null:
// - List: the page's item list, the 17 keys in ascending order;
// - Record: the single-item load, the keys in the order of the fields with the run's `total` after "index" (18);
// - Reply: the Record form without "creditsCost" (17), as the task store's replies carry an item.
enum class ItemJson { List, Record, Reply };
void append_json(std::string& out, const BatchItemRow& row, ItemJson form = ItemJson::List, std::int64_t total = 0);
void append_json(std::string& out, const BatchItemView& row, ItemJson form = ItemJson::List, std::int64_t total = 0);

}  // namespace marlix::db
