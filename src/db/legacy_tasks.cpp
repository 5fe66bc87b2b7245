/*
 * Writes and lists the rows of the tasks table. Each write has a form on a caller's
 * StatementCache, which holds the SQL, and a form on the store, which runs the first through
 * batch_writes. Listings open their own connection instead and share the loop in
 * for_each_history_task, from which get_history collects records and history_json writes text.
 */
#include "db/legacy_tasks.hpp"

#include "db/connection.hpp"
#include "json/object_writer.hpp"

namespace marlix::db {

Status insert_task(StatementCache& db, std::string_view id, std::string_view original_image, std::string_view prompt,
                   std::string_view parameters) {
  // created_at is not listed, so the row takes that column's default; replacing a row therefore
  // does not carry its earlier creation time over.
  return db.run(
      "INSERT OR REPLACE INTO tasks (id, original_image, prompt, parameters, status, remote_url, local_path) "
      "VALUES (?1, ?2, ?3, ?4, 'queued', '', '')",
      id, original_image, prompt, parameters);
}

Status insert_task(const Store& store, std::string_view id, std::string_view original_image, std::string_view prompt,
                   std::string_view parameters) {
  // The type of the first argument picks the StatementCache form, so this does not call itself.
  return store.batch_writes.use(
      store.database_path, [&](StatementCache& db) { return insert_task(db, id, original_image, prompt, parameters); });
}

Status update_task_status(StatementCache& db, std::string_view id, std::string_view status, std::string_view remote_url,
                          std::string_view local_path) {
  // The id comes first in the parameter list but is bound last, as ?4. All four are string views,
  // so a swapped order would still compile.
  return db.run("UPDATE tasks SET status = ?1, remote_url = ?2, local_path = ?3 WHERE id = ?4", status, remote_url,
                local_path, id);
}

Status update_task_status(const Store& store, std::string_view id, std::string_view status, std::string_view remote_url,
                          std::string_view local_path) {
  return store.batch_writes.use(store.database_path, [&](StatementCache& db) {
    return update_task_status(db, id, status, remote_url, local_path);
  });
}

Status for_each_history_task(const Store& store, const std::function<void(const LegacyTask&)>& each) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection,
                                 "SELECT id, original_image, prompt, parameters, status, remote_url, local_path, "
                                 "created_at FROM tasks ORDER BY created_at DESC LIMIT 100");
  if (!stmt) return fail(std::move(stmt.error()));
  // One record serves every row, so a callback that keeps a row must copy it, as get_history does.
  LegacyTask t;
  // The slots follow the column order of the SELECT, and their number is the bound of the read
  // loop below; change all three together.
  std::string* slots[] = {&t.id,     &t.original_image, &t.prompt,     &t.parameters,
                          &t.status, &t.remote_url,     &t.local_path, &t.created_at};
  for (;;) {
    auto more = stmt->step();
    // Rows already handed to `each` are not taken back when a later step fails, so both callers
    // below drop what they gathered.
    if (!more) return fail(std::move(more.error()));
    if (!*more) return ok();
    bool readable = true;
    // Reading stops at the first unreadable column. With a NULL remote_url (column 5), columns 0
    // to 4 are already overwritten and 6 and 7 still hold older values, so the row must not be
    // passed on; the next readable row fills all the slots again.
    for (int column = 0; column < 8 && readable; ++column) readable = bool(stmt->read(column, *slots[column]));
    if (readable) each(t);
  }
}

Result<std::vector<LegacyTask>> get_history(const Store& store) {
  std::vector<LegacyTask> tasks;
  auto st = for_each_history_task(store, [&](const LegacyTask& t) { tasks.push_back(t); });
  if (!st) return fail(std::move(st.error()));
  return tasks;
}

Result<json::Written> history_json(const Store& store) {
  json::Written out;
  Status st = ok();
  {
    // The writer works on `out`, so the block ends its life before `out` is returned.
    json::ArrayWriter array(out);
    st = for_each_history_task(store, [&](const LegacyTask& t) { append_json(array.next(), t); });
  }
  if (!st) return fail(std::move(st.error()));
  return out;
}

void append_json(std::string& out, const LegacyTask& task) {
  json::ObjectWriter(out)
      .text("created_at", task.created_at)
      .text("id", task.id)
      .text("local_path", task.local_path)
      .text("original_image", task.original_image)
      .text("parameters", task.parameters)
      .text("prompt", task.prompt)
      .text("remote_url", task.remote_url)
      .text("status", task.status);
}

}  // namespace marlix::db
