// The plain task commands: list, create, update, delete, the mask and the discard of a candidate.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/connection.hpp"
#include "single_frame/commands.hpp"
#include "single_frame/file_ops.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/owned_folders.hpp"
#include "support/paths.hpp"

namespace marlix::single_frame {

namespace fs = std::filesystem;

namespace {

// Answers from the stored row rather than from the input, so the page sees the trimmed and
// defaulted values. The caller supplies the message for a missing row.
Result<json::Value> task_reply(db::Connection& connection, std::string_view id, const char* not_found) {
  auto task = load_single_frame_task(connection, id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail(not_found);
  return to_json(**task);
}

// The save and the read back share a connection but no transaction. The not_found message
// therefore appears when the row just written is gone again before it is read.
Result<json::Value> save_and_answer(Core& core, const SingleFrameTaskInput& input, const char* not_found) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  auto id = save_single_frame_task(core.timestamped_ids, *connection, input);
  if (!id) return fail(std::move(id.error()));
  return task_reply(*connection, *id, not_found);
}

}  // namespace

// Collects the ids first and loads the tasks afterwards, so the listing statement is finished
// before the queries for each task begin. The order of the ids fixes the order of the answer.
Result<json::Value> get_single_frame_tasks(Core& core) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  std::vector<std::string> ids;
  {
    auto stmt = db::Statement::prepare(*connection,
                                       "SELECT id FROM single_frame_tasks ORDER BY updated_at DESC, created_at DESC");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      // A failing step answers its error: ending the list there would hide the tasks after it.
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (auto id = stmt->text(0)) ids.push_back(std::move(*id));
    }
  }
  json::Value out = json::Value::array();
  for (const auto& id : ids) {
    auto task = load_single_frame_task(*connection, id);
    if (!task) return fail(std::move(task.error()));
    // A task deleted after its id was listed is left out instead of failing the whole list.
    if (*task) out.push_back(to_json(**task));
  }
  return out;
}

// Runs the same upsert as update_single_frame_task: an id that already exists is overwritten here,
// and an unknown id given to the update creates a row. The two differ only in their failure
// message.
Result<json::Value> create_single_frame_task(Core& core, SingleFrameTaskInput input) {
  return save_and_answer(core, input, "单帧任务创建失败");
}

Result<json::Value> update_single_frame_task(Core& core, SingleFrameTaskInput input) {
  return save_and_answer(core, input, "单帧任务保存失败");
}

// Deletes the task with its candidates and version rows in one transaction, so a failure at any
// step leaves them all in place. Only rows are removed; files on disk are not touched.
Result<json::Value> delete_single_frame_task(Core& core, std::string id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  auto tx = db::Transaction::begin_immediate(*connection);
  if (!tx) return fail(std::move(tx.error()));
  // Children first: the foreign keys are enforced.
  for (const char* sql : {"DELETE FROM batch_item_versions WHERE single_frame_task_id = ?1",
                          "DELETE FROM single_frame_candidates WHERE task_id = ?1"}) {
    if (auto st = db::run_statement(*connection, sql, id); !st) return fail(std::move(st.error()));
  }
  if (auto st = db::run_statement(*connection, "DELETE FROM single_frame_tasks WHERE id = ?1", id); !st) {
    return fail(std::move(st.error()));
  }
  // changes() counts the rows of the latest statement, so this test has to follow the delete from
  // single_frame_tasks directly. Another statement in between would make it judge the wrong table.
  if (connection->changes() == 0) return fail("单帧任务不存在或已删除");  // the guard rolls back
  if (auto st = tx->commit(); !st) return fail(std::move(st.error()));
  return json::Value();
}

