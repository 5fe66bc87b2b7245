// Writing a confirmed candidate back over its batch result, restoring a batch result from a version, and the list
// of versions.
#include <limits>

#include "db/batch_runs.hpp"
#include "db/connection.hpp"
#include "db/loaders.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"
#include "single_frame/commands.hpp"
#include "single_frame/events.hpp"
#include "single_frame/replacement.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

namespace {

constexpr const char* kVersionNotFound = "澜影版本记录不存在";
// The confirming UPDATE in confirm_candidate_records writes this same text as an SQL literal.
// Change both together, or the item event will show a different progress text from the stored row.
constexpr const char* kReworkedText = "已单帧返修";
// Also repeated as a literal in the UPDATE of restore_records, so the two must stay equal.
constexpr const char* kRestoredText = "已回滚澜影版本";

// Text made only of blanks counts as missing, so an id or path column that holds spaces is refused
// just like NULL.
bool present(const OptText& t) {
  return t && !text::is_blank(*t);
}

// The reply's batch item: the stored record without its credits cost (17 keys), taken into the reply's value.
json::Value batch_item_reply_json(const db::BatchItemRecord& item) {
  // The record goes through its JSON text and is parsed again, so the key set is decided in
  // db::to_json_text alone. If that text does not parse, the reply carries a default Value instead
  // of failing a change that is already committed.
  auto value = json::parse_value(db::to_json_text(item, db::ItemJson::Reply));
  return value ? std::move(*value) : json::Value();
}

void emit_batch_item_event(Core& core, const db::BatchItemRecord& item, std::string_view progress_text) {
  using json::from_optional_text;
  // A stored total below 1 is replaced by the item's position counted from one: total 0 with index
  // 4 gives 5. The largest index is used as it stands, because adding 1 to it would overflow a
  // signed integer.
  const std::int64_t total = item.total >= 1                                          ? item.total
                             : item.index == std::numeric_limits<std::int64_t>::max() ? item.index
                                                                                      : item.index + 1;
  // outputPath prefers the current result and falls back to the planned output, while
  // outputTargetPath in the event is the planned output itself. The two differ once the current
  // result lives elsewhere.
  const OptText output = item.current_result_path ? item.current_result_path : item.output_path;
  const json::Value event = json::sorted_object({
      {"batchRunId", json::from_text(item.batch_run_id)},
      {"creditsCost", json::from_optional_number(item.credits_cost)},
      {"currentResultPath", from_optional_text(item.current_result_path)},
      {"errorMessage", from_optional_text(item.error_message)},
      {"fileName", json::from_text(item.file_name)},
      {"index", json::Value(item.index)},
      {"inputImageUrl", from_optional_text(item.input_image_url)},
      {"itemId", json::from_text(item.id)},
      {"originalPath", json::from_text(item.original_path)},
      {"outputPath", from_optional_text(output)},
      {"outputTargetPath", from_optional_text(item.output_path)},
      {"progressText", json::from_text(progress_text)},
      {"retryCount", json::Value(item.retry_count)},
      {"reviewStatus", json::from_text(item.review_status)},
      {"status", json::from_text(item.status)},
      {"total", json::Value(total)},
      {"type", json::from_text("item_completed")},
  });
  try {
    emit_event(core, "batch-item-event", event);
  } catch (...) {
    // The page reloads the item list; a missed event loses nothing stored.
  }
}

// Both commands answer with this shape. batchItem is a default Value when the item row no longer
// exists, so the page has to accept a reply without an item.
json::Value replace_result(const SingleFrameTaskDto& task, const std::optional<db::BatchItemRecord>& item,
                           const db::BatchItemVersion& version) {
  json::Value out = json::Value::object();
  out["task"] = to_json(task);
  out["batchItem"] = item ? batch_item_reply_json(*item) : json::Value();
  out["version"] = db::to_json(version);
  return out;
}

// The folder is derived from the database path, so the commands and the recovery at the end of
// this file look in the same place. It fails while no database path is set.
Result<fs::path> notes_folder(const Core& core) {
  const auto database = core.db.database_path.copy();
  if (!database) return fail(db::kNotInitialized);
  return pending_replacements_folder(*database);
}

// What a version's change found: the item's status and review mark, the task's status and its confirmed
// candidate. Kept with the version, so that restoring its file brings back the state that went with the file.
struct PriorState {
  // Each field is empty when its row or column had no value. An empty task_status is what
  // restore_task_state takes as "state not kept".
  OptText item_status, review_status, task_status, candidate_id;
};

// Runs a query for one row of nullable texts and stores its columns through the pointers in SELECT
// order, so the list must match the column list in order and length. No row is a success that
// leaves the targets untouched, which is how a missing item or task becomes empty fields in
// PriorState. Further rows are not read.
Status read_optional_texts(db::Connection& connection, const char* sql, const std::string& a, const OptText& b,
                           std::initializer_list<OptText*> into) {
  auto stmt = db::Statement::prepare(connection, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  // The second parameter is bound only when given, so the SQL must use ?2 exactly when b has a
  // value.
  Status bound = b ? stmt->bind_all(a, *b) : stmt->bind_all(a);
  if (!bound) return bound;
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return ok();
  int column = 0;
  for (OptText* out : into) {
    auto value = stmt->optional_text(column++);
    if (!value) return fail(std::move(value.error()));
    *out = std::move(*value);
  }
  return ok();
}

// Collects the state with three queries, each skipped once one has failed. Both callers run it
// inside their immediate transaction and before their first UPDATE; run later, it would record the
// new state as the prior one.
Result<PriorState> read_prior_state(db::Connection& connection, const std::string& task_id, const std::string& item_id,
                                    const std::string& run_id) {
  PriorState p;
  Status st = read_optional_texts(connection,
                                  "SELECT status, review_status FROM batch_items WHERE id = ?1 AND batch_run_id = ?2",
                                  item_id, run_id, {&p.item_status, &p.review_status});
  if (st) {
    st = read_optional_texts(connection, "SELECT status FROM single_frame_tasks WHERE id = ?1", task_id, std::nullopt,
                             {&p.task_status});
  }
  if (st) {
    // If several candidates are marked confirmed, the newest one is taken. With none, candidate_id
    // stays empty.
    st = read_optional_texts(connection,
                             "SELECT id FROM single_frame_candidates WHERE task_id = ?1 AND status = 'confirmed' "
                             "ORDER BY created_at DESC LIMIT 1",
                             task_id, std::nullopt, {&p.candidate_id});
  }
  if (!st) return fail(std::move(st.error()));
  return p;
}

// Reads back the four columns that insert_version_row stored. A version whose state was not kept
// yields empty fields, and the restore then uses its fallbacks.
Result<PriorState> read_version_prior_state(db::Connection& connection, const std::string& version_id) {
  PriorState p;
  Status st = read_optional_texts(connection,
                                  "SELECT prior_item_status, prior_review_status, prior_task_status, "
                                  "prior_candidate_id FROM batch_item_versions WHERE id = ?1",
                                  version_id, std::nullopt,
                                  {&p.item_status, &p.review_status, &p.task_status, &p.candidate_id});
  if (!st) return fail(std::move(st.error()));
  return p;
}

// One row for either direction of change: backup_path is the file that was set aside,
// replacement_path the file that took its place, and prior the state that belonged to the backup.
struct NewVersionRow {
  std::string id, batch_run_id, batch_item_id, task_id, candidate_id, output_target_path;
  OptText backup_path;
  std::string replacement_path;
  PriorState prior;
};

// The bound values follow the order of the column list, so a new column needs its place in the
// column list, the placeholders and the arguments alike.
Status insert_version_row(db::Connection& connection, const NewVersionRow& r) {
  return db::run_statement(connection,
                           "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
                           "single_frame_candidate_id, output_target_path, backup_path, replacement_path, "
                           "prior_item_status, prior_review_status, prior_task_status, prior_candidate_id) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                           r.id, r.batch_run_id, r.batch_item_id, r.task_id, r.candidate_id, r.output_target_path,
                           r.backup_path, r.replacement_path, r.prior.item_status, r.prior.review_status,
                           r.prior.task_status, r.prior.candidate_id);
}

// Filled in two stages by confirm_single_frame_candidate: the ids and paths before the file is
// replaced, then backup_path and replacement_path from what the replacement reports.
struct ConfirmRecords {
  std::string task_id, candidate_id, candidate_path, output_target_path, batch_item_id, batch_run_id;
  OptText backup_path;
  std::string replacement_path;
  std::string version_id;
};

// Makes all row changes of a confirmation in one transaction, so candidate, task, item and version
// change together or not at all. Each step runs only if the one before succeeded, and every error
// returns before the commit. The caller then puts the file back.
Result<db::BatchItemVersion> confirm_candidate_records(db::Connection& connection, const ConfirmRecords& r) {
  // IMMEDIATE: the lock is taken (within the busy timeout) before anything is read, so a concurrent writer makes
  // this wait instead of failing at once.
  auto tx = db::Transaction::begin_immediate(connection);
  if (!tx) return fail(std::move(tx.error()));
  // Must come before the updates below, which overwrite exactly these values. Read afterwards, the
  // version would say 'reworked' and 'confirmed' and a restore would change nothing back.
  auto prior = read_prior_state(connection, r.task_id, r.batch_item_id, r.batch_run_id);
  if (!prior) return fail(std::move(prior.error()));
  // The old confirmed candidate steps down first. In the opposite order this statement would also
  // reset the candidate just confirmed, since it matches every confirmed one of the task.
  Status st = db::run_statement(connection,
                                "UPDATE single_frame_candidates SET status = 'generated' WHERE task_id = ?1 AND "
                                "status = 'confirmed'",
                                r.task_id);
  if (st) {
    st = db::run_statement(connection,
                           "UPDATE single_frame_candidates SET status = 'confirmed' WHERE id = ?1 AND task_id = ?2",
                           r.candidate_id, r.task_id);
  }
  if (st) {
    // The task points at the candidate's own file, while the batch item below points at the output
    // target, where the content was written back.
    st = db::run_statement(connection,
                           "UPDATE single_frame_tasks SET status = 'confirmed', current_image_path = ?1, "
                           "error_message = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                           r.candidate_path, r.task_id);
  }
  if (st) {
    st = db::run_statement(connection,
                           "UPDATE batch_items SET current_result_path = ?1, status = 'reworked', "
                           "review_status = 'approved', progress_text = '已单帧返修', error_message = NULL, "
                           "completed_at = CURRENT_TIMESTAMP WHERE id = ?2 AND batch_run_id = ?3",
                           r.output_target_path, r.batch_item_id, r.batch_run_id);
  }
  if (st) {
    st = insert_version_row(connection,
                            NewVersionRow{r.version_id, r.batch_run_id, r.batch_item_id, r.task_id, r.candidate_id,
                                          r.output_target_path, r.backup_path, r.replacement_path, std::move(*prior)});
  }
  if (!st) return fail(std::move(st.error()));
  // Read again inside the transaction, so the reply shows the row as the database holds it, and a
  // row that cannot be read back stops the commit.
  auto version = db::load_batch_item_version(connection, r.version_id);
  if (!version) return fail(std::move(version.error()));
  if (!*version) return fail(kVersionNotFound);
  if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
  return std::move(**version);
}

// The output that a restore replaced (its "before_restore" backup, when there was an output) is listed as a
// version of its own, so that the rework it held can be applied again.
struct RestoreRecords {
  // The caller always supplies an id, but it is used only when replaced_backup_path has a value.
  std::string new_version_id;
  OptText replaced_backup_path;
};

// Brings the task and its candidates back to the state kept with a version. Example: A was
// confirmed when the version was made and B is confirmed now; B becomes 'generated', then A
// becomes 'confirmed'. If no candidate was confirmed then, none is afterwards.
Status restore_task_state(db::Connection& connection, const std::string& task_id, const PriorState& back) {
  if (!back.task_status) return ok();  // a version kept before its state was: the task stays as it is
  Status st = db::run_statement(connection,
                                "UPDATE single_frame_candidates SET status = 'generated' WHERE task_id = ?1 AND "
                                "status = 'confirmed'",
                                task_id);
  // The condition on 'generated' keeps a candidate that has been discarded since then from coming
  // back. In that case the task ends with no confirmed candidate.
  if (st && back.candidate_id) {
    st = db::run_statement(connection,
                           "UPDATE single_frame_candidates SET status = 'confirmed' WHERE id = ?1 AND task_id = ?2 "
                           "AND status = 'generated'",
                           *back.candidate_id, task_id);
  }
  if (st) {
    st = db::run_statement(connection,
                           "UPDATE single_frame_tasks SET status = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                           *back.task_status, task_id);
  }
  return st;
}

// The database half of a restore, in one transaction. Two states are involved: "now" belongs to
// the output just replaced and is saved with the new version, while "back" belongs to the restored
// file and is written to the item and task.
Result<db::BatchItemVersion> restore_records(db::Connection& connection, const db::BatchItemVersion& v,
                                             const RestoreRecords& r) {
  auto tx = db::Transaction::begin_immediate(connection);
  if (!tx) return fail(std::move(tx.error()));
  // Read before any update for the same reason as in a confirmation: the new version must describe
  // the output that was just set aside, not the result of this restore.
  auto now = read_prior_state(connection, v.single_frame_task_id, v.batch_item_id, v.batch_run_id);
  if (!now) return fail(std::move(now.error()));
  auto back = read_version_prior_state(connection, v.id);
  if (!back) return fail(std::move(back.error()));
  // The item reads as it did with the restored file; a version kept without that state reads reworked.
  Status st =
      db::run_statement(connection,
                        "UPDATE batch_items SET current_result_path = ?1, status = COALESCE(?4, 'reworked'), "
                        "review_status = COALESCE(?5, 'unreviewed'), progress_text = '已回滚澜影版本', "
                        "error_message = NULL, completed_at = CURRENT_TIMESTAMP "
                        "WHERE id = ?2 AND batch_run_id = ?3",
                        v.output_target_path, v.batch_item_id, v.batch_run_id, back->item_status, back->review_status);
  if (st) {
    // Marks the version that was restored. The version row added below keeps its own restored_at
    // untouched by this statement.
    st = db::run_statement(connection, "UPDATE batch_item_versions SET restored_at = CURRENT_TIMESTAMP WHERE id = ?1",
                           v.id);
  }
  if (st) st = restore_task_state(connection, v.single_frame_task_id, *back);
  // Example: confirming A makes V1, whose backup is the earlier output. Restoring V1 sets the
  // reworked file aside and lists it as V2, with A and the reworked state as its prior state.
  // Restoring V2 then applies the rework again. Without a replaced output there is no file to go
  // back to, so no row is added.
  if (st && r.replaced_backup_path) {
    // The new version names the candidate confirmed at this moment, or the restored version's
    // candidate when none is. It is copied out here because the insert below moves *now away.
    const std::string candidate = now->candidate_id.value_or(v.single_frame_candidate_id);
    st = insert_version_row(
        connection, NewVersionRow{r.new_version_id, v.batch_run_id, v.batch_item_id, v.single_frame_task_id, candidate,
                                  v.output_target_path, r.replaced_backup_path, v.backup_path.value_or(std::string()),
                                  std::move(*now)});
  }
  if (!st) return fail(std::move(st.error()));
  // The reply describes the restored version, with its new restored_at, and not the version just
  // inserted.
  auto version = db::load_batch_item_version(connection, v.id);
  if (!version) return fail(std::move(version.error()));
  if (!*version) return fail(kVersionNotFound);
  if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
  return std::move(**version);
}

// The rows did not commit: the output goes back. The note goes whatever the undo reports: this process goes on
// answering commands, so a note kept now could undo a later replacement at the next start.
void undo_replacement(const OutputReplacement& replacement, const std::string& target) {
  (void)revert_batch_output(target, replacement.backup_path, files::unix_millis_now);
  settle_replacement(replacement);
}

// Steps after the commit, shared by confirmation and restore.
Result<json::Value> answer_after_commit(Core& core, db::Connection& connection, const std::string& task_id,
                                        const db::BatchItemVersion& version, std::string_view progress_text,
                                        bool confirmation) {
  (void)db::recount_batch_run(core.db, version.batch_run_id, "completed");
  // Loaded afresh because the copy the caller read at the start predates the commit and still
  // carries the old status.
  auto task = load_single_frame_task(connection, task_id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail(kTaskNotFound);
  auto item = db::load_batch_item_event(connection, version.batch_item_id);
  if (!item) return fail(std::move(item.error()));
  // An item that is gone is no error: the event is skipped and the reply has no batch item.
  if (*item) emit_batch_item_event(core, **item, progress_text);
  // Only a confirmation completes the task, so a restore sends the batch item event alone.
  if (confirmation) emit_single_frame_event(core.host, "task_completed", **task, "候选图已确认并写回澜影");
  return replace_result(**task, *item, version);
}

}  // namespace

// Checks everything first, then replaces the output file, then commits the rows, and settles the
// replacement last. A refusal by the checks therefore leaves both file and rows as they were, and
// a failed commit has one file change to undo.
Result<json::Value> confirm_single_frame_candidate(Core& core, std::string task_id, std::string candidate_id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  auto loaded = load_single_frame_task(*connection, task_id);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(kTaskNotFound);
  const SingleFrameTaskDto& task = **loaded;
  // Only these tasks have a batch result to write back to; the three checks below make the later
  // dereferences of the optional source fields valid.
  if (task.source_type != "batch_result_rework") return fail("只有来自澜影的单帧任务可以确认替换澜影结果");
  if (!present(task.source_batch_run_id)) return fail("缺少来源澜影批次 ID");
  if (!present(task.source_batch_item_id)) return fail("缺少来源澜影条目 ID");
  if (!present(task.output_target_path)) return fail("缺少澜影输出目标路径");
  auto candidate = load_single_frame_candidate(*connection, candidate_id, task_id);
  if (!candidate) return fail(std::move(candidate.error()));
  if (!*candidate) return fail("候选图不存在");
  if ((*candidate)->status == "discarded") return fail("已丢弃的候选图不能确认替换");
  // This also refuses a candidate that is already confirmed, so repeating the command does not
  // create a second version or a backup of the rework itself.
  if ((*candidate)->status != "generated") return fail("只有未确认候选图可以执行替换");

  auto notes = notes_folder(core);
  if (!notes) return fail(std::move(notes.error()));
  ConfirmRecords r;
  r.task_id = task_id;
  r.candidate_id = candidate_id;
  r.candidate_path = (*candidate)->path;
  r.output_target_path = *task.output_target_path;
  r.batch_item_id = *task.source_batch_item_id;
  r.batch_run_id = *task.source_batch_run_id;
  // The id is chosen before the file is touched, because the mark handed to the replacement must
  // name the same version that the transaction inserts later.
  r.version_id = "batch-version-" + std::to_string(core.id_clock.next());
  const CommitMark mark{CommitMark::Kind::Confirmation, r.version_id, std::nullopt};
  const ReplaceRequest request{r.batch_run_id, r.batch_item_id, r.output_target_path, r.candidate_path,
                               "before_rework"};
  auto replaced = replace_with_backup(*notes, mark, request, files::unix_millis_now);
  if (!replaced) return fail(std::move(replaced.error()));
  // Stays empty when there was no output to set aside. Such a version is listed, but
  // restore_batch_item_version refuses it.
  r.backup_path = replaced->backup_path;
  r.replacement_path = replaced->replacement_path;

  auto version = confirm_candidate_records(*connection, r);
  if (!version) {
    // Undo with the paths this replacement reported, before the error is returned, so that the
    // output again matches the unchanged rows.
    undo_replacement(*replaced, r.output_target_path);
    return fail("确认替换失败，已尝试恢复原图: " + version.error());
  }
  // Only after the commit: until then the replacement must remain open to being undone.
  settle_replacement(*replaced);
  return answer_after_commit(core, *connection, task_id, *version, kReworkedText, true);
}

// The same sequence as a confirmation, with the version's backup as the source file. The output in
// place is itself backed up first, so a restore can be reversed by restoring the version it adds.
Result<json::Value> restore_batch_item_version(Core& core, std::string version_id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  auto loaded = db::load_batch_item_version(*connection, version_id);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(kVersionNotFound);
  const db::BatchItemVersion& v = **loaded;
  // Checked before anything is replaced, since the request below dereferences the path.
  if (!present(v.backup_path)) return fail("该版本没有可回滚的备份文件");

  auto notes = notes_folder(core);
  if (!notes) return fail(std::move(notes.error()));
  // A restore updates an existing version, so its id alone says nothing about the commit. The mark
  // therefore also carries restored_at as it was before, which restore_records overwrites.
  const CommitMark mark{CommitMark::Kind::Restore, v.id, v.restored_at};
  const ReplaceRequest request{v.batch_run_id, v.batch_item_id, v.output_target_path, *v.backup_path, "before_restore"};
  auto replaced = replace_with_backup(*notes, mark, request, files::unix_millis_now);
  if (!replaced) return fail(std::move(replaced.error()));

  const RestoreRecords records{"batch-version-" + std::to_string(core.id_clock.next()), replaced->backup_path};
  auto version = restore_records(*connection, v, records);
  if (!version) {
    undo_replacement(*replaced, v.output_target_path);
    return fail("回滚版本失败，已尝试恢复当前输出: " + version.error());
  }
  settle_replacement(*replaced);
  return answer_after_commit(core, *connection, v.single_frame_task_id, *version, kRestoredText, false);
}

// Lists versions by any mix of the three filters. A missing or blank filter is bound as NULL,
// which makes its condition true: with only an item id given, run and task do not limit the
// result, and with none given the newest versions of all items are returned.
Result<json::Value> get_batch_item_versions(Core& core, std::optional<std::string> batch_run_id,
                                            std::optional<std::string> batch_item_id,
                                            std::optional<std::string> task_id) {
  const OptText run = non_empty_trimmed(batch_run_id);
  const OptText item = non_empty_trimmed(batch_item_id);
  const OptText task = non_empty_trimmed(task_id);
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  // Filtered first, then the 200 newest: older versions of one item are not crowded out by other items.
  auto stmt = db::Statement::prepare(*connection, std::string("SELECT ") + db::kBatchItemVersionColumns +
                                                      " FROM batch_item_versions "
                                                      "WHERE (?1 IS NULL OR batch_run_id = ?1) "
                                                      "AND (?2 IS NULL OR batch_item_id = ?2) "
                                                      "AND (?3 IS NULL OR single_frame_task_id = ?3) "
                                                      "ORDER BY created_at DESC, id DESC LIMIT 200");
  if (!stmt) return fail(std::move(stmt.error()));
  // The order run, item, task must match ?1, ?2 and ?3 in the query.
  if (auto st = stmt->bind_all(run, item, task); !st) return fail(std::move(st.error()));
  json::Value out = json::Value::array();
  // Ends when step reports no further row. One unreadable row fails the whole call, so a list is
  // never silently shortened; no match gives an empty array.
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto version = db::read_batch_item_version_row(*stmt);
    if (!version) return fail(std::move(version.error()));
    out.push_back(db::to_json(*version));
  }
  return out;
}

// Hands the notes of unfinished replacements to the recovery, along with the database whose rows
// show what was committed. It returns nothing: without a database path or connection it simply
// does nothing.
void recover_interrupted_replacements(Core& core) {
  auto notes = notes_folder(core);
  if (!notes) return;
  auto connection = db::open_database(core.db);
  if (!connection) return;
  recover_pending_replacements(*connection, *notes);
}

}  // namespace marlix::single_frame
