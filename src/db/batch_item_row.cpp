#include "db/batch_item_row.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>

#include "json/object_writer.hpp"

namespace marlix::db {

namespace {

struct Field {
  std::string_view key;
  std::string_view column;
  void (*write)(json::ObjectWriter& out, std::string_view key, const BatchItemRow& row);
  Status (*read)(const Statement& stmt, int column, BatchItemRow& row);
};

void put(json::ObjectWriter& o, std::string_view key, const std::string& value) {
  o.text(key, value);
}
void put(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& value) {
  o.text(key, value);
}
void put(json::ObjectWriter& o, std::string_view key, std::int64_t value) {
  o.integer(key, value);
}
void put(json::ObjectWriter& o, std::string_view key, const std::optional<double>& value) {
  o.number(key, value);
}

template <auto Member>
constexpr Field field(std::string_view key, std::string_view column) {
  return {key, column, [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { put(o, k, r.*Member); },
          [](const Statement& s, int c, BatchItemRow& r) { return s.read(c, r.*Member); }};
}

using Row = BatchItemRow;

// In the order of the fields and columns: the reader, both JSON forms and the column list walk it.
constexpr Field kFields[] = {
    field<&Row::id>("id", "id"),
    field<&Row::batch_run_id>("batchRunId", "batch_run_id"),
    field<&Row::index>("index", "item_index"),
    field<&Row::file_name>("fileName", "file_name"),
    field<&Row::original_path>("originalPath", "original_path"),
    field<&Row::input_image_url>("inputImageUrl", "input_image_url"),
    field<&Row::output_path>("outputPath", "output_path"),
    field<&Row::current_result_path>("currentResultPath", "current_result_path"),
    field<&Row::status>("status", "status"),
    field<&Row::review_status>("reviewStatus", "review_status"),
    field<&Row::progress_text>("progressText", "progress_text"),
    field<&Row::error_message>("errorMessage", "error_message"),
    field<&Row::retry_count>("retryCount", "retry_count"),
    field<&Row::credits_cost>("creditsCost", "credits_cost"),
    field<&Row::created_at>("createdAt", "created_at"),
    field<&Row::started_at>("startedAt", "started_at"),
    field<&Row::completed_at>("completedAt", "completed_at"),
};
static_assert(std::size(kFields) == kBatchItemColumnCount);

// kBatchItemColumns is a constant so that queries are joined at compile time; it must name the table's columns.
constexpr bool columns_match_fields() {
  std::string_view rest = kBatchItemColumns;
  for (const Field& f : kFields) {
    constexpr std::string_view kTable = "batch_items.";
    if (!rest.starts_with(kTable)) return false;
    rest.remove_prefix(kTable.size());
    if (!rest.starts_with(f.column)) return false;
    rest.remove_prefix(f.column.size());
    if (rest.starts_with(", ")) rest.remove_prefix(2);
  }
  return rest.empty();
}
static_assert(columns_match_fields());

constexpr auto kSortedFields = [] {
  std::array<std::size_t, std::size(kFields)> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return kFields[a].key < kFields[b].key; });
  return order;
}();

}  // namespace

Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemRow& row) {
  int column = first;
  for (const Field& f : kFields) {
    // The two columns whose NULL the single-item load reads as a default (the list refuses such a row).
    const bool review = f.column == "review_status";
    const bool retries = f.column == "retry_count";
    if (nulls == ItemNulls::Defaulted && (review || retries) && stmt.is_null(column)) {
      if (review) row.review_status = "unreviewed";
      if (retries) row.retry_count = 0;
    } else if (auto st = f.read(stmt, column, row); !st) {
      return st;
    }
    ++column;
  }
  return ok();
}

void append_json(std::string& out, const BatchItemRow& row, ItemJson form, std::int64_t total) {
  json::ObjectWriter o(out);
  if (form == ItemJson::List) {
    for (const std::size_t i : kSortedFields) kFields[i].write(o, kFields[i].key, row);
    return;
  }
  for (const Field& f : kFields) {
    if (form == ItemJson::Reply && f.key == "creditsCost") continue;
    f.write(o, f.key, row);
    if (f.key == "index") o.integer("total", total);
  }
}

}  // namespace marlix::db
