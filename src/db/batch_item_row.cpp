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
  void (*write)(json::ObjectWriter& out, std::string_view key, const BatchItemRow& row);
};

// In the order of the fields and columns.
constexpr Field kFields[] = {
    {"id", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.id); }},
    {"batchRunId", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.batch_run_id); }},
    {"index", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.integer(k, r.index); }},
    {"fileName", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.file_name); }},
    {"originalPath",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.original_path); }},
    {"inputImageUrl",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.input_image_url); }},
    {"outputPath", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.output_path); }},
    {"currentResultPath",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.current_result_path); }},
    {"status", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.status); }},
    {"reviewStatus",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.review_status); }},
    {"progressText",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.progress_text); }},
    {"errorMessage",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.error_message); }},
    {"retryCount",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.integer(k, r.retry_count); }},
    {"creditsCost",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.number(k, r.credits_cost); }},
    {"createdAt", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.created_at); }},
    {"startedAt", [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.started_at); }},
    {"completedAt",
     [](json::ObjectWriter& o, std::string_view k, const BatchItemRow& r) { o.text(k, r.completed_at); }},
};
static_assert(std::size(kFields) == kBatchItemColumnCount);

constexpr auto kSortedFields = [] {
  std::array<std::size_t, std::size(kFields)> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return kFields[a].key < kFields[b].key; });
  return order;
}();

}  // namespace

Status read_batch_item_row(const Statement& stmt, int first, ItemNulls nulls, BatchItemRow& row) {
  Status st = ok();
  int column = first;
  auto read = [&](auto& slot) {
    if (st) st = stmt.read(column, slot);
    ++column;
  };
  read(row.id);
  read(row.batch_run_id);
  read(row.index);
  read(row.file_name);
  read(row.original_path);
  read(row.input_image_url);
  read(row.output_path);
  read(row.current_result_path);
  read(row.status);
  if (nulls == ItemNulls::Defaulted && stmt.is_null(column)) {
    row.review_status = "unreviewed";
    ++column;
  } else {
    read(row.review_status);
  }
  read(row.progress_text);
  read(row.error_message);
  if (nulls == ItemNulls::Defaulted && stmt.is_null(column)) {
    row.retry_count = 0;
    ++column;
  } else {
    read(row.retry_count);
  }
  read(row.credits_cost);
  read(row.created_at);
  read(row.started_at);
  read(row.completed_at);
  return st;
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
