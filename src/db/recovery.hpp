#pragma once
// After a restart: items left in an in-progress status are closed as failed, their runs recounted (a run still
// "running" becomes "failed"), and the items answered with their billed tasks so that the page can ask for the
// refunds.
#include <optional>
#include <string>
#include <vector>

#include "db/store.hpp"
#include "json/object_writer.hpp"
#include "support/result.hpp"

namespace marlix::db {

inline constexpr const char* kInterruptedProgressText = "已中断";
inline constexpr const char* kInterruptedErrorMessage = "应用重启导致任务中断";

struct RecoveredBatchItem {
  std::string id;
  std::string batch_run_id;
  std::optional<std::string> cloud_task_id;  // none when the item was never billed
  std::optional<double> credits_cost;
  std::string file_name;
};

// Items of runs this process is running (Core::running_batch_runs) are live, not interrupted: they are neither
// listed, marked nor recounted. The marking and the recounts are one transaction, so a failure leaves every item
// in progress and can be retried; a refund is never lost to a half-done recovery.
Result<std::vector<RecoveredBatchItem>> recover_interrupted_batch_items(const Store& store);

// A JSON object with its keys in sorted order, appended to `out`; the array of them.
void append_json(std::string& out, const RecoveredBatchItem& item);
std::string to_json_text(const std::vector<RecoveredBatchItem>& items);

}  // namespace marlix::db