// Places the mask file first and updates the row second, so the row does not name a new mask
// before its file is there. The input and the id are checked before anything is created on disk.
Result<json::Value> save_single_frame_mask(Core& core, std::string task_id, std::string mask_data_url) {
  const auto comma = mask_data_url.find(',');
  if (comma == std::string::npos) return fail("蒙版数据格式异常");
  // Decodes what follows the first comma: "data:image/png;base64,AAAA" leaves "AAAA". The part
  // before the comma is not examined.
  auto bytes = base64::decode_strict(std::string_view(mask_data_url).substr(comma + 1));
  if (!bytes) return fail("蒙版数据解码失败: " + bytes.error());
  if (!core.settings.dirs.data) return fail("读取应用数据目录失败: " + os_error_text(ENOENT));
  // The id becomes a folder name: anything but one plain component names no task that could have a mask.
  if (!is_plain_component(task_id)) return fail(kTaskNotFound);
  // No part below the data folder may be a link: the mask would be written wherever it points.
  auto made = owned_folders::make(*core.settings.dirs.data, {"single_frame", task_id, "mask"});
  if (!made) return fail("创建蒙版目录失败: " + made.error());
  const fs::path folder = *made;
  const fs::path mask = folder / "mask.png";
  // Through a new temporary file and a rename: a failed write never leaves a torn mask under the row.
  std::optional<fs::path> temp;
  const std::string stamp = std::to_string(files::unix_millis_now());
  // Only a name already taken moves on to the next number, for example from
  // .mask-1700000000000-0.tmp to .mask-1700000000000-1.tmp. Any other write error ends the command
  // at once, and after 100 taken names it gives up with EEXIST.
  for (int i = 0; i < 100 && !temp; ++i) {
    const fs::path candidate = folder / (".mask-" + stamp + "-" + std::to_string(i) + ".tmp");
    auto written = write_file_exclusive(candidate, *bytes);
    if (written) {
      temp = candidate;
    } else if (!written.error().exists) {
      return fail("保存蒙版失败: " + written.error().text);
    }
  }
  if (!temp) return fail("保存蒙版失败: " + os_error_text(EEXIST));
  // Both names lie in the same folder, so the rename stays on one file system and replaces an
  // earlier mask.png in a single step.
  if (::rename(temp->c_str(), mask.c_str()) != 0) {
    // The error text is taken before the unlink, which may overwrite errno.
    const std::string e = last_os_error_text();
    ::unlink(temp->c_str());
    return fail("保存蒙版失败: " + e);
  }
  sync_folder(folder);

  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  // The address and upload sizes describe the previous mask, so they are cleared together with the
  // path change; left in place, they would pair the new file with the old upload. An unknown id
  // updates no row and is not an error here: task_reply finds nothing and answers kTaskNotFound.
  auto st = db::run_statement(*connection,
                              "UPDATE single_frame_tasks SET mask_path = ?1, mask_image_url = NULL, "
                              "mask_image_upload_width = NULL, mask_image_upload_height = NULL, "
                              "updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                              paths::path_to_text(mask), task_id);
  if (!st) return fail(std::move(st.error()));
  return task_reply(*connection, task_id, kTaskNotFound);
}

// Marks the candidate as discarded and, if the task was showing it, moves the task to its newest
// remaining candidate. The candidate row itself stays.
Result<json::Value> discard_single_frame_candidate(Core& core, std::string task_id, std::string candidate_id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  {
    // One transaction: a discard cut short must not leave the discarded file as the task's current image (the
    // staging cleanup may delete it), and a confirmation in between cannot slip past the status check.
    auto tx = db::Transaction::begin_immediate(*connection);
    if (!tx) return fail(std::move(tx.error()));
    // Read after the write lock is taken, so the status and path checked here still hold when the
    // updates below run.
    auto candidate = load_single_frame_candidate(*connection, candidate_id, task_id);
    if (!candidate) return fail(std::move(candidate.error()));
    if (!*candidate) return fail("候选图不存在");
    if ((*candidate)->status == "confirmed") return fail("已确认候选不能丢弃");
    auto st = db::run_statement(*connection,
                                "UPDATE single_frame_candidates SET status = 'discarded' WHERE id = ?1 AND "
                                "task_id = ?2",
                                candidate_id, task_id);
    if (!st) return fail(std::move(st.error()));
    // Stays empty when no other candidate is left, which sets the current image to NULL if it was
    // the discarded one.
    std::optional<std::string> fallback;
    {
      auto stmt = db::Statement::prepare(*connection,
                                         "SELECT path FROM single_frame_candidates WHERE task_id = ?1 AND id != ?2 "
                                         "AND status != 'discarded' ORDER BY created_at DESC LIMIT 1");
      if (!stmt) return fail(std::move(stmt.error()));
      if (auto b = stmt->bind_all(task_id, candidate_id); !b) return fail(std::move(b.error()));
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        auto path = stmt->optional_text(0);
        if (!path) return fail(std::move(path.error()));
        fallback = std::move(*path);
      }
    }
    // Compares paths, so a task showing another image keeps it. With "b.png" current and "a.png"
    // the newest left, discarding "b.png" gives "a.png"; discarding "a.png" leaves "b.png" alone.
    // A NULL current image matches nothing and stays NULL, but updated_at moves in each case.
    st = db::run_statement(*connection,
                           "UPDATE single_frame_tasks SET current_image_path = CASE WHEN current_image_path = ?1 "
                           "THEN ?2 ELSE current_image_path END, updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                           (*candidate)->path, fallback, task_id);
    if (!st) return fail(std::move(st.error()));
    if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
  }
  // Runs after the transaction's scope has closed, so the reply shows the committed state.
  return task_reply(*connection, task_id, kTaskNotFound);
}

}  // namespace marlix::single_frame
