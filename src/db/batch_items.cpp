/*
 * Writes, lists and reviews the item rows of batch runs. Item events and billing changes go
 * through the store's batch_writes and its cached statements, or directly to a StatementCache the
 * caller already holds. Listings and review changes open a connection of their own. All listings
 * share one stepping loop, which hands over a reused row, so a callback must copy or serialise
 * what it wants to keep before it returns.
 */
#include "db/batch_items.hpp"

#include "db/connection.hpp"
#include "support/paths.hpp"

#include <utility>

namespace marlix::db {

namespace {

// started_at and completed_at of the inserted values are "now" or NULL by the event's type, so on update a
// COALESCE keeps the stored time exactly when the event sets none.
const std::string kUpsertItem =
    std::string(
        "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, input_image_url, "
        "output_path, current_result_path, status, review_status, progress_text, error_message, retry_count, "
        "started_at, completed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'unreviewed', ?10, ?11, ?12, "
        "CASE WHEN ?13 THEN CURRENT_TIMESTAMP ELSE NULL END, CASE WHEN ?14 THEN CURRENT_TIMESTAMP ELSE NULL END) "
        "ON CONFLICT(id) DO UPDATE SET "
        "batch_run_id = excluded.batch_run_id, "
        "item_index = excluded.item_index, "
        "file_name = excluded.file_name, "
        "original_path = excluded.original_path, "
        "input_image_url = COALESCE(excluded.input_image_url, batch_items.input_image_url), "
        "output_path = COALESCE(excluded.output_path, batch_items.output_path), "
        "current_result_path = COALESCE(excluded.current_result_path, batch_items.current_result_path), "
        "status = excluded.status, "
        "review_status = CASE WHEN excluded.status = 'retrying' THEN 'unreviewed' ELSE batch_items.review_status "
        "END, "
        "progress_text = excluded.progress_text, "
        "error_message = excluded.error_message, "
        "retry_count = excluded.retry_count, "
        "started_at = COALESCE(excluded.started_at, batch_items.started_at), "
        "completed_at = CASE WHEN excluded.status IN (") +
    kInProgressStatusList + ") THEN NULL ELSE COALESCE(excluded.completed_at, batch_items.completed_at) END";

// The index on (batch_run_id, item_index) orders equal indexes by row id, so stretches read apart join up exactly.
// A negative limit is SQLite's "no limit".
const std::string kListItems = std::string("SELECT ") + kBatchItemColumns +
                               " FROM batch_items WHERE batch_run_id = ?1 ORDER BY item_index ASC, rowid ASC "
                               "LIMIT ?2 OFFSET ?3";

// These event types make the upsert pass the current time as completed_at. On update the status
// has the last word: an in-progress one clears the column whatever the type.
bool ends_item(std::string_view type) {
  return type == "item_completed" || type == "item_failed" || type == "item_cancelled";
}

}  // namespace

// An original path of "shots/a.png" with no name given yields "a.png".
std::string item_file_name(const ItemEventRow& event) {
  if (!event.file_name.empty()) return event.file_name;
  return paths::file_name_of_text_or(paths::path_to_text(event.original_path), "");
}

// Start and end flags come from the event's type, the result path from its status. The arguments
// follow ?1 to ?14 in order; 'unreviewed' is a literal in the SQL and takes no number, so a new
// column means renumbering those after it.
Status upsert_batch_item(StatementCache& db, const ItemEventRow& event) {
  const bool starts = event.type == "item_started";
  const bool ends = ends_item(event.type);
  std::optional<std::string> output_path;
  if (event.output_path) output_path = paths::path_to_text(*event.output_path);
  // NULL for any other status, which the upsert's COALESCE turns into "keep the stored one". A
  // finished item that reports "retrying" therefore still shows its last result while its review
  // is reset.
  const std::optional<std::string> result_path = event.status == "completed" ? output_path : std::nullopt;
  return db.run(kUpsertItem, event.item_id, event.batch_run_id, event.index, item_file_name(event),
                paths::path_to_text(event.original_path), event.input_image_url, output_path, result_path, event.status,
                event.progress_text, event.error_message, event.retry_count, starts, ends);
}

Status upsert_batch_item(const Store& store, const ItemEventRow& event) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) { return upsert_batch_item(db, event); });
}

// With task T1 and cost 2.0 stored, a call that gives only the cost 3.0 leaves T1 and 3.0 here,
// while set_batch_item_billing would leave NULL and 3.0.
Status update_batch_item_billing(const Store& store, std::string_view item_id,
                                 const std::optional<std::string>& cloud_task_id,
                                 const std::optional<double>& credits_cost) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) {
    return db.run(
        "UPDATE batch_items SET cloud_task_id = COALESCE(?2, cloud_task_id), "
        "credits_cost = COALESCE(?3, credits_cost) WHERE id = ?1",
        item_id, cloud_task_id, credits_cost);
  });
}

