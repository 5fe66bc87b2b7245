#pragma once
// Batch run rows: written when the batch processor starts and ends a run, recounted from their items, listed
// newest first for the page's history, and deleted with their items and version records.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "json/object_writer.hpp"
#include "support/result.hpp"

namespace marlix::db {

// Item statuses a run counts as succeeded and as failed; every other (in-progress) status counts in neither.
inline constexpr const char* kSucceededStatusList = "'completed', 'reworked', 'confirmed'";
inline constexpr const char* kFailedStatusList = "'failed', 'cancelled'";

inline constexpr const char* kRunNotFound = "没有找到对应的最近批次";

// The values of a run as the batch processor starts it.
struct NewBatchRun {
  std::string id;
  std::string input_dir;
  std::string output_dir;
  std::string prompt;
  std::optional<std::string> official_special_id;
  std::optional<std::string> official_special_name;
  std::string backend;
  std::string model;
  std::string aspect_ratio;
  std::optional<std::string> image_size;
  std::int64_t concurrency = 0;
  bool persistent_mode = false;
  std::int64_t total_count = 0;
};

// One run as the page's history lists it, with two values computed from its items.
struct BatchRunSummary {
  std::string id;
  std::string input_dir;
  std::string output_dir;
  std::optional<std::string> prompt;
  std::optional<std::string> official_special_id;
  std::optional<std::string> official_special_name;
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> image_size;
  std::optional<std::int64_t> concurrency;
  bool persistent_mode = false;  // a non-zero stored integer
  std::optional<std::int64_t> total_count;
  std::optional<std::int64_t> succeeded_count;
  std::optional<std::int64_t> failed_count;
  std::string status;
  std::optional<std::string> created_at;
  std::optional<std::string> completed_at;
  std::int64_t reworked_count = 0;  // items whose status is "reworked"
  double credits_cost = 0.0;        // sum over the items' costs
};

// Writes the run as "running" with zero counts. A row of the same id is replaced whole (counts, status,
// completion and creation time start over); its items keep their rows.
Status insert_batch_run(const Store& store, const NewBatchRun& run);

// Writes the totals, the final status and the completion time; an unknown id changes nothing and succeeds.
Status finish_batch_run(const Store& store, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status);
Status finish_batch_run(Connection& connection, std::string_view id, std::int64_t succeeded_count,
                        std::int64_t failed_count, std::string_view status);

// Counts the run's items and writes the totals with `status`: a count query, then the write of
// finish_batch_run (two statements; an item written between them is counted at the next recount). The form on a
// caller's connection serves callers that recount inside their own transaction.
Status recount_batch_run(const Store& store, std::string_view id, std::string_view status);
Status recount_batch_run(Connection& connection, std::string_view id, std::string_view status);

struct RunCounts {
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
};
Result<RunCounts> count_run_items(Connection& connection, std::string_view id);

// 50 when absent, else clamped to 1..200.
std::int64_t effective_run_limit(std::optional<std::int64_t> limit);

// The newest runs first, each handed to `each` as it is stepped (the row is reused for the next one). A row that
// does not hold what the query expects is left out; a database error while stepping fails the listing.
Status for_each_batch_run(const Store& store, std::optional<std::int64_t> limit,
                          const std::function<void(const BatchRunSummary&)>& each);
Result<std::vector<BatchRunSummary>> list_batch_runs(const Store& store, std::optional<std::int64_t> limit);
// The page's reply: the JSON array of the runs, written as they are stepped.
Result<json::Written> batch_runs_json(const Store& store, std::optional<std::int64_t> limit);

// In one deferred transaction: single-frame tasks made from the run become free-standing ("history_rework"),
// then the run's versions, items and row are deleted. An unknown id fails with kRunNotFound and changes
// nothing. No file is touched.
Status delete_batch_run(const Store& store, std::string_view id);

// The page's form, appended to `out`: a JSON object with its keys in sorted order.
void append_json(std::string& out, const BatchRunSummary& run);

}  // namespace marlix::db
