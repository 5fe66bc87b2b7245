/*
 * Closes the batch items left in progress and returns them with their billing data. One immediate
 * transaction reads the items, marks rows as failed by the same condition, and then rewrites the
 * totals of each run that was read. An error return on the way destroys the transaction object,
 * which rolls all of it back. The JSON functions at the end turn the returned list into the reply
 * text.
 */
#include "db/recovery.hpp"

#include <set>

#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/connection.hpp"
#include "json/object_writer.hpp"

namespace marlix::db {

namespace {

// " AND batch_run_id NOT IN (?1, …)" for the runs of this process; placeholders only, the ids are bound.
std::string live_runs_condition(std::size_t count) {
  // With no live run the condition must add no text at all, leaving the status test alone. A count
  // of 2 gives " AND batch_run_id NOT IN (?1, ?2)".
  if (count == 0) return {};
  std::string out = " AND batch_run_id NOT IN (";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += "?" + std::to_string(i);
  }
  out += ")";
  return out;
}

// Parameter numbers start at 1, so id 0 of the list goes to ?1, matching the numbers
// live_runs_condition wrote. The list must be the one whose size built the condition.
Status bind_runs(Statement& stmt, const std::vector<std::string>& run_ids) {
  for (std::size_t i = 0; i < run_ids.size(); ++i) {
    if (auto st = stmt.bind(static_cast<int>(i + 1), run_ids[i]); !st) return st;
  }
  return ok();
}

// All five columns are read before one is moved out, so a row gives a whole item or nothing. NULL
// is accepted for the task id and the cost only.
std::optional<RecoveredBatchItem> read_item(const Statement& row) {
  RecoveredBatchItem item;
  auto id = row.text(0);
  auto run = row.text(1);
  auto task = row.optional_text(2);
  auto cost = row.optional_real(3);
  auto name = row.text(4);
  if (!id || !run || !task || !cost || !name) return std::nullopt;
  item.id = std::move(*id);
  item.batch_run_id = std::move(*run);
  item.cloud_task_id = std::move(*task);
  item.credits_cost = *cost;
  item.file_name = std::move(*name);
  return item;
}

}  // namespace

Result<std::vector<RecoveredBatchItem>> recover_interrupted_batch_items(const Store& store) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  // The write lock first: a deferred transaction that has read cannot wait for a writer and would fail at once
  // while a batch run of this process is writing its items.
  auto transaction = Transaction::begin_immediate(*connection);
  if (!transaction) return fail(std::move(transaction.error()));
  // Taken under the write lock: a run that registers later cannot write an in-progress item before this commits.
  const std::vector<std::string> live_runs = store.running_batch_runs.snapshot();
  // Shared by the SELECT and the UPDATE so that both go by the same test; under the write lock no
  // other connection can change a status between them.
  const std::string condition =
      std::string("WHERE status IN (") + kInProgressStatusList + ")" + live_runs_condition(live_runs.size());

  std::vector<RecoveredBatchItem> items;
  // A set, so a run with several interrupted items is recounted once.
  std::set<std::string> run_ids;
  {
    // The enclosing block finalizes this statement before the transaction goes on to write or
    // commit.
    auto select = Statement::prepare(
        *connection, "SELECT id, batch_run_id, cloud_task_id, credits_cost, file_name FROM batch_items " + condition);
    if (!select) return fail(std::move(select.error()));
    if (auto st = bind_runs(*select, live_runs); !st) return fail(std::move(st.error()));
    for (;;) {
      auto row = select->step();
      // The transaction rolls back: no item is marked whose refund the reply would not carry.
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (auto item = read_item(*select)) {
        run_ids.insert(item->batch_run_id);
        items.push_back(std::move(*item));
      }
    }
  }
  if (items.empty()) {
    if (auto st = transaction->commit(); !st) return fail(std::move(st.error()));
    return items;
  }

  {
    // The two texts are pasted between single quotes, so those constants must not contain one. The
    // numbered parameters stay free for the run ids.
    auto mark = Statement::prepare(*connection,
                                   std::string("UPDATE batch_items SET status = 'failed', progress_text = '") +
                                       kInterruptedProgressText + "', error_message = '" + kInterruptedErrorMessage +
                                       "', completed_at = CURRENT_TIMESTAMP " + condition);
    if (!mark) return fail(std::move(mark.error()));
    if (auto st = bind_runs(*mark, live_runs); !st) return fail(std::move(st.error()));
    if (auto st = mark->run(); !st) return fail(std::move(st.error()));
  }

  // The recount has to follow the marking, so that the items just closed are counted with their
  // new status.
  for (const auto& run_id : run_ids) {
    auto counts = count_run_items(*connection, run_id);
    if (!counts) return fail(std::move(counts.error()));
    // A run that already has a status other than 'running' keeps it, but still gets new totals and
    // a new completion time.
    if (auto st = run_statement(*connection,
                                "UPDATE batch_runs SET succeeded_count = ?1, failed_count = ?2, "
                                "status = CASE WHEN status = 'running' THEN 'failed' ELSE status END, "
                                "completed_at = CURRENT_TIMESTAMP WHERE id = ?3",
                                counts->succeeded, counts->failed, run_id);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  if (auto st = transaction->commit(); !st) return fail(std::move(st.error()));
  return items;
}

void append_json(std::string& out, const RecoveredBatchItem& item) {
  json::ObjectWriter(out)
      .text("batchRunId", item.batch_run_id)
      .text("cloudTaskId", item.cloud_task_id)
      .number("creditsCost", item.credits_cost)
      .text("fileName", item.file_name)
      .text("id", item.id);
}

std::string to_json_text(const std::vector<RecoveredBatchItem>& items) {
  std::string out;
  {
    json::ArrayWriter array(out);
    for (const auto& item : items) append_json(array.next(), item);
  }
  return out;
}

}  // namespace marlix::db