// Takes an open cache so that a caller can group it with other writes on the same connection.
Status set_batch_item_billing(StatementCache& db, std::string_view item_id,
                              const std::optional<std::string>& cloud_task_id,
                              const std::optional<double>& credits_cost) {
  return db.run("UPDATE batch_items SET cloud_task_id = ?2, credits_cost = ?3 WHERE id = ?1", item_id, cloud_task_id,
                credits_cost);
}

Status set_batch_item_billing(const Store& store, std::string_view item_id,
                              const std::optional<std::string>& cloud_task_id,
                              const std::optional<double>& credits_cost) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) {
    return set_batch_item_billing(db, item_id, cloud_task_id, credits_cost);
  });
}

namespace {

// Steps the run's items by index, each read into `row` (reused from row to row) and handed to `each`; a row that
// does not hold what the list expects is left out.
template <class Row, class Each>
Status step_batch_items(const Store& store, std::string_view batch_run_id, const ItemRange& range, Row& row,
                        Each&& each) {
  // Declared before the statement and so destroyed after it: the statement is gone before its
  // connection closes.
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection, kListItems);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, batch_run_id); !st) return st;
  // Limit 50 with offset 100 asks for the 101st to 150th row. The database counts rows before they
  // are read, so a row left out below still uses up a place: a stretch of 50 may hand over 49 and
  // is not for that reason the last.
  if (auto st = stmt->bind(2, range.limit.value_or(-1)); !st) return st;
  if (auto st = stmt->bind(3, range.offset); !st) return st;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return ok();
    // A failed read is dropped here, not returned, and `each` never sees the half-filled row. The
    // next successful read overwrites every field, so nothing of it carries over.
    if (read_batch_item_row(*stmt, 0, ItemNulls::Refused, row)) each(std::as_const(row));
  }
}

}  // namespace

Status for_each_batch_item(const Store& store, std::string_view batch_run_id,
                           const std::function<void(const BatchItemRow&)>& each, const ItemRange& range) {
  BatchItemRow row;
  return step_batch_items(store, batch_run_id, range, row, each);
}

Result<std::vector<BatchItemRow>> list_batch_items(const Store& store, std::string_view batch_run_id) {
  std::vector<BatchItemRow> items;
  // push_back copies the row, which the next step overwrites. If a later step fails, the rows
  // gathered so far are dropped and only the error is returned.
  auto st = for_each_batch_item(store, batch_run_id, [&](const BatchItemRow& row) { items.push_back(row); });
  if (!st) return fail(std::move(st.error()));
  return items;
}

Result<json::Written> batch_items_json(const Store& store, std::string_view batch_run_id, const ItemRange& range) {
  // Both checks come before the database is opened. SQLite would not refuse a negative limit but
  // return all the rest of the list.
  if (range.offset < 0) return fail(std::string(kNegativeItemOffset));
  if (range.limit && *range.limit < 0) return fail(std::string(kNegativeItemLimit));
  json::Written out;
  Status st = ok();
  {
    // The inner block ends the writer, which refers to `out`, before `out` is returned.
    json::ArrayWriter array(out);
    // Views into the statement's row: each text goes from the statement straight into the reply.
    BatchItemView row;
    // Each item is serialised inside the callback because its views die at the next step.
    // array.next() is called only for rows that could be read, so a skipped row takes no element.
    st = step_batch_items(store, batch_run_id, range, row,
                          [&](const BatchItemView& item) { append_json(array.next(), item); });
  }
  if (!st) return fail(std::move(st.error()));
  return out;
}

// The match is exact: "Approved" or "approved " is refused.
bool is_review_status(std::string_view status) {
  return status == "unreviewed" || status == "approved" || status == "rejected";
}

Status set_batch_item_review_status(const Store& store, std::string_view item_id, std::string_view review_status) {
  if (!is_review_status(review_status)) return fail(kUnsupportedReviewStatus);
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  if (auto st =
          run_statement(*connection, "UPDATE batch_items SET review_status = ?1 WHERE id = ?2", review_status, item_id);
      !st) {
    return st;
  }
  // SQLite counts rows the UPDATE matched, even when the value stays the same, so approving an
  // approved item gives 1 and succeeds. Zero can only mean that no row has this id.
  if (connection->changes() == 0) return fail(kItemNotFound);
  return ok();
}

}  // namespace marlix::db
