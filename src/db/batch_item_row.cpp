/*
 * Maps a batch item between a SQLite row and JSON through one compile-time table, where each entry
 * pairs a JSON key and a column with a function to write and one to read the member. Reading walks
 * the table and the statement's columns in step; writing walks it in table order or through a
 * sorted index. Static assertions hold the table to the header's column list and count, so a
 * mismatch stops the build instead of shifting values into wrong members. The public overloads
 * only select the row type: owned strings or views.
 */
#include "db/batch_item_row.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>

#include "json/object_writer.hpp"

namespace marlix::db {

namespace {

// Plain function pointers rather than std::function, so that the whole table can be a constant.
template <class Row>
struct Field {
  std::string_view key;
  std::string_view column;
  void (*write)(json::ObjectWriter& out, std::string_view key, const Row& row);
  Status (*read)(const Statement& stmt, int column, Row& row);
};

void put(json::ObjectWriter& o, std::string_view key, std::string_view value) {
  o.text(key, value);
}
template <class Text>
void put(json::ObjectWriter& o, std::string_view key, const std::optional<Text>& value) {
  if (value) return put(o, key, std::string_view(*value));
  o.null(key);
}
void put(json::ObjectWriter& o, std::string_view key, std::int64_t value) {
  o.integer(key, value);
}
// Being no template, this overload wins for optional<double>; the one for optional texts would
// match as well and then fail to build a string_view from a double.
void put(json::ObjectWriter& o, std::string_view key, const std::optional<double>& value) {
  o.number(key, value);
}

// The member is a template argument, so the lambdas capture nothing and convert to the function
// pointers of Field.
template <class Row, auto Member>
constexpr Field<Row> field(std::string_view key, std::string_view column) {
  return {key, column, [](json::ObjectWriter& o, std::string_view k, const Row& r) { put(o, k, r.*Member); },
          [](const Statement& s, int c, Row& r) { return s.read(c, r.*Member); }};
}

// In the order of the fields and columns: the reader, both JSON forms and the column list walk it.
template <class Row>
constexpr Field<Row> kFields[] = {
    field<Row, &Row::id>("id", "id"),
    field<Row, &Row::batch_run_id>("batchRunId", "batch_run_id"),
    field<Row, &Row::index>("index", "item_index"),
    field<Row, &Row::file_name>("fileName", "file_name"),
    field<Row, &Row::original_path>("originalPath", "original_path"),
    field<Row, &Row::input_image_url>("inputImageUrl", "input_image_url"),
    field<Row, &Row::output_path>("outputPath", "output_path"),
    field<Row, &Row::current_result_path>("currentResultPath", "current_result_path"),
    field<Row, &Row::status>("status", "status"),
    field<Row, &Row::review_status>("reviewStatus", "review_status"),
    field<Row, &Row::progress_text>("progressText", "progress_text"),
    field<Row, &Row::error_message>("errorMessage", "error_message"),
    field<Row, &Row::retry_count>("retryCount", "retry_count"),
    field<Row, &Row::credits_cost>("creditsCost", "credits_cost"),
    field<Row, &Row::created_at>("createdAt", "created_at"),
    field<Row, &Row::started_at>("startedAt", "started_at"),
    field<Row, &Row::completed_at>("completedAt", "completed_at"),
};
// A new field needs its table entry, its column in the header's list and a higher count there.
static_assert(std::size(kFields<BatchItemRow>) == kBatchItemColumnCount);

// kBatchItemColumns is a constant so that queries are joined at compile time; it must name the table's columns.
constexpr bool columns_match_fields() {
  // Eats the list from the front: "batch_items.id, batch_items.batch_run_id" loses the table name,
  // then "id", then ", ". A listed name that is merely longer than the expected one leaves a rest
  // that fails the next prefix test or the final empty test.
  std::string_view rest = kBatchItemColumns;
  for (const auto& f : kFields<BatchItemRow>) {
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

// Holds positions in kFields ordered by JSON key in byte order, beginning 1, 16, 14, 13, 7 for
// batchRunId, completedAt, createdAt, creditsCost, currentResultPath. It is computed from the
// owned row type but serves the view type too, as both have the same table order.
constexpr auto kSortedFields = [] {
  constexpr auto& fields = kFields<BatchItemRow>;
  std::array<std::size_t, std::size(fields)> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return fields[a].key < fields[b].key; });
  return order;
}();

// On failure the fields before the bad column already hold the new row and those after it the
// previous one, so the caller must not use `row`.
template <class Row>
Status read_item_fields(const Statement& stmt, int first, ItemNulls nulls, Row& row) {
  int column = first;
  for (const auto& f : kFields<Row>) {
    // The two columns whose NULL the single-item load reads as a default (the list refuses such a row).
    const bool review = f.column == "review_status";
    const bool retries = f.column == "retry_count";
    if (nulls == ItemNulls::Defaulted && (review || retries) && stmt.is_null(column)) {
      // A string literal, so the view form stays valid even after the statement steps on.
      if (review) row.review_status = "unreviewed";
      if (retries) row.retry_count = 0;
    } else if (auto st = f.read(stmt, column, row); !st) {
      return st;
    }
    // Advances for defaulted columns too; otherwise every later field would read its neighbour's
    // column.
    ++column;
  }
  return ok();
}

template <class Row>
void append_item_fields(std::string& out, const Row& row, ItemJson form, std::int64_t total) {
  json::ObjectWriter o(out);
  if (form == ItemJson::List) {
    for (const std::size_t i : kSortedFields) kFields<Row>[i].write(o, kFields<Row>[i].key, row);
    return;
  }
  for (const auto& f : kFields<Row>) {
    if (form == ItemJson::Reply && f.key == "creditsCost") continue;
    f.write(o, f.key, row);
    // Puts the run's total right behind the index, as in "index":2,"total":10,"fileName":... The
    // List form returns above and ignores `total`.
    if (f.key == "index") o.integer("total", total);
  }
}

}  // namespace

Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemRow& row) {
  return read_item_fields(stmt, first, nulls, row);
}
Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemView& row) {
  return read_item_fields(stmt, first, nulls, row);
}

void append_json(std::string& out, const BatchItemRow& row, ItemJson form, std::int64_t total) {
  append_item_fields(out, row, form, total);
}
void append_json(std::string& out, const BatchItemView& row, ItemJson form, std::int64_t total) {
  append_item_fields(out, row, form, total);
}

}  // namespace marlix::db
